/* Helpers that several commands of labhelper share. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>

#include "labhelper.h"

/* Reports errno as text with exit status 1, reads the monotonic clock, and names system calls from
   a constant table; fail must run before another call changes errno. */
int fail(const char *what)
{
    fprintf(stderr, "labhelper: %s: %s\n", what, strerror(errno));
    return 1;
}

double now_seconds(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static const struct { long nr; const char *name; } syscall_names[] = {
#include "../costs/syscall-names.h"
};

void syscall_name(long nr, char *out, size_t size)
{
    /* A linear scan where the first match wins; a number not in the table, say 9999, comes out as
       "nr_9999". */
    for (size_t i = 0; i < sizeof syscall_names / sizeof syscall_names[0]; i++)
        if (syscall_names[i].nr == nr) {
            snprintf(out, size, "%s", syscall_names[i].name);
            return;
        }
    snprintf(out, size, "nr_%ld", nr);
}
