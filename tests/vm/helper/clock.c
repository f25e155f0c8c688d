/* labhelper clock PROG [ARG...]: runs PROG and waits for it and for every process
 * it forked (they come back to this subreaper); prints CLOCK_MONOTONIC seconds
 * "begin=" before the exec, "fork=" at PROG's first fork (0 without one), "exit="
 * when PROG ended and "end=" when the last descendant ended. Only PROG's forks are
 * watched (ptrace fork events, no call stops); the forked processes run untraced.
 * Exits with PROG's status. */
#include <stdio.h>

#include "labhelper.h"
#include "tracer.h"

static double fork_at, exit_at;
static int root_status = 125;

static void clock_fork(struct tracer *tr, struct tracee *parent, pid_t child)
{
    (void)tr, (void)parent, (void)child;
    if (fork_at == 0)
        fork_at = now_seconds();
}

static void clock_exit(struct tracer *tr, pid_t pid, int st, const struct rusage *ru)
{
    (void)ru;
    if (pid != tr->root)
        return;
    exit_at = now_seconds();
    root_status = exit_code(st);
}

static const struct tracer_hooks clock_hooks = {
    /* the exec as an event, not a SIGTRAP that could not be told from one sent */
    .options = PTRACE_O_TRACEFORK | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL,
    .subreaper = 1,
    .stop_at_calls = 0,
    .follow_descendants = 0,
    .on_fork = clock_fork,
    .on_exit = clock_exit,
};

int cmd_clock(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    double begin = now_seconds();
    static struct tracer tr;
    if (tracer_start(&tr, &clock_hooks, &argv[2]) != 0)
        return 1;
    tracer_run(&tr);
    printf("begin=%.6f fork=%.6f exit=%.6f end=%.6f\n", begin, fork_at, exit_at, now_seconds());
    return root_status;
}
