/* labhelper calls LOG PROG [ARG...]: PROG and every descendant under ptrace until
 * the last has ended; LOG gets "proc PID PARENT", "call PID NAME" at each call's
 * entry (NAME "ioctl:0xREQUEST" for an ioctl), "hwm PID KIB" at the entry of
 * exit_group (VmHWM, or the resident set then when that is more), "end PID STATUS
 * MAXRSS_KIB" (wait4's rusage) for those that come back to it. PROG's own exec is
 * not logged. Exits with PROG's status. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>

#include "labhelper.h"
#include "tracer.h"

static FILE *call_log;
static int root_status = 125;
static int root_execed;   /* the calls before are labhelper's own, not PROG's */

static long proc_kib(pid_t pid, const char *file, const char *field)
{
    char path[64], line[256];
    snprintf(path, sizeof path, "/proc/%ld/%s", (long)pid, file);
    FILE *f = fopen(path, "re");
    if (!f)
        return -1;
    long value = -1;
    size_t n = strlen(field);
    while (fgets(line, sizeof line, f))
        if (strncmp(line, field, n) == 0 && line[n] == ':') {
            value = strtol(line + n + 1, NULL, 10);
            break;
        }
    fclose(f);
    return value;
}

static void calls_start(struct tracer *tr)
{
    fprintf(call_log, "proc %ld 0\n", (long)tr->root);
}

static void calls_fork(struct tracer *tr, struct tracee *parent, pid_t child)
{
    (void)tr;
    fprintf(call_log, "proc %ld %ld\n", (long)child, (long)parent->pid);
}

static void calls_exec(struct tracer *tr, struct tracee *t)
{
    if (t->pid == tr->root)
        root_execed = 1;
}

static void calls_entry(struct tracer *tr, struct tracee *t,
                        const struct __ptrace_syscall_info *info)
{
    (void)info;
    char name[40];
    if (t->nr == SYS_ioctl)
        snprintf(name, sizeof name, "ioctl:0x%llx", (unsigned long long)t->args[1]);
    else
        syscall_name(t->nr, name, sizeof name);
    if (t->pid != tr->root || root_execed)
        fprintf(call_log, "call %ld %s\n", (long)t->pid, name);
    if (t->nr == SYS_exit_group) {
        /* The kernel folds a task's resident-page counts into VmHWM only every so
         * many faults; the page tables' own count (smaps_rollup) is exact, though
         * it is the present and not the peak. */
        long hwm = proc_kib(t->pid, "status", "VmHWM");
        long rss = proc_kib(t->pid, "smaps_rollup", "Rss");
        fprintf(call_log, "hwm %ld %ld\n", (long)t->pid, hwm > rss ? hwm : rss);
    }
}

static void calls_exit(struct tracer *tr, pid_t pid, int st, const struct rusage *ru)
{
    int code = exit_code(st);
    fprintf(call_log, "end %ld %d %ld\n", (long)pid, code, ru->ru_maxrss);
    if (pid == tr->root)
        root_status = code;
}

static const struct tracer_hooks calls_hooks = {
    .options = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
               PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL,
    /* a detached descendant comes back to the tracer, which alone can then collect
     * its rusage */
    .subreaper = 1,
    .stop_at_calls = 1,
    .follow_descendants = 1,
    .on_start = calls_start,
    .on_fork = calls_fork,
    .on_exec = calls_exec,
    .on_syscall_entry = calls_entry,
    .on_exit = calls_exit,
};

int cmd_calls(int argc, char **argv)
{
    if (argc < 4)
        return 2;
    call_log = fopen(argv[2], "we");
    if (!call_log)
        return fail("open log");
    static struct tracer tr;
    if (tracer_start(&tr, &calls_hooks, &argv[3]) != 0)
        return 1;
    tracer_run(&tr);
    if (fclose(call_log) != 0)
        return fail("write log");
    return root_status;
}
