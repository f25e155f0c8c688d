/* labhelper freeze MOUNT, thaw MOUNT: FIFREEZE / FITHAW on MOUNT (fsfreeze -f / -u,
 * which busybox lacks); print "errno=N" */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>

#include "labhelper.h"

int cmd_freeze(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    int fd = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return fail("open");
    int rc = ioctl(fd, strcmp(argv[1], "freeze") == 0 ? LAB_FIFREEZE : LAB_FITHAW, 0);
    printf("errno=%d\n", rc != 0 ? errno : 0);
    return 0;
}
