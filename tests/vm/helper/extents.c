/* labhelper extents FILE [list]: print "extents=N first=B end=B": count of mapped
 * extents, lowest physical byte, highest physical end byte (FIEMAP); with "list",
 * one "physical length" line each */
#define _GNU_SOURCE
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "labhelper.h"

/* Flushes the file, then walks its extent map in batches, folding physical ranges into a count, a
   minimum and a maximum. Listed extents are printed during the walk, so the summary line follows
   them. */
int cmd_extents(int argc, char **argv)
{
    if (argc != 3 && !(argc == 4 && strcmp(argv[3], "list") == 0))
        return 2;
    int list = argc == 4;
    int fd = open(argv[2], O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail("open");
    /* Data still waiting for delayed allocation has no physical address, so it must be written out
       before the map is read. */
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
        /* An empty file, or only a hole after the last position, maps nothing and ends the walk
           without a last flag. */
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
            /* The next request resumes here: an extent at logical 8192 with length 4096 moves the
               start to 12288. */
            logical = e->fe_logical + e->fe_length;
            if (e->fe_flags & FIEMAP_EXTENT_LAST)
                last = 1;
        }
        if (last)
            break;
    }
    /* Without extents the minimum is still UINT64_MAX, so it is printed as 0. */
    if (count == 0)
        first = 0;
    printf("extents=%llu first=%llu end=%llu\n", (unsigned long long)count,
           (unsigned long long)first, (unsigned long long)end);
    return 0;
}
