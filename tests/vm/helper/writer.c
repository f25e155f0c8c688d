/* labhelper writer FILE OUT: appends 4 KiB with fsync to FILE in a loop until
 * SIGTERM or SIGINT, then writes to OUT one line "BEGIN END" (CLOCK_MONOTONIC
 * seconds) per completed write, the write's call and the fsync's return. Prints
 * "writing" once the first write is done, so that a caller can wait for it. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "labhelper.h"

static volatile sig_atomic_t writer_stop;
static void writer_signal(int sig) { (void)sig; writer_stop = 1; }

int cmd_writer(int argc, char **argv)
{
    if (argc != 4)
        return 2;
    enum { MAX_WRITES = 1 << 20 };
    double *times = malloc(sizeof(double) * 2 * MAX_WRITES);
    static char block[4096];
    if (!times)
        return fail("malloc");
    memset(block, 'w', sizeof block);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = writer_signal;
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);
    int fd = open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return fail("open");
    size_t n = 0;
    int failed = 0;
    while (!writer_stop && n < MAX_WRITES) {
        double t0 = now_seconds();
        if (write(fd, block, sizeof block) != (ssize_t)sizeof block || fsync(fd) != 0) {
            if (errno == EINTR && writer_stop)
                break;
            failed = errno;
            break;
        }
        times[2 * n] = t0;
        times[2 * n + 1] = now_seconds();
        if (n++ == 0) {
            printf("writing\n");
            fflush(stdout);
        }
    }
    close(fd);
    FILE *out = fopen(argv[3], "we");
    if (!out)
        return fail("open output");
    for (size_t i = 0; i < n; i++)
        fprintf(out, "%.6f %.6f\n", times[2 * i], times[2 * i + 1]);
    if (fclose(out) != 0)
        return fail("write output");
    if (failed) {
        errno = failed;
        return fail("write or fsync");
    }
    return 0;
}
