/* labhelper holdlock PATH: take flock(LOCK_EX|LOCK_NB) on PATH (created 0600 if
 * missing), print "held", then wait until killed */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include "labhelper.h"

int cmd_holdlock(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    int fd = open(argv[2], O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return fail("open");
    if (flock(fd, LOCK_EX | LOCK_NB) != 0)
        return fail("flock");
    printf("held\n");
    fflush(stdout);
    for (;;)
        pause();
}
