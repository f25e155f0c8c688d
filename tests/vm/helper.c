/* Small static helper for the VM lab's guest scripts, for what busybox lacks.
 *   labhelper asuser UID GID PROG [ARG...]   drop to UID/GID (no groups), exec PROG
 *   labhelper holdlock PATH                  take flock(LOCK_EX|LOCK_NB) on PATH
 *                                            (created 0600 if missing), print
 *                                            "held", then wait until killed
 *   labhelper odirect PATH                   open PATH with O_RDONLY|O_DIRECT and print
 *                                            "errno=N" (0 when the open succeeded)
 *   labhelper extents FILE [list]            print "extents=N first=B end=B": count of
 *                                            mapped extents, lowest physical byte,
 *                                            highest physical end byte (FIEMAP); with
 *                                            "list", one "physical length" line each
 *   labhelper trace HISTORY HOOK PROG [ARG...]
 *                                            run PROG under ptrace, following its forks,
 *                                            and exit with PROG's status as soon as PROG
 *                                            ends; a background tracer goes on until every
 *                                            descendant has ended and appends to HISTORY:
 *                                              "== worker PID"  a descendant appeared
 *                                              "== status" and the bytes of PID's
 *                                                cwd/status, after each successful rename
 *                                                in a descendant (the descendant is held
 *                                                stopped meanwhile and HOOK, unless "-",
 *                                                runs as "sh HOOK PID N", N counting from 1)
 *                                              "== call NAME PATH [ARGS]" at the entry
 *                                                of pread64, pwrite64 (count, offset),
 *                                                write (count), ioctl (request),
 *                                                fsync, fdatasync, syncfs or close in a
 *                                                descendant; PATH is what the
 *                                                descriptor names
 *                                              "== stop EVENT#K" before HOOK runs as
 *                                                "sh HOOK PID EVENT#K" at the K-th EVENT
 *                                                named in LAB_TRACE_STOPS (a comma list
 *                                                of CALL-entry / CALL-exit; CALL: syncfs,
 *                                                fsync, pwrite64, pread64, rename or
 *                                                ioctl:0xREQUEST), in any traced process,
 *                                                which is held stopped meanwhile
 *                                              "== exit PID N" / "== killed PID SIG"
 *                                              "== end"  nothing is traced any more
 *                                            Every status write of the tool's worker is
 *                                            thus seen, however quickly the next follows.
 *   labhelper dm create NAME TABLE           device-mapper, without dmsetup: create NAME,
 *   labhelper dm reload NAME TABLE             load TABLE ("START LENGTH TARGET ARGS",
 *   labhelper dm remove NAME                   several separated by ";"), resume it and
 *   labhelper dm message NAME MESSAGE          make /dev/mapper/NAME; reload swaps the
 *   labhelper dm status NAME                   table of a live device (suspended without
 *   labhelper dm table NAME                    freezing its filesystem); message sends a
 *                                              target message (sector 0); status and
 *                                              table print one line per target
 *   labhelper calls LOG PROG [ARG...]        every system call of PROG and its
 *                                            descendants, their peak memory (below)
 *   labhelper clock PROG [ARG...]            when PROG began, forked and ended, and
 *                                            when the last of its descendants ended
 *   labhelper now                            CLOCK_MONOTONIC, the clock of the above
 *   labhelper writer FILE OUT                4 KiB appends with fsync until SIGTERM
 *   labhelper bare-shrink, bare-worker       the tool's kernel work by hand (below)
 *   labhelper freeze MOUNT, thaw MOUNT       FIFREEZE / FITHAW on MOUNT (fsfreeze -f / -u,
 *                                            which busybox lacks); print "errno=N"
 *   labhelper thawloop MOUNT STOPFILE        FITHAW on MOUNT over and over until STOPFILE
 *                                            exists (at most 300 s); print "thaws=N
 *                                            tries=M": N of the M requests thawed a freeze
 *   labhelper badhandle MOUNT                open_by_handle_at with a handle naming an
 *                                            inode number far past the filesystem's
 *                                            last; print "errno=N"
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/fiemap.h>
#include <linux/dm-ioctl.h>
#include <linux/fs.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

static int fail(const char *what)
{
    fprintf(stderr, "labhelper: %s: %s\n", what, strerror(errno));
    return 1;
}

static int cmd_asuser(int argc, char **argv)
{
    if (argc < 5)
        return 2;
    uid_t uid = (uid_t)strtoul(argv[2], NULL, 10);
    gid_t gid = (gid_t)strtoul(argv[3], NULL, 10);
    if (setgroups(0, NULL) != 0)
        return fail("setgroups");
    if (setgid(gid) != 0)
        return fail("setgid");
    if (setuid(uid) != 0)
        return fail("setuid");
    execv(argv[4], &argv[4]);
    return fail("execv");
}

static int cmd_holdlock(int argc, char **argv)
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

static int cmd_odirect(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    int fd = open(argv[2], O_RDONLY | O_DIRECT | O_CLOEXEC);
    printf("errno=%d\n", fd < 0 ? errno : 0);
    return 0;
}

/* The freeze requests of <linux/fs.h>, _IOWR('X', 119, int) and _IOWR('X', 120, int). */
#define LAB_FIFREEZE 0xC0045877u
#define LAB_FITHAW 0xC0045878u

static int cmd_freeze(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    int fd = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return fail("open");
    int rc = ioctl(fd, strcmp(argv[1], "freeze") == 0 ? LAB_FIFREEZE : LAB_FITHAW, 0);
    printf("errno=%d\n", rc != 0 ? errno : 0);
    return 0;
}

static int cmd_thawloop(int argc, char **argv)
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

/* A handle of the kernel's generic form FILEID_INO32_GEN (type 1): inode number and
 * generation, 32 bits each. */
struct lab_handle {
    unsigned int handle_bytes;
    int handle_type;
    uint32_t ino, gen;
};

static int cmd_badhandle(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    int fd = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return fail("open");
    struct lab_handle h = { .handle_bytes = 8, .handle_type = 1, .ino = 0xfffffff0u, .gen = 0 };
    long rc = syscall(SYS_open_by_handle_at, fd, &h, O_RDONLY | O_CLOEXEC);
    printf("errno=%d\n", rc < 0 ? errno : 0);
    return 0;
}

static int cmd_extents(int argc, char **argv)
{
    if (argc != 3 && !(argc == 4 && strcmp(argv[3], "list") == 0))
        return 2;
    int list = argc == 4;
    int fd = open(argv[2], O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail("open");
    if (fsync(fd) != 0)
        return fail("fsync");
    enum { BATCH = 256 };
    size_t size = sizeof(struct fiemap) + BATCH * sizeof(struct fiemap_extent);
    struct fiemap *fm = calloc(1, size);
    if (!fm)
        return fail("calloc");
    uint64_t logical = 0, count = 0, first = UINT64_MAX, end = 0;
    for (;;) {
        memset(fm, 0, size);
        fm->fm_start = logical;
        fm->fm_length = FIEMAP_MAX_OFFSET - logical;
        fm->fm_flags = FIEMAP_FLAG_SYNC;
        fm->fm_extent_count = BATCH;
        if (ioctl(fd, FS_IOC_FIEMAP, fm) != 0)
            return fail("FS_IOC_FIEMAP");
        if (fm->fm_mapped_extents == 0)
            break;
        int last = 0;
        for (unsigned i = 0; i < fm->fm_mapped_extents; i++) {
            struct fiemap_extent *e = &fm->fm_extents[i];
            count++;
            if (list)
                printf("%llu %llu\n", (unsigned long long)e->fe_physical,
                       (unsigned long long)e->fe_length);
            if (e->fe_physical < first)
                first = e->fe_physical;
            if (e->fe_physical + e->fe_length > end)
                end = e->fe_physical + e->fe_length;
            logical = e->fe_logical + e->fe_length;
            if (e->fe_flags & FIEMAP_EXTENT_LAST)
                last = 1;
        }
        if (last)
            break;
    }
    if (count == 0)
        first = 0;
    printf("extents=%llu first=%llu end=%llu\n", (unsigned long long)count,
           (unsigned long long)first, (unsigned long long)end);
    return 0;
}

/* ---- trace */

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

enum { MAX_TRACEES = 32 };
static struct tracee {
    pid_t pid;
    long nr;      /* system call number seen at the last entry stop */
    uint64_t arg1; /* and its second argument (an ioctl's request) */
    int fresh;    /* announced by a fork event, its first SIGSTOP still to come */
} tracees[MAX_TRACEES];

static struct tracee *find_tracee(pid_t pid)
{
    for (int i = 0; i < MAX_TRACEES; i++)
        if (tracees[i].pid == pid)
            return &tracees[i];
    return NULL;
}

static struct tracee *add_tracee(int log, pid_t pid, int fresh)
{
    struct tracee *t = find_tracee(0);
    if (!t) {
        dprintf(log, "== error more than %d processes\n", MAX_TRACEES);
        return NULL;
    }
    t->pid = pid;
    t->nr = -1;
    t->fresh = fresh;
    dprintf(log, "== worker %ld\n", (long)pid);
    return t;
}

/* Calls on descriptors that the worker's protocol is made of: reads, writes and
 * flushes of the disk and the device, the resize request, closes. */
static void log_call(int log, pid_t pid, const struct __ptrace_syscall_info *info)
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
        dprintf(log, "== call %s %s %llu %llu\n", name, target, (unsigned long long)a[2],
                (unsigned long long)a[3]);
    else if (nr == SYS_write)
        dprintf(log, "== call %s %s %llu\n", name, target, (unsigned long long)a[2]);
    else if (nr == SYS_ioctl)
        dprintf(log, "== call %s %s 0x%llx\n", name, target, (unsigned long long)a[1]);
    else
        dprintf(log, "== call %s %s\n", name, target);
}

static void snapshot_status(int log, pid_t pid)
{
    char path[64], buf[4096];
    snprintf(path, sizeof path, "/proc/%ld/cwd/status", (long)pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        dprintf(log, "== status missing (errno %d)\n", errno);
        return;
    }
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    if (n < 0)
        n = 0;
    dprintf(log, "== status\n");
    if (write(log, buf, (size_t)n) != n)
        dprintf(log, "\n== error short write\n");
    if (n == 0 || buf[n - 1] != '\n')
        dprintf(log, "\n== (no final newline)\n");
}

static void run_hook_with(int log, const char *hook, pid_t pid, const char *count_text)
{
    char pid_text[24];
    snprintf(pid_text, sizeof pid_text, "%ld", (long)pid);
    pid_t h = fork();
    if (h < 0) {
        dprintf(log, "== error hook fork: %s\n", strerror(errno));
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
        dprintf(log, "== error hook %s %s ended with status %d\n", pid_text, count_text, st);
}

static void run_hook(int log, const char *hook, pid_t pid, int count)
{
    char count_text[24];
    snprintf(count_text, sizeof count_text, "%d", count);
    run_hook_with(log, hook, pid, count_text);
}

/* Stops at chosen calls, for putting a fault under a device or cutting the power
 * at an exact point of a run. */
static char stop_list[1024];   /* ",EVENT,EVENT," or empty */
enum { MAX_STOP_EVENTS = 32 };
static struct { char event[64]; int count; } stop_counts[MAX_STOP_EVENTS];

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

static void maybe_stop(int log, const char *hook, pid_t pid, const struct tracee *t,
                       const char *phase)
{
    char name[40], event[64], key[72], label[80];
    if (!stop_list[0] || strcmp(hook, "-") == 0 || !call_name(t->nr, t->arg1, name, sizeof name))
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
    dprintf(log, "== stop %s\n", label);
    run_hook_with(log, hook, pid, label);
}

static void report_start(int *report_fd, int status)
{
    if (*report_fd < 0)
        return;
    ssize_t n = write(*report_fd, &status, sizeof status);
    (void)n;   /* a short write shows as status 125 to the caller */
    close(*report_fd);
    *report_fd = -1;
}

static int cmd_trace(int argc, char **argv)
{
    if (argc < 5)
        return 2;
    const char *hook = argv[3];
    const char *stops = getenv("LAB_TRACE_STOPS");
    if (stops && *stops)
        snprintf(stop_list, sizeof stop_list, ",%s,", stops);
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return fail("pipe2");
    pid_t tracer = fork();
    if (tracer < 0)
        return fail("fork");
    if (tracer > 0) {
        /* The caller's process: PROG's status, as soon as PROG has ended. */
        close(report[1]);
        int status;
        ssize_t n;
        while ((n = read(report[0], &status, sizeof status)) < 0 && errno == EINTR)
            ;
        return n == (ssize_t)sizeof status ? status : 125;
    }
    close(report[0]);
    int log = open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0)
        _exit(fail("open history"));
    pid_t child = fork();
    if (child < 0)
        _exit(fail("fork"));
    if (child == 0) {
        if (ptrace(PTRACE_TRACEME, 0, NULL, NULL) != 0)
            _exit(fail("PTRACE_TRACEME"));
        raise(SIGSTOP);
        execv(argv[4], &argv[4]);
        _exit(fail("execv"));
    }
    /* The tracer keeps none of the caller's descriptors: a caller waiting for the
     * end of PROG's output must not wait for the tracer too. */
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd >= 0) {
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
    }
    int report_fd = report[1];
    int st;
    if (waitpid(child, &st, 0) != child || !WIFSTOPPED(st)) {
        dprintf(log, "== error the program did not stop before exec\n");
        report_start(&report_fd, 126);
        _exit(1);
    }
    long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                   PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
    if (ptrace(PTRACE_SETOPTIONS, child, NULL, (void *)options) != 0 ||
        ptrace(PTRACE_SYSCALL, child, NULL, NULL) != 0) {
        dprintf(log, "== error ptrace setup: %s\n", strerror(errno));
        kill(child, SIGKILL);
        report_start(&report_fd, 126);
        _exit(1);
    }
    tracees[0].pid = child;
    tracees[0].nr = -1;
    int renames = 0;
    for (;;) {
        pid_t pid = waitpid(-1, &st, __WALL);
        if (pid < 0) {
            if (errno == EINTR)
                continue;
            break;   /* ECHILD: nothing left to trace */
        }
        struct tracee *t = find_tracee(pid);
        if (WIFEXITED(st) || WIFSIGNALED(st)) {
            if (pid == child)
                report_start(&report_fd, WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
            else if (WIFEXITED(st))
                dprintf(log, "== exit %ld %d\n", (long)pid, WEXITSTATUS(st));
            else
                dprintf(log, "== killed %ld %d\n", (long)pid, WTERMSIG(st));
            if (t)
                t->pid = 0;
            continue;
        }
        if (!WIFSTOPPED(st))
            continue;
        int sig = WSTOPSIG(st), event = st >> 16, inject = 0;
        if (!t) {
            /* a new descendant's first stop, before its fork event was seen */
            t = add_tracee(log, pid, 0);
            if (sig != SIGSTOP)
                inject = sig;
        } else if (sig == (SIGTRAP | 0x80)) {
            struct __ptrace_syscall_info info;
            memset(&info, 0, sizeof info);
            if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, (void *)sizeof info, &info) <= 0) {
                dprintf(log, "== error PTRACE_GET_SYSCALL_INFO: %s\n", strerror(errno));
            } else if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
                t->nr = (long)info.entry.nr;
                t->arg1 = info.entry.args[1];
                if (pid != child)
                    log_call(log, pid, &info);
                maybe_stop(log, hook, pid, t, "entry");
            } else if (info.op == PTRACE_SYSCALL_INFO_EXIT) {
                if (pid != child && is_rename(t->nr) && info.exit.rval == 0) {
                    snapshot_status(log, pid);
                    renames++;
                    if (strcmp(hook, "-") != 0)
                        run_hook(log, hook, pid, renames);
                }
                maybe_stop(log, hook, pid, t, "exit");
                t->nr = -1;
            }
        } else if (sig == SIGTRAP && event != 0) {
            if (event == PTRACE_EVENT_FORK || event == PTRACE_EVENT_VFORK ||
                event == PTRACE_EVENT_CLONE) {
                unsigned long new_pid;
                if (ptrace(PTRACE_GETEVENTMSG, pid, NULL, &new_pid) == 0 &&
                    !find_tracee((pid_t)new_pid))
                    add_tracee(log, (pid_t)new_pid, 1);
            }
        } else if (sig == SIGSTOP && t->fresh) {
            t->fresh = 0;
        } else {
            inject = sig;   /* an ordinary signal: deliver it */
        }
        ptrace(PTRACE_SYSCALL, pid, NULL, (void *)(long)inject);
    }
    report_start(&report_fd, 125);
    dprintf(log, "== end\n");
    _exit(0);
}


/* ---- device-mapper */

enum { DM_BUFFER = 16384 };
static union {
    struct dm_ioctl io;
    char bytes[DM_BUFFER];
} dmbuf;

static void dm_begin(const char *name, uint32_t flags)
{
    memset(&dmbuf, 0, sizeof dmbuf);
    dmbuf.io.version[0] = DM_VERSION_MAJOR;
    dmbuf.io.data_size = DM_BUFFER;
    dmbuf.io.data_start = sizeof(struct dm_ioctl);
    dmbuf.io.flags = flags;
    snprintf(dmbuf.io.name, sizeof dmbuf.io.name, "%s", name);
}

static int dm_call(unsigned long request, const char *what)
{
    int fd = open("/dev/mapper/control", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return fail("open /dev/mapper/control");
    int rc = ioctl(fd, request, &dmbuf);
    int saved = errno;
    close(fd);
    errno = saved;
    return rc == 0 ? 0 : fail(what);
}

/* Packs "START LENGTH TARGET ARGS[;...]" behind the header for DM_TABLE_LOAD. */
static int dm_pack_table(const char *table)
{
    char copy[4096];
    snprintf(copy, sizeof copy, "%s", table);
    size_t at = sizeof(struct dm_ioctl);
    unsigned count = 0;
    for (char *save = NULL, *line = strtok_r(copy, ";", &save); line;
         line = strtok_r(NULL, ";", &save)) {
        while (*line == ' ')
            line++;
        unsigned long long start, length;
        char type[DM_MAX_TYPE_NAME];
        int used = 0;
        if (sscanf(line, "%llu %llu %15s %n", &start, &length, type, &used) < 3) {
            fprintf(stderr, "labhelper: bad table line '%s'\n", line);
            return 1;
        }
        const char *args = line + used;
        size_t entry_bytes = sizeof(struct dm_target_spec) + strlen(args) + 1;
        entry_bytes = (entry_bytes + 7) & ~(size_t)7;
        if (at + entry_bytes > DM_BUFFER) {
            fprintf(stderr, "labhelper: table too long\n");
            return 1;
        }
        struct dm_target_spec *target = (struct dm_target_spec *)(dmbuf.bytes + at);
        target->sector_start = start;
        target->length = length;
        target->next = (uint32_t)entry_bytes;
        snprintf(target->target_type, sizeof target->target_type, "%s", type);
        strcpy((char *)(target + 1), args);
        at += entry_bytes;
        count++;
    }
    dmbuf.io.target_count = count;
    return count ? 0 : 1;
}

static int dm_load_and_resume(const char *name, const char *table)
{
    dm_begin(name, 0);
    if (dm_pack_table(table) != 0)
        return 1;
    if (dm_call(DM_TABLE_LOAD, "DM_TABLE_LOAD") != 0)
        return 1;
    /* Swapping tables needs the live one suspended; its filesystem is not frozen
     * so that a fault can be put under a mounted filesystem in the middle of a run. */
    dm_begin(name, DM_SUSPEND_FLAG | DM_SKIP_LOCKFS_FLAG);
    if (dm_call(DM_DEV_SUSPEND, "DM_DEV_SUSPEND (suspend)") != 0)
        return 1;
    dm_begin(name, 0);
    return dm_call(DM_DEV_SUSPEND, "DM_DEV_SUSPEND (resume)");
}

/* Prints the targets that DM_TABLE_STATUS returned, one line each. */
static void dm_print_targets(void)
{
    size_t at = dmbuf.io.data_start;
    for (uint32_t i = 0; i < dmbuf.io.target_count; i++) {
        struct dm_target_spec *target = (struct dm_target_spec *)(dmbuf.bytes + at);
        printf("%llu %llu %s %s\n", (unsigned long long)target->sector_start,
               (unsigned long long)target->length, target->target_type, (char *)(target + 1));
        at = dmbuf.io.data_start + target->next;
    }
}

static int cmd_dm(int argc, char **argv)
{
    if (argc < 4)
        return 2;
    const char *verb = argv[2], *name = argv[3];
    char node[128];
    snprintf(node, sizeof node, "/dev/mapper/%s", name);
    if (strcmp(verb, "create") == 0 && argc == 5) {
        dm_begin(name, 0);
        if (dm_call(DM_DEV_CREATE, "DM_DEV_CREATE") != 0)
            return 1;
        dev_t dev = (dev_t)dmbuf.io.dev;
        if (dm_load_and_resume(name, argv[4]) != 0)
            return 1;
        (void)unlink(node);
        if (mknod(node, S_IFBLK | 0600, dev) != 0)
            return fail("mknod");
        printf("dev=%u:%u\n", major(dev), minor(dev));
        return 0;
    }
    if (strcmp(verb, "reload") == 0 && argc == 5)
        return dm_load_and_resume(name, argv[4]);
    if (strcmp(verb, "remove") == 0 && argc == 4) {
        dm_begin(name, 0);
        if (dm_call(DM_DEV_REMOVE, "DM_DEV_REMOVE") != 0)
            return 1;
        (void)unlink(node);
        return 0;
    }
    if (strcmp(verb, "message") == 0 && argc == 5) {
        dm_begin(name, 0);
        struct dm_target_msg *msg = (struct dm_target_msg *)(dmbuf.bytes + sizeof(struct dm_ioctl));
        msg->sector = 0;
        snprintf(msg->message, DM_BUFFER - sizeof(struct dm_ioctl) - sizeof *msg, "%s", argv[4]);
        return dm_call(DM_TARGET_MSG, "DM_TARGET_MSG");
    }
    if ((strcmp(verb, "status") == 0 || strcmp(verb, "table") == 0) && argc == 4) {
        dm_begin(name, strcmp(verb, "table") == 0 ? DM_STATUS_TABLE_FLAG : 0);
        if (dm_call(DM_TABLE_STATUS, "DM_TABLE_STATUS") != 0)
            return 1;
        dm_print_targets();
        return 0;
    }
    return 2;
}

/* ---- costs: every call of a command, its memory, its timing */

static const struct { long nr; const char *name; } syscall_names[] = {
#include "costs/syscall-names.h"
};

static void syscall_name(long nr, char *out, size_t size)
{
    for (size_t i = 0; i < sizeof syscall_names / sizeof syscall_names[0]; i++)
        if (syscall_names[i].nr == nr) {
            snprintf(out, size, "%s", syscall_names[i].name);
            return;
        }
    snprintf(out, size, "nr_%ld", nr);
}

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

static double now_seconds(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* Starts PROG stopped under ptrace (before its exec) and sets the tracer's
 * options; the caller is made a subreaper first, so that a detached descendant
 * comes back to it and its rusage can be collected. */
static pid_t start_traced(char **argv, long options)
{
    if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
        return fail("PR_SET_CHILD_SUBREAPER"), -1;
    pid_t child = fork();
    if (child < 0)
        return fail("fork"), -1;
    if (child == 0) {
        if (ptrace(PTRACE_TRACEME, 0, NULL, NULL) != 0)
            _exit(fail("PTRACE_TRACEME"));
        raise(SIGSTOP);
        execv(argv[0], argv);
        _exit(fail("execv"));
    }
    int st;
    if (waitpid(child, &st, 0) != child || !WIFSTOPPED(st) ||
        ptrace(PTRACE_SETOPTIONS, child, NULL, (void *)options) != 0) {
        kill(child, SIGKILL);
        return fail("ptrace setup"), -1;
    }
    return child;
}

/* labhelper calls LOG PROG [ARG...]: PROG and every descendant under ptrace until
 * the last has ended; LOG gets "proc PID PARENT", "call PID NAME" at each call's
 * entry (NAME "ioctl:0xREQUEST" for an ioctl), "hwm PID KIB" at the entry of
 * exit_group (VmHWM, or the resident set then when that is more), "end PID STATUS MAXRSS_KIB" (wait4's rusage) for those that come
 * back to it. PROG's own exec is not logged. Exits with PROG's status. */
static int cmd_calls(int argc, char **argv)
{
    if (argc < 4)
        return 2;
    FILE *log = fopen(argv[2], "we");
    if (!log)
        return fail("open log");
    long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                   PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
    pid_t child = start_traced(&argv[3], options);
    if (child < 0)
        return 1;
    enum { MAX = 64 };
    struct { pid_t pid; int execed; } procs[MAX] = {{child, 0}};
    fprintf(log, "proc %ld 0\n", (long)child);
    int status = 125, st;
    struct rusage ru;
    ptrace(PTRACE_SYSCALL, child, NULL, NULL);
    for (;;) {
        pid_t pid = wait4(-1, &st, __WALL, &ru);
        if (pid < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        int i;
        for (i = 0; i < MAX && procs[i].pid != pid; i++)
            ;
        if (WIFEXITED(st) || WIFSIGNALED(st)) {
            int code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            fprintf(log, "end %ld %d %ld\n", (long)pid, code, ru.ru_maxrss);
            if (pid == child)
                status = code;
            if (i < MAX)
                procs[i].pid = 0;
            continue;
        }
        if (!WIFSTOPPED(st))
            continue;
        int sig = WSTOPSIG(st), event = st >> 16, inject = 0;
        if (i == MAX) {   /* a new descendant, before or after its parent's event */
            for (i = 0; i < MAX && procs[i].pid != 0; i++)
                ;
            if (i < MAX) {
                procs[i].pid = pid;
                procs[i].execed = 1;
            }
            if (sig != SIGSTOP)
                inject = sig;
        } else if (sig == (SIGTRAP | 0x80)) {
            struct __ptrace_syscall_info info;
            memset(&info, 0, sizeof info);
            if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, (void *)sizeof info, &info) > 0 &&
                info.op == PTRACE_SYSCALL_INFO_ENTRY) {
                long nr = (long)info.entry.nr;
                char name[40];
                if (nr == SYS_ioctl)
                    snprintf(name, sizeof name, "ioctl:0x%llx",
                             (unsigned long long)info.entry.args[1]);
                else
                    syscall_name(nr, name, sizeof name);
                if (procs[i].execed)
                    fprintf(log, "call %ld %s\n", (long)pid, name);
                if (nr == SYS_exit_group) {
                    /* The kernel folds a task's resident-page counts into VmHWM only
                     * every so many faults; the page tables' own count (smaps_rollup)
                     * is exact, though it is the present and not the peak. */
                    long hwm = proc_kib(pid, "status", "VmHWM");
                    long rss = proc_kib(pid, "smaps_rollup", "Rss");
                    fprintf(log, "hwm %ld %ld\n", (long)pid, hwm > rss ? hwm : rss);
                }
            }
        } else if (sig == SIGTRAP && event == PTRACE_EVENT_EXEC) {
            procs[i].execed = 1;
        } else if (sig == SIGTRAP && event != 0) {
            unsigned long new_pid;
            if ((event == PTRACE_EVENT_FORK || event == PTRACE_EVENT_VFORK ||
                 event == PTRACE_EVENT_CLONE) &&
                ptrace(PTRACE_GETEVENTMSG, pid, NULL, &new_pid) == 0)
                fprintf(log, "proc %lu %ld\n", new_pid, (long)pid);
        } else if (sig != SIGSTOP) {
            inject = sig;
        }
        ptrace(PTRACE_SYSCALL, pid, NULL, (void *)(long)inject);
    }
    fclose(log);
    return status;
}

/* labhelper clock PROG [ARG...]: runs PROG and waits for it and for every
 * process it forked (they come back to this subreaper); prints CLOCK_MONOTONIC
 * seconds "begin=" before the exec, "fork=" at PROG's first fork (0 without
 * one), "exit=" when PROG ended and "end=" when the last descendant ended. Only
 * PROG's forks are watched (ptrace fork events, no call stops); the forked
 * processes run untraced. Exits with PROG's status. */
static int cmd_clock(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    double begin = now_seconds(), fork_at = 0, exit_at = 0;
    pid_t child = start_traced(&argv[2], PTRACE_O_TRACEFORK | PTRACE_O_EXITKILL);
    if (child < 0)
        return 1;
    int status = 125, st;
    ptrace(PTRACE_CONT, child, NULL, NULL);
    for (;;) {
        pid_t pid = waitpid(-1, &st, __WALL);
        if (pid < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (WIFEXITED(st) || WIFSIGNALED(st)) {
            if (pid == child) {
                exit_at = now_seconds();
                status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            continue;
        }
        if (!WIFSTOPPED(st))
            continue;
        int sig = WSTOPSIG(st), event = st >> 16;
        if (pid != child) {
            /* a forked process's first stop: let it go on untraced */
            ptrace(PTRACE_DETACH, pid, NULL, (void *)(long)(sig == SIGSTOP ? 0 : sig));
            continue;
        }
        if (sig == SIGTRAP && event == PTRACE_EVENT_FORK) {
            if (fork_at == 0)
                fork_at = now_seconds();
            sig = 0;
        }
        ptrace(PTRACE_CONT, pid, NULL, (void *)(long)(sig == SIGTRAP ? 0 : sig));
    }
    printf("begin=%.6f fork=%.6f exit=%.6f end=%.6f\n", begin, fork_at, exit_at, now_seconds());
    return status;
}

/* labhelper now: CLOCK_MONOTONIC in seconds, the clock of clock and writer */
static int cmd_now(void)
{
    printf("%.6f\n", now_seconds());
    return 0;
}

/* labhelper writer FILE OUT: appends 4 KiB with fsync to FILE in a loop until
 * SIGTERM or SIGINT, then writes to OUT one line "BEGIN END" (CLOCK_MONOTONIC
 * seconds) per completed write, the write's call and the fsync's return. Prints
 * "writing" once the first write is done, so that a caller can wait for it. */
static volatile sig_atomic_t writer_stop;
static void writer_signal(int sig) { (void)sig; writer_stop = 1; }

static int cmd_writer(int argc, char **argv)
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

/* The tool's kernel work done by hand, for the price of what the tool adds.
 *   labhelper bare-shrink MOUNT DEV TARGET
 *     flush, the resize request, flush, one 8 KiB direct read of DEV
 *   labhelper bare-worker MOUNT DEV DISK TARGET TAIL_OFFSET HEAD_IMAGE TAIL_IMAGE
 *     loads both images, forks; the child: flush, the resize request, one 8 KiB
 *     direct read of DEV, flush, the tail image written at TAIL_OFFSET and fsync'd,
 *     the head image written at 0 and fsync'd */
static int load_file(const char *path, char **bytes, size_t *length)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0)
        return fail(path);
    *length = (size_t)st.st_size;
    *bytes = malloc(*length);
    if (!*bytes || read(fd, *bytes, *length) != (ssize_t)*length)
        return fail(path);
    close(fd);
    return 0;
}

static int bare_resize(int mount_fd, int dev_fd, uint64_t target, int flush_after)
{
    static char sb[8192] __attribute__((aligned(4096)));
    if (syncfs(mount_fd) != 0)
        return fail("syncfs");
    if (ioctl(mount_fd, 0x4008F510UL, &target) != 0)
        return fail("resize");
    if (flush_after && syncfs(mount_fd) != 0)
        return fail("syncfs");
    if (pread(dev_fd, sb, sizeof sb, 0) != (ssize_t)sizeof sb)
        return fail("direct read");
    return 0;
}

/* labhelper resize MOUNT COUNT: one resize request, its answer as "errno=N" */
static int cmd_resize(int argc, char **argv)
{
    if (argc != 4)
        return fail("usage: labhelper resize MOUNT COUNT");
    uint64_t count = strtoull(argv[3], NULL, 10);
    int fd = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return fail(argv[2]);
    int rc = ioctl(fd, 0x4008F510UL, &count);
    printf("errno=%d\n", rc == 0 ? 0 : errno);
    return rc == 0 ? 0 : 1;
}

static int cmd_bare(int argc, char **argv)
{
    int worker = strcmp(argv[1], "bare-worker") == 0;
    if (argc != (worker ? 9 : 5))
        return 2;
    int mount_fd = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int dev_fd = open(argv[3], O_RDONLY | O_DIRECT | O_CLOEXEC);
    if (mount_fd < 0 || dev_fd < 0)
        return fail("open");
    if (!worker)
        return bare_resize(mount_fd, dev_fd, strtoull(argv[4], NULL, 10), 1);
    int disk_fd = open(argv[4], O_RDWR | O_CLOEXEC);
    if (disk_fd < 0)
        return fail("open disk");
    uint64_t target = strtoull(argv[5], NULL, 10);
    off_t tail_offset = (off_t)strtoull(argv[6], NULL, 10);
    char *head, *tail;
    size_t head_length, tail_length;
    if (load_file(argv[7], &head, &head_length) != 0 || load_file(argv[8], &tail, &tail_length) != 0)
        return 1;
    pid_t pid = fork();
    if (pid < 0)
        return fail("fork");
    if (pid > 0)
        return 0;
    if (bare_resize(mount_fd, dev_fd, target, 0) != 0 || syncfs(mount_fd) != 0)
        _exit(1);
    if (pwrite(disk_fd, tail, tail_length, tail_offset) != (ssize_t)tail_length ||
        fsync(disk_fd) != 0 || pwrite(disk_fd, head, head_length, 0) != (ssize_t)head_length ||
        fsync(disk_fd) != 0)
        _exit(fail("region write"));
    _exit(0);
}

int main(int argc, char **argv)
{
    if (argc >= 2 && strcmp(argv[1], "asuser") == 0)
        return cmd_asuser(argc, argv);
    if (argc >= 2 && strcmp(argv[1], "holdlock") == 0)
        return cmd_holdlock(argc, argv);
    if (argc >= 2 && strcmp(argv[1], "odirect") == 0)
        return cmd_odirect(argc, argv);
    if (argc >= 2 && strcmp(argv[1], "extents") == 0)
        return cmd_extents(argc, argv);
    if (argc >= 2 && strcmp(argv[1], "trace") == 0)
        return cmd_trace(argc, argv);
    if (argc >= 2 && strcmp(argv[1], "dm") == 0)
        return cmd_dm(argc, argv);
    if (argc >= 2 && strcmp(argv[1], "calls") == 0)
        return cmd_calls(argc, argv);
    if (argc >= 2 && strcmp(argv[1], "clock") == 0)
        return cmd_clock(argc, argv);
    if (argc == 2 && strcmp(argv[1], "now") == 0)
        return cmd_now();
    if (argc >= 2 && strcmp(argv[1], "writer") == 0)
        return cmd_writer(argc, argv);
    if (argc >= 2 && (strcmp(argv[1], "bare-shrink") == 0 || strcmp(argv[1], "bare-worker") == 0))
        return cmd_bare(argc, argv);
    if (argc >= 2 && (strcmp(argv[1], "freeze") == 0 || strcmp(argv[1], "thaw") == 0))
        return cmd_freeze(argc, argv);
    if (argc >= 2 && strcmp(argv[1], "resize") == 0)
        return cmd_resize(argc, argv);
    if (argc >= 2 && strcmp(argv[1], "thawloop") == 0)
        return cmd_thawloop(argc, argv);
    if (argc >= 2 && strcmp(argv[1], "badhandle") == 0)
        return cmd_badhandle(argc, argv);
    fprintf(stderr, "usage: labhelper asuser UID GID PROG [ARG...] | holdlock PATH | odirect PATH | extents FILE [list]\n"
                    "       | trace HISTORY HOOK PROG [ARG...]\n"
                    "       | dm create|reload NAME TABLE | dm remove|status|table NAME | dm message NAME MSG\n"
                    "       | calls LOG PROG [ARG...] | clock PROG [ARG...] | now | writer FILE OUT\n"
                    "       | bare-shrink MOUNT DEV TARGET\n"
                    "       | bare-worker MOUNT DEV DISK TARGET TAIL_OFFSET HEAD_IMAGE TAIL_IMAGE\n"
                    "       | freeze|thaw MOUNT | thawloop MOUNT STOPFILE | badhandle MOUNT\n");
    return 2;
}
