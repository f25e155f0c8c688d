/* labhelper odirect PATH: open PATH with O_RDONLY|O_DIRECT and print "errno=N"
 * (0 when the open succeeded) */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>

#include "labhelper.h"

int cmd_odirect(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    int fd = open(argv[2], O_RDONLY | O_DIRECT | O_CLOEXEC);
    printf("errno=%d\n", fd < 0 ? errno : 0);
    return 0;
}
