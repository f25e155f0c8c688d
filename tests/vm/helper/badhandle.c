/* labhelper badhandle MOUNT: open_by_handle_at with a handle naming an inode number
 * far past the filesystem's last; print "errno=N" */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "labhelper.h"

/* A handle of the kernel's generic form FILEID_INO32_GEN (type 1): inode number and
 * generation, 32 bits each. */
struct lab_handle {
    unsigned int handle_bytes;
    int handle_type;
    uint32_t ino, gen;
};

int cmd_badhandle(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    int fd = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return fail("open");
    struct lab_handle h = { .handle_bytes = 8, .handle_type = 1, .ino = 0xfffffff0u, .gen = 0 };
    long rc = syscall(SYS_open_by_handle_at, fd, &h, O_RDONLY | O_CLOEXEC);
    printf("errno=%d\n", rc < 0 ? errno : 0);
    return 0;
}
