/* labhelper thawloop MOUNT STOPFILE: FITHAW on MOUNT over and over until STOPFILE
 * exists (at most 300 s); print "thaws=N tries=M": N of the M requests thawed a
 * freeze */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include "labhelper.h"

int cmd_thawloop(int argc, char **argv)
{
    if (argc != 4)
        return 2;
    int fd = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return fail("open");
    unsigned long thaws = 0, tries = 0;
    struct timespec t0, now;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (;;) {
        if (ioctl(fd, LAB_FITHAW, 0) == 0)
            thaws++;
        tries++;
        /* the clock and the stop file cost more than the request: look now and then */
        if (tries % 64 != 0)
            continue;
        if (access(argv[3], F_OK) == 0)
            break;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - t0.tv_sec > 300)
            break;
    }
    printf("thaws=%lu tries=%lu\n", thaws, tries);
    return 0;
}
