/* labhelper trace HISTORY HOOK PROG [ARG...]
 *   run PROG under ptrace, following its forks, and exit with PROG's status as soon
 *   as PROG ends; a background tracer goes on until every descendant has ended and
 *   appends to HISTORY:
 *     "== worker PID"  a descendant appeared
 *     "== status" and the bytes of PID's cwd/status, after each successful rename
 *       in a descendant (the descendant is held stopped meanwhile and HOOK, unless
 *       "-", runs as "sh HOOK PID N", N counting from 1)
 *     "== call NAME PATH [ARGS]" at the entry of pread64, pwrite64 (count, offset),
 *       write (count), ioctl (request), fsync, fdatasync, syncfs or close in a
 *       descendant; PATH is what the descriptor names
 *     "== stop EVENT#K" before HOOK runs as "sh HOOK PID EVENT#K" at the K-th EVENT
 *       named in LAB_TRACE_STOPS (a comma list of CALL-entry / CALL-exit; CALL:
 *       syncfs, fsync, pwrite64, pread64, rename or ioctl:0xREQUEST), in any traced
 *       process, which is held stopped meanwhile
 *     "== exit PID N" / "== killed PID SIG"
 *     "== error ..."  what the tracer could not do
 *     "== end"  nothing is traced any more
 *   Every status write of the tool's worker is thus seen, however quickly the next
 *   follows.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "labhelper.h"
#include "tracer.h"

static int history = -1;
static const char *hook;      /* "-": none */
static int status_fd = -1;    /* to the caller's process: PROG's status, once */
static int renames;

/* Stops at chosen calls, for putting a fault under a device or cutting the power
 * at an exact point of a run. */
static char stop_list[1024];   /* ",EVENT,EVENT," or empty */
enum { MAX_STOP_EVENTS = 32 };
static struct { char event[64]; int count; } stop_counts[MAX_STOP_EVENTS];

static int is_rename(long nr)
{
#ifdef SYS_rename
    if (nr == SYS_rename)
        return 1;
#endif
#ifdef SYS_renameat
    if (nr == SYS_renameat)
        return 1;
#endif
#ifdef SYS_renameat2
    if (nr == SYS_renameat2)
        return 1;
#endif
    return 0;
}

static void report_status(int status)
{
    if (status_fd < 0)
        return;
    ssize_t n = write(status_fd, &status, sizeof status);
    (void)n;   /* a short write shows as status 125 to the caller */
    close(status_fd);
    status_fd = -1;
}

/* Calls on descriptors that the worker's protocol is made of: reads, writes and
 * flushes of the disk and the device, the resize request, closes. */
static void log_call(pid_t pid, const struct __ptrace_syscall_info *info)
{
    const char *name;
    long nr = (long)info->entry.nr;
    const uint64_t *a = info->entry.args;
    if (nr == SYS_pread64) name = "pread64";
    else if (nr == SYS_pwrite64) name = "pwrite64";
    else if (nr == SYS_write) name = "write";
    else if (nr == SYS_ioctl) name = "ioctl";
    else if (nr == SYS_fsync) name = "fsync";
    else if (nr == SYS_fdatasync) name = "fdatasync";
    else if (nr == SYS_syncfs) name = "syncfs";
    else if (nr == SYS_close) name = "close";
    else return;
    char link[64], target[256];
    snprintf(link, sizeof link, "/proc/%ld/fd/%d", (long)pid, (int)a[0]);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n < 0)
        snprintf(target, sizeof target, "(fd %d)", (int)a[0]);
    else
        target[n] = 0;
    if (nr == SYS_pread64 || nr == SYS_pwrite64)
        dprintf(history, "== call %s %s %llu %llu\n", name, target, (unsigned long long)a[2],
                (unsigned long long)a[3]);
    else if (nr == SYS_write)
        dprintf(history, "== call %s %s %llu\n", name, target, (unsigned long long)a[2]);
    else if (nr == SYS_ioctl)
        dprintf(history, "== call %s %s 0x%llx\n", name, target, (unsigned long long)a[1]);
    else
        dprintf(history, "== call %s %s\n", name, target);
}

static void snapshot_status(pid_t pid)
{
    char path[64], buf[4096];
    snprintf(path, sizeof path, "/proc/%ld/cwd/status", (long)pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        dprintf(history, "== status missing (errno %d)\n", errno);
        return;
    }
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    if (n < 0)
        n = 0;
    dprintf(history, "== status\n");
    if (write(history, buf, (size_t)n) != n)
        dprintf(history, "\n== error short write\n");
    if (n == 0 || buf[n - 1] != '\n')
        dprintf(history, "\n== (no final newline)\n");
}

/* Runs the hook while the tracee stays stopped: the tracer resumes it only after
 * the hook has ended. */
static void run_hook(pid_t pid, const char *count_text)
{
    char pid_text[24];
    snprintf(pid_text, sizeof pid_text, "%ld", (long)pid);
    pid_t h = fork();
    if (h < 0) {
        dprintf(history, "== error hook fork: %s\n", strerror(errno));
        return;
    }
    if (h == 0) {
        execl("/bin/sh", "sh", hook, pid_text, count_text, (char *)NULL);
        _exit(127);
    }
    int st;
    while (waitpid(h, &st, 0) < 0 && errno == EINTR)
        ;
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
        dprintf(history, "== error hook %s %s ended with status %d\n", pid_text, count_text, st);
}

static int call_name(long nr, uint64_t arg1, char *out, size_t size)
{
    const char *base = NULL;
    if (nr == SYS_syncfs) base = "syncfs";
    else if (nr == SYS_fsync) base = "fsync";
    else if (nr == SYS_pwrite64) base = "pwrite64";
    else if (nr == SYS_pread64) base = "pread64";
    else if (is_rename(nr)) base = "rename";
    if (nr == SYS_ioctl)
        snprintf(out, size, "ioctl:0x%llx", (unsigned long long)arg1);
    else if (base)
        snprintf(out, size, "%s", base);
    else
        return 0;
    return 1;
}

static void maybe_stop(const struct tracee *t, const char *phase)
{
    char name[40], event[64], key[72], label[80];
    if (!stop_list[0] || strcmp(hook, "-") == 0 || !call_name(t->nr, t->args[1], name, sizeof name))
        return;
    snprintf(event, sizeof event, "%s-%s", name, phase);
    snprintf(key, sizeof key, ",%s,", event);
    if (!strstr(stop_list, key))
        return;
    int i;
    for (i = 0; i < MAX_STOP_EVENTS && stop_counts[i].event[0]; i++)
        if (strcmp(stop_counts[i].event, event) == 0)
            break;
    if (i == MAX_STOP_EVENTS)
        return;
    snprintf(stop_counts[i].event, sizeof stop_counts[i].event, "%s", event);
    snprintf(label, sizeof label, "%s#%d", event, ++stop_counts[i].count);
    dprintf(history, "== stop %s\n", label);
    run_hook(t->pid, label);
}

/* The tracer keeps none of the caller's descriptors: a caller waiting for the end
 * of PROG's output must not wait for the tracer too. */
static void trace_start(struct tracer *tr)
{
    (void)tr;
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) {
        dprintf(history, "== error /dev/null: %s\n", strerror(errno));
        return;
    }
    for (int fd = 0; fd <= 2; fd++)
        if (dup2(null_fd, fd) < 0)
            dprintf(history, "== error dup2: %s\n", strerror(errno));
    if (null_fd > 2)
        close(null_fd);
}

static void trace_new_tracee(struct tracer *tr, struct tracee *t)
{
    (void)tr;
    dprintf(history, "== worker %ld\n", (long)t->pid);
}

static void trace_call_entry(struct tracer *tr, struct tracee *t,
                             const struct __ptrace_syscall_info *info)
{
    if (t->pid != tr->root)
        log_call(t->pid, info);
    maybe_stop(t, "entry");
}

static void trace_call_exit(struct tracer *tr, struct tracee *t,
                            const struct __ptrace_syscall_info *info)
{
    if (t->pid != tr->root && is_rename(t->nr) && info->exit.rval == 0) {
        char count_text[24];
        snapshot_status(t->pid);
        snprintf(count_text, sizeof count_text, "%d", ++renames);
        if (strcmp(hook, "-") != 0)
            run_hook(t->pid, count_text);
    }
    maybe_stop(t, "exit");
}

static void trace_exit(struct tracer *tr, pid_t pid, int st, const struct rusage *ru)
{
    (void)ru;
    if (pid == tr->root)
        report_status(exit_code(st));
    else if (WIFEXITED(st))
        dprintf(history, "== exit %ld %d\n", (long)pid, WEXITSTATUS(st));
    else
        dprintf(history, "== killed %ld %d\n", (long)pid, WTERMSIG(st));
}

static void trace_error(struct tracer *tr, const char *what, int err)
{
    (void)tr;
    if (err)
        dprintf(history, "== error %s: %s\n", what, strerror(err));
    else
        dprintf(history, "== error %s\n", what);
}

static const struct tracer_hooks trace_hooks = {
    .options = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
               PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL,
    /* no subreaper: the hooks' own orphans must not come back to the tracer, and
     * the worker keeps the parent it would have untraced */
    .subreaper = 0,
    .stop_at_calls = 1,
    .follow_descendants = 1,
    .on_start = trace_start,
    .on_new_tracee = trace_new_tracee,
    .on_syscall_entry = trace_call_entry,
    .on_syscall_exit = trace_call_exit,
    .on_exit = trace_exit,
    .on_error = trace_error,
};

/* The caller's process: PROG's status, as soon as PROG has ended. */
static int wait_for_status(int fd)
{
    int status;
    ssize_t n;
    while ((n = read(fd, &status, sizeof status)) < 0 && errno == EINTR)
        ;
    return n == (ssize_t)sizeof status ? status : 125;
}

int cmd_trace(int argc, char **argv)
{
    if (argc < 5)
        return 2;
    hook = argv[3];
    const char *stops = getenv("LAB_TRACE_STOPS");
    if (stops && *stops)
        snprintf(stop_list, sizeof stop_list, ",%s,", stops);
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return fail("pipe2");
    pid_t tracer_pid = fork();
    if (tracer_pid < 0)
        return fail("fork");
    if (tracer_pid > 0) {
        close(report[1]);
        return wait_for_status(report[0]);
    }
    close(report[0]);
    status_fd = report[1];
    history = open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (history < 0)
        _exit(fail("open history"));
    static struct tracer tr;
    if (tracer_start(&tr, &trace_hooks, &argv[4]) != 0) {
        report_status(126);
        _exit(1);
    }
    tracer_run(&tr);
    report_status(125);
    dprintf(history, "== end\n");
    _exit(0);
}
