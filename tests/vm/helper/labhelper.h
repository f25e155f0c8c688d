/* What the commands of labhelper share: their entry points, for the dispatch in
 * main.c, and the few helpers that more than one of them needs. */
#ifndef LABHELPER_H
#define LABHELPER_H

#include <stddef.h>

/* The freeze requests of <linux/fs.h>, _IOWR('X', 119, int) and _IOWR('X', 120, int). */
#define LAB_FIFREEZE 0xC0045877u
#define LAB_FITHAW 0xC0045878u

/* "labhelper: WHAT: strerror(errno)" on stderr; returns 1, the exit status of a failure. */
int fail(const char *what);
/* CLOCK_MONOTONIC in seconds: the clock of clock, writer and now. */
double now_seconds(void);
/* The name of system call NR on the architecture built for, or "nr_NR". */
void syscall_name(long nr, char *out, size_t size);
/* The usage text on stderr; returns 2. */
int usage(void);

/* Every command gets the whole argument vector (its own name is argv[1]) and
 * returns labhelper's exit status; 2 without the operands it needs. */
int cmd_asuser(int argc, char **argv);
int cmd_badhandle(int argc, char **argv);
int cmd_bare(int argc, char **argv);
int cmd_calls(int argc, char **argv);
int cmd_clock(int argc, char **argv);
int cmd_dm(int argc, char **argv);
int cmd_extents(int argc, char **argv);
int cmd_freeze(int argc, char **argv);
int cmd_holdlock(int argc, char **argv);
int cmd_metadump(int argc, char **argv);
int cmd_now(int argc, char **argv);
int cmd_odirect(int argc, char **argv);
int cmd_resize(int argc, char **argv);
int cmd_sitjournal(int argc, char **argv);
int cmd_copy(int argc, char **argv);
int cmd_unnamed(int argc, char **argv);
int cmd_thawloop(int argc, char **argv);
int cmd_trace(int argc, char **argv);
int cmd_writer(int argc, char **argv);

#endif
