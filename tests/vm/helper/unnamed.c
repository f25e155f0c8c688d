/* labhelper unnamed PROG [ARG...]: PROG and what it forks under ptrace, each
 * uname(2) answered as the kernel answers it but with a version text that names
 * no distribution's release ("#1 SMP lab"), so that a program that knows kernels
 * by their release sees this one as a kernel it does not know. The release field
 * is left as it is. Exits with PROG's status. */
#define _GNU_SOURCE
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/uio.h>

#include "labhelper.h"
#include "tracer.h"

/* struct utsname as the kernel fills it: six fields of 65 bytes, the version the
 * fourth */
enum { UTS_FIELD = 65, UTS_VERSION = 3 * UTS_FIELD };

static int root_status = 125;
static int rewrite_failed;   /* PROG then saw the real text: its run proves nothing */

static void unnamed_exit_call(struct tracer *tr, struct tracee *t,
                              const struct __ptrace_syscall_info *info)
{
    (void)tr;
    if (t->nr != SYS_uname || info->exit.is_error || info->exit.rval != 0)
        return;
    char version[UTS_FIELD] = "#1 SMP lab";
    struct iovec local = {version, sizeof version};
    struct iovec remote = {(void *)(uintptr_t)(t->args[0] + UTS_VERSION), sizeof version};
    if (process_vm_writev(t->pid, &local, 1, &remote, 1, 0) != (ssize_t)sizeof version) {
        fail("unnamed: cannot rewrite the version text");
        rewrite_failed = 1;
        kill(t->pid, SIGKILL);
    }
}

static void unnamed_exit(struct tracer *tr, pid_t pid, int st, const struct rusage *ru)
{
    (void)ru;
    if (pid == tr->root)
        root_status = exit_code(st);
}

static const struct tracer_hooks unnamed_hooks = {
    .options = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
               PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL,
    .subreaper = 0,
    .stop_at_calls = 1,
    .follow_descendants = 1,
    .on_syscall_exit = unnamed_exit_call,
    .on_exit = unnamed_exit,
};

int cmd_unnamed(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    static struct tracer tr;
    if (tracer_start(&tr, &unnamed_hooks, &argv[2]) != 0)
        return 1;
    tracer_run(&tr);
    return rewrite_failed ? 125 : root_status;
}
