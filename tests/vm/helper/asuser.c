/* labhelper asuser UID GID PROG [ARG...]: drop to UID/GID (no groups), exec PROG */
#define _GNU_SOURCE
#include <grp.h>
#include <stdlib.h>
#include <unistd.h>

#include "labhelper.h"

int cmd_asuser(int argc, char **argv)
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
