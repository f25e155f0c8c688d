/* labhelper copy SRC DST: DST made byte for byte SRC, two block devices of one size,
 * both read with O_DIRECT (past the page cache); a chunk is written only where DST
 * differs, so a copy onto a disk that holds an earlier copy writes little. Prints
 * "bytes=N written=M"; 1 with the reason on stderr when anything fails. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "labhelper.h"

#define CHUNK (1024 * 1024)

static int full_pread(int fd, char *buf, size_t n, off_t at)
{
    for (size_t done = 0; done < n;) {
        ssize_t r = pread(fd, buf + done, n - done, at + (off_t)done);
        if (r <= 0)
            return -1;
        done += (size_t)r;
    }
    return 0;
}

int cmd_copy(int argc, char **argv)
{
    if (argc != 4)
        return usage();
    int src = open(argv[2], O_RDONLY | O_DIRECT | O_CLOEXEC);
    int dst = open(argv[3], O_RDWR | O_DIRECT | O_CLOEXEC);
    uint64_t n = 0, m = 0, written = 0;
    if (src < 0 || dst < 0 || ioctl(src, BLKGETSIZE64, &n) != 0 || ioctl(dst, BLKGETSIZE64, &m) != 0) {
        fprintf(stderr, "copy: %s\n", strerror(errno));
        return 1;
    }
    if (n != m || n % 4096) {
        fprintf(stderr, "copy: %s has %llu bytes, %s %llu\n", argv[2], (unsigned long long)n, argv[3],
                (unsigned long long)m);
        return 1;
    }
    char *a, *b;
    if (posix_memalign((void **)&a, 4096, CHUNK) || posix_memalign((void **)&b, 4096, CHUNK))
        return 1;
    for (uint64_t at = 0; at < n; at += CHUNK) {
        size_t len = n - at < CHUNK ? (size_t)(n - at) : CHUNK;
        if (full_pread(src, a, len, (off_t)at) || full_pread(dst, b, len, (off_t)at)) {
            fprintf(stderr, "copy: read at %llu: %s\n", (unsigned long long)at, strerror(errno));
            return 1;
        }
        if (memcmp(a, b, len) == 0)
            continue;
        if (pwrite(dst, a, len, (off_t)at) != (ssize_t)len) {
            fprintf(stderr, "copy: write at %llu: %s\n", (unsigned long long)at, strerror(errno));
            return 1;
        }
        written += len;
    }
    if (fsync(dst) != 0) {
        fprintf(stderr, "copy: fsync %s: %s\n", argv[3], strerror(errno));
        return 1;
    }
    printf("bytes=%llu written=%llu\n", (unsigned long long)n, (unsigned long long)written);
    return 0;
}
