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
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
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
    fprintf(stderr, "usage: labhelper asuser UID GID PROG [ARG...] | holdlock PATH | odirect PATH | extents FILE [list]\n");
    return 2;
}
