/* The ptrace loop that trace, calls and clock share; see tracer.h. */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "labhelper.h"
#include "tracer.h"

/* Starts a program under ptrace and turns each wait status that follows into calls of the
   command's hooks. tracer_start forks the child, waits for its first stop, sets the ptrace options
   and lets it run; once it has returned 0, tracer_run collects statuses and passes ends to ended
   and stops to stopped. The latter sorts a stop into system call, ptrace event, first stop or
   plain signal, and the process is then resumed or detached. What is known between stops lives in
   the tracees table of struct tracer, where pid 0 marks a free slot. */
int exit_code(int wait_status)
{
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

static void report(struct tracer *tr, const char *what, int err)
{
    if (tr->hooks->on_error)
        tr->hooks->on_error(tr, what, err);
    else if (err)
        fprintf(stderr, "labhelper: %s: %s\n", what, strerror(err));
    else
        fprintf(stderr, "labhelper: %s\n", what);
}

/* A request about a stopped tracee fails with ESRCH when it was killed meanwhile;
 * its end is still to be collected, so that is no error. */
static void ptrace_failed(struct tracer *tr, const char *what)
{
    if (errno != ESRCH)
        report(tr, what, errno);
}

static struct tracee *find_tracee(struct tracer *tr, pid_t pid)
{
    /* Searching for pid 0 finds the first free slot, which is how add_tracee uses it; NULL then
       means the table is full. */
    for (int i = 0; i < MAX_TRACEES; i++)
        if (tr->tracees[i].pid == pid)
            return &tr->tracees[i];
    return NULL;
}

static struct tracee *add_tracee(struct tracer *tr, pid_t pid, int fresh)
{
    struct tracee *t = find_tracee(tr, 0);
    if (!t)
        return NULL;
    memset(t, 0, sizeof *t);
    t->pid = pid;
    t->fresh = fresh;
    /* 0 is a real call number on some architectures (read on x86-64), so -1 stands for no call. */
    t->nr = -1;
    return t;
}

static void resume(struct tracer *tr, pid_t pid, int sig)
{
    if (ptrace(tr->hooks->stop_at_calls ? PTRACE_SYSCALL : PTRACE_CONT, pid, NULL,
               (void *)(long)sig) != 0)
        ptrace_failed(tr, "ptrace resume");
}

static void let_go(struct tracer *tr, pid_t pid, int sig)
{
    if (ptrace(PTRACE_DETACH, pid, NULL, (void *)(long)sig) != 0)
        ptrace_failed(tr, "PTRACE_DETACH");
}

static _Noreturn void exec_traced(char **argv)
{
    if (ptrace(PTRACE_TRACEME, 0, NULL, NULL) != 0)
        _exit(fail("PTRACE_TRACEME"));
    /* held until the tracer has set its options, so that it misses nothing of PROG */
    raise(SIGSTOP);
    /* execv does not search PATH, so argv[0] has to be a usable path. */
    execv(argv[0], argv);
    _exit(fail("execv"));
}

static int start_failed(struct tracer *tr, const char *what, int err, pid_t child)
{
    /* The check matters: kill with pid 0 would signal the tracer's whole process group. */
    if (child > 0)
        kill(child, SIGKILL);
    report(tr, what, err);
    return -1;
}

int tracer_start(struct tracer *tr, const struct tracer_hooks *hooks, char **argv)
{
    memset(tr, 0, sizeof *tr);
    tr->hooks = hooks;
    if (hooks->subreaper && prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
        return start_failed(tr, "PR_SET_CHILD_SUBREAPER", errno, 0);
    pid_t child = fork();
    if (child < 0)
        return start_failed(tr, "fork", errno, 0);
    if (child == 0)
        exec_traced(argv);
    int st;
    if (waitpid(child, &st, 0) != child || !WIFSTOPPED(st))
        return start_failed(tr, "the program did not stop before exec", 0, child);
    if (ptrace(PTRACE_SETOPTIONS, child, NULL, (void *)hooks->options) != 0)
        return start_failed(tr, "ptrace setup", errno, child);
    tr->root = child;
    /* Not fresh, because the waitpid above has already consumed the child's SIGSTOP. */
    add_tracee(tr, child, 0);
    if (hooks->on_start)
        hooks->on_start(tr);
    /* Signal 0 here discards that SIGSTOP, so the child goes on to its exec. */
    if (ptrace(hooks->stop_at_calls ? PTRACE_SYSCALL : PTRACE_CONT, child, NULL, NULL) != 0)
        return start_failed(tr, "ptrace setup", errno, child);
    return 0;
}

static void syscall_stop(struct tracer *tr, struct tracee *t)
{
    struct __ptrace_syscall_info info;
    memset(&info, 0, sizeof info);
    if (ptrace(PTRACE_GET_SYSCALL_INFO, t->pid, (void *)sizeof info, &info) < 0) {
        ptrace_failed(tr, "PTRACE_GET_SYSCALL_INFO");
        return;
    }
    /* Entry and exit arrive as the same kind of stop; only op tells them apart. */
    if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
        t->nr = (long)info.entry.nr;
        memcpy(t->args, info.entry.args, sizeof t->args);
        if (tr->hooks->on_syscall_entry)
            tr->hooks->on_syscall_entry(tr, t, &info);
    } else if (info.op == PTRACE_SYSCALL_INFO_EXIT) {
        if (tr->hooks->on_syscall_exit)
            tr->hooks->on_syscall_exit(tr, t, &info);
        /* Cleared only after the hook, which still reads the call's number and arguments from t. */
        t->nr = -1;
    }
}

static void fork_stop(struct tracer *tr, struct tracee *parent)
{
    unsigned long msg;
    if (ptrace(PTRACE_GETEVENTMSG, parent->pid, NULL, &msg) != 0) {
        ptrace_failed(tr, "PTRACE_GETEVENTMSG");
        return;
    }
    pid_t child = (pid_t)msg;
    if (tr->hooks->on_fork)
        tr->hooks->on_fork(tr, parent, child);
    /* The child's stop can be collected before this event; first_stop has then added and announced
       it, and a second slot would announce it twice. */
    if (!tr->hooks->follow_descendants || find_tracee(tr, child))
        return;
    /* a full table is reported at the child's first stop, where it is let go */
    struct tracee *t = add_tracee(tr, child, 1);
    if (t && tr->hooks->on_new_tracee)
        tr->hooks->on_new_tracee(tr, t);
}

static void exec_stop(struct tracer *tr, struct tracee *t)
{
    unsigned long former;
    /* A thread that execs takes its leader's id and never ends under its own: the
     * call it is in goes on under the leader's. */
    if (ptrace(PTRACE_GETEVENTMSG, t->pid, NULL, &former) == 0 && (pid_t)former != t->pid) {
        /* If thread 102 of process 100 execs, the event comes for 100 with 102 as the message. The
           call saved in 102's slot moves to 100's, so that the exit stop matches its entry, and
           102's slot is freed, since no end will be reported for it. */
        struct tracee *thread = find_tracee(tr, (pid_t)former);
        if (thread) {
            t->nr = thread->nr;
            memcpy(t->args, thread->args, sizeof t->args);
            thread->pid = 0;
        }
    }
    if (tr->hooks->on_exec)
        tr->hooks->on_exec(tr, t);
}

static void event_stop(struct tracer *tr, struct tracee *t, int event)
{
    if (event == PTRACE_EVENT_FORK || event == PTRACE_EVENT_VFORK || event == PTRACE_EVENT_CLONE)
        fork_stop(tr, t);
    else if (event == PTRACE_EVENT_EXEC)
        exec_stop(tr, t);
}

/* The first stop of a process not in the table: one that a tracee has just forked,
 * stopped by the SIGSTOP that ptrace gives it, perhaps before its fork event. */
static void first_stop(struct tracer *tr, pid_t pid, int sig)
{
    int deliver = sig == SIGSTOP ? 0 : sig;
    struct tracee *t = NULL;
    if (tr->hooks->follow_descendants) {
        /* Added as not fresh: this is the awaited stop, so a later SIGSTOP is delivered like any
           signal. */
        t = add_tracee(tr, pid, 0);
        if (!t) {
            char what[48];
            snprintf(what, sizeof what, "more than %d processes", MAX_TRACEES);
            report(tr, what, 0);
        }
    }
    if (!t) {
        let_go(tr, pid, deliver);
        return;
    }
    if (tr->hooks->on_new_tracee)
        tr->hooks->on_new_tracee(tr, t);
    resume(tr, pid, deliver);
}

static void stopped(struct tracer *tr, pid_t pid, int st)
{
    /* The event sits above the signal: a fork event gives 0x1057f, so sig is 5 (SIGTRAP) and event
       is 1. */
    int sig = WSTOPSIG(st), event = st >> 16, deliver = 0;
    struct tracee *t = find_tracee(tr, pid);
    if (!t) {
        first_stop(tr, pid, sig);
        return;
    }
    /* Bit 0x80 is set only under PTRACE_O_TRACESYSGOOD; a command that stops at calls without that
       option would have its call stops delivered as real SIGTRAPs. */
    if (sig == (SIGTRAP | 0x80))
        syscall_stop(tr, t);
    else if (sig == SIGTRAP && event != 0)
        event_stop(tr, t, event);
    else if (sig == SIGSTOP && t->fresh)
        t->fresh = 0;
    else
        deliver = sig;   /* an ordinary signal */
    resume(tr, pid, deliver);
}

static void ended(struct tracer *tr, pid_t pid, int st, const struct rusage *ru)
{
    struct tracee *t = find_tracee(tr, pid);
    /* The pid may have no slot, as with an orphan that came back to a subreaper, so the hook gets
       the pid and not a tracee. */
    if (t)
        t->pid = 0;
    if (tr->hooks->on_exit)
        tr->hooks->on_exit(tr, pid, st, ru);
}

void tracer_run(struct tracer *tr)
{
    for (;;) {
        int st;
        struct rusage ru;
        /* __WALL also collects clone children that do not signal their end with SIGCHLD, such as
           threads. */
        pid_t pid = wait4(-1, &st, __WALL, &ru);
        if (pid < 0) {
            if (errno == EINTR)
                continue;
            /* ECHILD is the normal end of the loop: nothing is left to wait for. */
            if (errno != ECHILD)
                report(tr, "wait4", errno);
            return;
        }
        if (WIFEXITED(st) || WIFSIGNALED(st))
            ended(tr, pid, st, &ru);
        else if (WIFSTOPPED(st))
            stopped(tr, pid, st);
    }
}
