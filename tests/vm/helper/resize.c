/* The resize request alone, and the tool's kernel work done by hand, for the price
 * of what the tool adds.
 *   labhelper resize MOUNT COUNT
 *     one resize request, its answer as "errno=N"
 *   labhelper bare-shrink MOUNT DEV TARGET
 *     flush, the resize request, flush, one 8 KiB direct read of DEV
 *   labhelper bare-worker MOUNT DEV DISK TARGET TAIL_OFFSET HEAD_IMAGE TAIL_IMAGE
 *     loads both images, forks; the child: flush, the resize request, one 8 KiB
 *     direct read of DEV, flush, the tail image written at TAIL_OFFSET and fsync'd,
 *     the head image written at 0 and fsync'd */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "labhelper.h"

/* F2FS_IOC_RESIZE_FS, _IOW(0xf5, 16, __u64): the new block count */
#define LAB_F2FS_RESIZE 0x4008F510UL

static int load_file(const char *path, char **bytes, size_t *length)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0)
        return fail(path);
    *length = (size_t)st.st_size;
    *bytes = malloc(*length);
    if (!*bytes || read(fd, *bytes, *length) != (ssize_t)*length)
        return fail(path);
    close(fd);
    return 0;
}

static int bare_resize(int mount_fd, int dev_fd, uint64_t target, int flush_after)
{
    static char sb[8192] __attribute__((aligned(4096)));
    if (syncfs(mount_fd) != 0)
        return fail("syncfs");
    if (ioctl(mount_fd, LAB_F2FS_RESIZE, &target) != 0)
        return fail("resize");
    if (flush_after && syncfs(mount_fd) != 0)
        return fail("syncfs");
    if (pread(dev_fd, sb, sizeof sb, 0) != (ssize_t)sizeof sb)
        return fail("direct read");
    return 0;
}

int cmd_resize(int argc, char **argv)
{
    if (argc != 4)
        return fail("usage: labhelper resize MOUNT COUNT");
    uint64_t count = strtoull(argv[3], NULL, 10);
    int fd = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return fail(argv[2]);
    int rc = ioctl(fd, LAB_F2FS_RESIZE, &count);
    printf("errno=%d\n", rc == 0 ? 0 : errno);
    return rc == 0 ? 0 : 1;
}

int cmd_bare(int argc, char **argv)
{
    int worker = strcmp(argv[1], "bare-worker") == 0;
    if (argc != (worker ? 9 : 5))
        return 2;
    int mount_fd = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int dev_fd = open(argv[3], O_RDONLY | O_DIRECT | O_CLOEXEC);
    if (mount_fd < 0 || dev_fd < 0)
        return fail("open");
    if (!worker)
        return bare_resize(mount_fd, dev_fd, strtoull(argv[4], NULL, 10), 1);
    int disk_fd = open(argv[4], O_RDWR | O_CLOEXEC);
    if (disk_fd < 0)
        return fail("open disk");
    uint64_t target = strtoull(argv[5], NULL, 10);
    off_t tail_offset = (off_t)strtoull(argv[6], NULL, 10);
    char *head, *tail;
    size_t head_length, tail_length;
    if (load_file(argv[7], &head, &head_length) != 0 || load_file(argv[8], &tail, &tail_length) != 0)
        return 1;
    pid_t pid = fork();
    if (pid < 0)
        return fail("fork");
    if (pid > 0)
        return 0;
    if (bare_resize(mount_fd, dev_fd, target, 0) != 0 || syncfs(mount_fd) != 0)
        _exit(1);
    if (pwrite(disk_fd, tail, tail_length, tail_offset) != (ssize_t)tail_length ||
        fsync(disk_fd) != 0 || pwrite(disk_fd, head, head_length, 0) != (ssize_t)head_length ||
        fsync(disk_fd) != 0)
        _exit(fail("region write"));
    _exit(0);
}
