/* labhelper dm, device-mapper without dmsetup:
 *   dm create NAME TABLE    create NAME, load TABLE ("START LENGTH TARGET ARGS",
 *   dm reload NAME TABLE      several separated by ";"), resume it and make
 *   dm remove NAME            /dev/mapper/NAME; reload swaps the table of a live
 *   dm message NAME MESSAGE   device (suspended without freezing its filesystem);
 *   dm status NAME            message sends a target message (sector 0); status
 *   dm table NAME             and table print one line per target
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/dm-ioctl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "labhelper.h"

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

int cmd_dm(int argc, char **argv)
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
