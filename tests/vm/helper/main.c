/* Small static helper for the VM lab's guest scripts, for what busybox lacks; a
 * file per command, each describing its own:
 *   asuser.c     asuser UID GID PROG [ARG...]   PROG without privileges
 *   holdlock.c   holdlock PATH                  a flock held until killed
 *   odirect.c    odirect PATH                   whether O_DIRECT opens PATH
 *   extents.c    extents FILE [list]            FILE's extents (FIEMAP)
 *   trace.c      trace HISTORY HOOK PROG [ARG...]
 *                                               the worker's status writes and calls,
 *                                               held at chosen calls
 *   dm.c         dm create|reload|remove|message|status|table ...
 *                                               device-mapper without dmsetup
 *   calls.c      calls LOG PROG [ARG...]        every system call, peak memory
 *   clock.c      clock PROG [ARG...]            when PROG began, forked and ended
 *   now.c        now                            CLOCK_MONOTONIC
 *   writer.c     writer FILE OUT                timed 4 KiB appends with fsync
 *   resize.c     resize MOUNT COUNT, bare-shrink, bare-worker
 *                                               the resize request alone, and the
 *                                               tool's kernel work by hand
 *   freeze.c     freeze MOUNT, thaw MOUNT       FIFREEZE / FITHAW
 *   thawloop.c   thawloop MOUNT STOPFILE        FITHAW over and over
 *   badhandle.c  badhandle MOUNT                open_by_handle_at past the last inode
 *   f2fsmeta.c   metadump DEV, sitjournal FILE  an F2FS filesystem's metadata, and
 *                                               the SIT journal of its checkpoint
 *   copy.c       copy SRC DST                   one block device made the other's copy
 *   unnamed.c    unnamed PROG [ARG...]          PROG on a kernel whose version text
 *                                               names no release
 * trace, calls, clock and unnamed follow PROG with the one ptrace loop of tracer.c.
 */
#include <stdio.h>
#include <string.h>

#include "labhelper.h"

static const struct command {
    const char *name;
    int (*run)(int argc, char **argv);
} commands[] = {
    {"asuser", cmd_asuser},
    {"holdlock", cmd_holdlock},
    {"odirect", cmd_odirect},
    {"extents", cmd_extents},
    {"trace", cmd_trace},
    {"dm", cmd_dm},
    {"calls", cmd_calls},
    {"clock", cmd_clock},
    {"now", cmd_now},
    {"writer", cmd_writer},
    {"bare-shrink", cmd_bare},
    {"bare-worker", cmd_bare},
    {"freeze", cmd_freeze},
    {"thaw", cmd_freeze},
    {"resize", cmd_resize},
    {"thawloop", cmd_thawloop},
    {"badhandle", cmd_badhandle},
    {"metadump", cmd_metadump},
    {"sitjournal", cmd_sitjournal},
    {"copy", cmd_copy},
    {"unnamed", cmd_unnamed},
};

int usage(void)
{
    fputs("usage: labhelper asuser UID GID PROG [ARG...] | holdlock PATH | odirect PATH | extents FILE [list]\n"
          "       | trace HISTORY HOOK PROG [ARG...]\n"
          "       | dm create|reload NAME TABLE | dm remove|status|table NAME | dm message NAME MSG\n"
          "       | calls LOG PROG [ARG...] | clock PROG [ARG...] | now | writer FILE OUT\n"
          "       | bare-shrink MOUNT DEV TARGET\n"
          "       | bare-worker MOUNT DEV DISK TARGET TAIL_OFFSET HEAD_IMAGE TAIL_IMAGE\n"
          "       | freeze|thaw MOUNT | thawloop MOUNT STOPFILE | badhandle MOUNT\n"
          "       | metadump DEV | sitjournal FILE | copy SRC DST | unnamed PROG [ARG...]\n",
          stderr);
    return 2;
}

int main(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    for (size_t i = 0; i < sizeof commands / sizeof commands[0]; i++)
        if (strcmp(argv[1], commands[i].name) == 0)
            return commands[i].run(argc, argv);
    return usage();
}
