/* The one ptrace loop of the commands that follow a program (trace, calls, clock).
 * A command fills in a struct tracer_hooks; tracer_start runs PROG stopped before
 * its exec, tracer_run follows it, and what it forks when asked to, until nothing
 * is left to wait for. A hook runs while the process it is about is held stopped,
 * so that what it looks at (/proc, the disk) cannot change under it. */
#ifndef TRACER_H
#define TRACER_H

#include <stdint.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/types.h>

enum { MAX_TRACEES = 64 };

struct tracee {
    pid_t pid;         /* 0: a free slot */
    int fresh;         /* announced by a fork event, its first SIGSTOP still to come */
    long nr;           /* the call it is in, from its entry stop; -1 between calls */
    uint64_t args[6];  /* and that call's arguments */
};

struct tracer;

struct tracer_hooks {
    long options;            /* PTRACE_O_*, set before PROG's exec */
    int subreaper;           /* orphaned descendants come back to the tracer */
    int stop_at_calls;       /* resume with PTRACE_SYSCALL, not PTRACE_CONT */
    int follow_descendants;  /* trace what the options catch being forked, or let
                                it go untraced at its first stop */

    /* PROG is stopped, its options set, not yet resumed */
    void (*on_start)(struct tracer *tr);
    /* a descendant is traced from now on; at its fork event or first stop */
    void (*on_new_tracee)(struct tracer *tr, struct tracee *t);
    /* a fork, vfork or clone event of PARENT; CHILD may have stopped already */
    void (*on_fork)(struct tracer *tr, struct tracee *parent, pid_t child);
    void (*on_exec)(struct tracer *tr, struct tracee *t);
    /* t->nr and t->args hold the call at both; at the exit, from its entry */
    void (*on_syscall_entry)(struct tracer *tr, struct tracee *t,
                             const struct __ptrace_syscall_info *info);
    void (*on_syscall_exit)(struct tracer *tr, struct tracee *t,
                            const struct __ptrace_syscall_info *info);
    /* every process the tracer collects, traced or come back to the subreaper */
    void (*on_exit)(struct tracer *tr, pid_t pid, int wait_status, const struct rusage *ru);
    /* ERR an errno, 0 for none; without this hook, on stderr */
    void (*on_error)(struct tracer *tr, const char *what, int err);
};

struct tracer {
    const struct tracer_hooks *hooks;
    pid_t root;   /* PROG */
    struct tracee tracees[MAX_TRACEES];
};

/* Starts ARGV[0] under ptrace; 0, or -1 with the cause given to on_error. */
int tracer_start(struct tracer *tr, const struct tracer_hooks *hooks, char **argv);
/* Until no traced process and no child is left. */
void tracer_run(struct tracer *tr);
/* A wait status as a shell reports it: the exit code, or 128 + the signal. */
int exit_code(int wait_status);

#endif
