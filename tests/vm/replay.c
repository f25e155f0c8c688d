/* Reads a log recorded by the kernel's device-mapper log-writes target
 * (dm-log-writes) and rebuilds the logged device as it stood after any number of
 * logged entries, to model a power cut there.
 *
 *   replay info LOG        magic=ok, version, nr_entries, sectorsize, then used_bytes
 *                          (end of the last entry in the log), end_mark=yes|no (the
 *                          last entry is the kernel's closing mark) and totals
 *   replay list LOG        per entry: "INDEX sector=S nr_sectors=N flags=F[ mark=TEXT]
 *                          data_len=D data_bytes=B"; F: FLUSH,FUA,DISCARD,MARK,METADATA
 *                          joined by commas, or "none"; D the header's data_len (a
 *                          mark's text length); B the bytes apply writes, at device
 *                          byte S * sectorsize
 *   replay points LOG [EVERY]
 *                          "COUNT REASON..." per candidate cut point, by COUNT: empty
 *                          (0), end (nr_entries), flush / fua (after such an entry),
 *                          every (after each EVERY-th data write since the last flush
 *                          or FUA point; default 64, 0 for none), mark:TEXT (after the
 *                          mark), sb-before:C / sb-after:C (around a data write into
 *                          the first 8 KiB; C the superblock copies it overlaps, 1024
 *                          and/or 5120, "-partial" when not whole, or "none")
 *   replay apply LOG COUNT TARGET OFFSET [PART]
 *                          write the data of the first COUNT entries, in log order,
 *                          into TARGET, the device's byte 0 at TARGET's byte OFFSET,
 *                          and with PART the first PART bytes (whole blocks) of the
 *                          next entry too: a large write that was cut short, partly
 *                          on the medium; prints "applied=N bytes=B": N entries whose
 *                          data was written (a part counts), B the bytes
 * Mark text in list and points: bytes other than printable ASCII, space and backslash
 * as \xHH, so that it stays one word.
 *
 * Entry INDEX counts from 0 (the entry right after the super block); state COUNT
 * is the device after entries 0..COUNT-1, so entry i lies between states i and i+1.
 *
 * Log layout (little-endian; "block" = the super block's sectorsize, the logical
 * block size of the logged device):
 *   byte 0, one block: magic u64, version u64, nr_entries u64, sectorsize u32.
 *   from byte sectorsize, nr_entries entries, each a header block
 *     sector u64, nr_sectors u64 (both in blocks of the logged device), flags u64,
 *     data_len u64, then for a MARK its text (data_len bytes, no NUL counted),
 *   followed, unless it is a DISCARD, by nr_sectors blocks: the data written.
 * The kernel rewrites the super block only after an entry flagged FUA or MARK, and
 * removing the target logs a last MARK "dm-log-writes-end", so nr_entries covers the
 * whole log only when the target was removed cleanly (end_mark=yes); entries past
 * nr_entries are never read. The whole log is checked before anything is printed
 * or written.
 *
 * Exit status: 0 done, 1 a bad log, COUNT or TARGET (message on stderr), 2 usage.
 */
#define _FILE_OFFSET_BITS 64
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Values of drivers/md/dm-log-writes.c. */
#define LOG_MAGIC 0x6a736677736872ULL
#define LOG_VERSION 1
#define F_FLUSH (1ULL << 0)
#define F_FUA (1ULL << 1)
#define F_DISCARD (1ULL << 2)
#define F_MARK (1ULL << 3)
#define F_METADATA (1ULL << 4)
#define F_KNOWN (F_FLUSH | F_FUA | F_DISCARD | F_MARK | F_METADATA)
#define HEADER_BYTES 32 /* four u64 fields; a mark's text follows them */
#define END_MARK "dm-log-writes-end"

/* The F2FS superblock copies: bytes 1024..4095 of blocks 0 and 1 of the device. */
#define SB_AREA 8192
static const uint64_t sb_copy[2] = {1024, 5120};
#define SB_COPY_END(c) ((c) + 3072)

struct entry {
    uint64_t sector, nr_sectors, flags, data_len;
    uint64_t data_off; /* where the entry's data starts in the log */
    uint64_t length;   /* bytes that apply writes: 0 for marks, discards and flushes */
    char *mark;
};

struct log {
    const char *path;
    int fd;
    uint64_t size, nr, used;
    uint32_t ss;
    struct entry *e;
};

static const char *prog = "replay";

static void usage(void)
{
    fprintf(stderr,
            "usage: %s info LOG\n"
            "       %s list LOG\n"
            "       %s points LOG [EVERY]\n"
            "       %s apply LOG COUNT TARGET OFFSET [PART]\n"
            "LOG is a dm-log-writes log device or image. apply writes the data of the\n"
            "first COUNT entries to the existing file or device TARGET, the device's\n"
            "byte 0 at TARGET's byte OFFSET, without truncating it. DISCARD entries are\n"
            "not applied: the discarded range keeps its old bytes, though after a real\n"
            "discard its content is undefined.\n",
            prog, prog, prog, prog);
    exit(2);
}

static void die(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "%s: ", prog);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
    exit(1);
}

static uint64_t le(const unsigned char *p, int n)
{
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}

/* Digits only: a sign or a suffix in a count or an offset is a slip, not a value. */
static int parse_u64(const char *s, uint64_t *out)
{
    uint64_t v = 0;
    if (!*s)
        return -1;
    for (; *s; s++) {
        if (*s < '0' || *s > '9' || v > (UINT64_MAX - (uint64_t)(*s - '0')) / 10)
            return -1;
        v = v * 10 + (uint64_t)(*s - '0');
    }
    *out = v;
    return 0;
}

static void read_at(struct log *lg, void *buf, size_t len, uint64_t off)
{
    size_t done = 0;
    while (done < len) {
        ssize_t r = pread(lg->fd, (char *)buf + done, len - done, (off_t)(off + done));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            die("%s: read at byte %" PRIu64 ": %s", lg->path, off + done, strerror(errno));
        if (r == 0)
            die("%s: unexpected end of the log at byte %" PRIu64, lg->path, off + done);
        done += (size_t)r;
    }
}

static void open_log(struct log *lg, const char *path)
{
    unsigned char sb[28];
    struct stat st;

    lg->path = path;
    lg->fd = open(path, O_RDONLY | O_CLOEXEC);
    if (lg->fd < 0)
        die("%s: %s", path, strerror(errno));
    if (fstat(lg->fd, &st) != 0)
        die("%s: %s", path, strerror(errno));
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode))
        die("%s: neither a regular file nor a block device", path);
    off_t end = lseek(lg->fd, 0, SEEK_END); /* st_size is 0 for a block device */
    if (end < 0)
        die("%s: %s", path, strerror(errno));
    lg->size = (uint64_t)end;
    if (lg->size < sizeof sb)
        die("%s: %" PRIu64 " bytes, too short for a super block", path, lg->size);
    read_at(lg, sb, sizeof sb, 0);
    if (le(sb, 8) != LOG_MAGIC)
        die("%s: bad magic 0x%" PRIx64 " (want 0x%llx)", path, le(sb, 8), LOG_MAGIC);
    if (le(sb + 8, 8) != LOG_VERSION)
        die("%s: unsupported version %" PRIu64 " (want %d)", path, le(sb + 8, 8), LOG_VERSION);
    lg->nr = le(sb + 16, 8);
    uint64_t ss = le(sb + 24, 4);
    /* The kernel shifts between 512-byte and device sectors, so a power of two. */
    if (ss < 512 || ss > 65536 || (ss & (ss - 1)))
        die("%s: bad sectorsize %" PRIu64, path, ss);
    lg->ss = (uint32_t)ss;
    if (lg->size < ss)
        die("%s: the super block runs past the end of the log (%" PRIu64 " bytes)", path,
            lg->size);
    /* Every entry takes at least its header block: bounds nr_entries before allocating. */
    if (lg->nr > (lg->size - ss) / ss)
        die("%s: nr_entries %" PRIu64 " cannot fit in the log's %" PRIu64 " bytes", path,
            lg->nr, lg->size);
    lg->e = calloc(lg->nr ? lg->nr : 1, sizeof *lg->e);
    unsigned char *hdr = malloc(ss);
    if (!lg->e || !hdr)
        die("out of memory");

    uint64_t pos = ss;
    for (uint64_t i = 0; i < lg->nr; i++) {
        struct entry *e = &lg->e[i];
        if (lg->size - pos < ss)
            die("%s: entry %" PRIu64 ": its header at byte %" PRIu64
                " runs past the end of the log (%" PRIu64 " bytes)",
                path, i, pos, lg->size);
        read_at(lg, hdr, ss, pos);
        e->sector = le(hdr, 8);
        e->nr_sectors = le(hdr + 8, 8);
        e->flags = le(hdr + 16, 8);
        e->data_len = le(hdr + 24, 8);
        if (e->flags & ~F_KNOWN)
            die("%s: entry %" PRIu64 ": unknown flags 0x%" PRIx64, path, i, e->flags & ~F_KNOWN);
        /* The kernel logs no bio without sectors unless it flushes, so such a header
         * is stale or blank space read because nr_entries is wrong. */
        if (!e->nr_sectors && !(e->flags & (F_FLUSH | F_MARK)))
            die("%s: entry %" PRIu64 " at byte %" PRIu64 ": neither data nor a flush or mark",
                path, i, pos);
        pos += ss;
        e->data_off = pos;
        uint64_t room = lg->size - pos;
        uint64_t stored = 0;
        if (!(e->flags & F_DISCARD)) {
            if (e->nr_sectors > room / ss)
                die("%s: entry %" PRIu64 ": %" PRIu64 " blocks of data at byte %" PRIu64
                    " run past the end of the log (%" PRIu64 " bytes)",
                    path, i, e->nr_sectors, pos, lg->size);
            stored = e->nr_sectors * ss;
        }
        if (e->flags & F_MARK) {
            if (e->data_len > ss - HEADER_BYTES)
                die("%s: entry %" PRIu64 ": mark text of %" PRIu64 " bytes overruns its block",
                    path, i, e->data_len);
            e->mark = malloc(e->data_len + 1);
            if (!e->mark)
                die("out of memory");
            memcpy(e->mark, hdr + HEADER_BYTES, e->data_len);
            e->mark[e->data_len] = 0;
        } else if (!(e->flags & F_DISCARD)) {
            /* data_len is 0 for a bio's write; the kernel's inline-data path (data_len
             * without MARK) stores data_len bytes padded to whole blocks instead. */
            e->length = stored;
            if (e->data_len) {
                if (e->data_len > stored || stored - e->data_len >= ss)
                    die("%s: entry %" PRIu64 ": data_len %" PRIu64 " disagrees with %" PRIu64
                        " blocks",
                        path, i, e->data_len, e->nr_sectors);
                e->length = e->data_len;
            }
            if (e->length && e->sector > (UINT64_MAX - e->length) / ss)
                die("%s: entry %" PRIu64 ": sector %" PRIu64 " out of range", path, i,
                    e->sector);
        }
        pos += stored;
    }
    lg->used = pos;
    free(hdr);
}

/* One word per field, whatever the mark holds. */
static char *escaped(const char *s)
{
    char *t = malloc(strlen(s) * 4 + 1), *p = t;
    if (!t)
        die("out of memory");
    for (; *s; s++) {
        unsigned char c = (unsigned char)*s;
        if (c > ' ' && c < 0x7f && c != '\\')
            *p++ = (char)c;
        else
            p += sprintf(p, "\\x%02x", c);
    }
    *p = 0;
    return t;
}

static int cmd_info(struct log *lg)
{
    uint64_t writes = 0, bytes = 0, discards = 0, marks = 0, flushes = 0, fuas = 0;
    for (uint64_t i = 0; i < lg->nr; i++) {
        const struct entry *e = &lg->e[i];
        writes += e->length > 0;
        bytes += e->length;
        discards += !!(e->flags & F_DISCARD);
        marks += !!(e->flags & F_MARK);
        flushes += !!(e->flags & F_FLUSH);
        fuas += !!(e->flags & F_FUA);
    }
    const struct entry *last = lg->nr ? &lg->e[lg->nr - 1] : NULL;
    int end = last && last->mark && strcmp(last->mark, END_MARK) == 0;
    printf("magic=ok\nversion=%d\nnr_entries=%" PRIu64 "\nsectorsize=%" PRIu32 "\n"
           "used_bytes=%" PRIu64 "\nend_mark=%s\nwrites=%" PRIu64 "\nwrite_bytes=%" PRIu64
           "\ndiscards=%" PRIu64 "\nmarks=%" PRIu64 "\nflushes=%" PRIu64 "\nfuas=%" PRIu64
           "\n",
           LOG_VERSION, lg->nr, lg->ss, lg->used, end ? "yes" : "no", writes, bytes,
           discards, marks, flushes, fuas);
    return 0;
}

static int cmd_list(struct log *lg)
{
    static const struct { uint64_t bit; const char *name; } names[] = {
        {F_FLUSH, "FLUSH"}, {F_FUA, "FUA"}, {F_DISCARD, "DISCARD"},
        {F_MARK, "MARK"}, {F_METADATA, "METADATA"},
    };
    for (uint64_t i = 0; i < lg->nr; i++) {
        const struct entry *e = &lg->e[i];
        printf("%" PRIu64 " sector=%" PRIu64 " nr_sectors=%" PRIu64 " flags=", i, e->sector,
               e->nr_sectors);
        const char *sep = "";
        for (size_t k = 0; k < sizeof names / sizeof names[0]; k++)
            if (e->flags & names[k].bit) {
                printf("%s%s", sep, names[k].name);
                sep = ",";
            }
        if (!*sep)
            fputs("none", stdout);
        if (e->mark) {
            char *t = escaped(e->mark);
            printf(" mark=%s", t);
            free(t);
        }
        printf(" data_len=%" PRIu64 " data_bytes=%" PRIu64 "\n", e->data_len, e->length);
    }
    return 0;
}

struct reason {
    uint64_t count;
    size_t seq;
    char *text;
};

struct reasons {
    struct reason *r;
    size_t n, cap;
};

static void add(struct reasons *rs, uint64_t count, const char *fmt, ...)
{
    va_list ap;
    if (rs->n == rs->cap) {
        rs->cap = rs->cap ? rs->cap * 2 : 64;
        rs->r = realloc(rs->r, rs->cap * sizeof *rs->r);
        if (!rs->r)
            die("out of memory");
    }
    va_start(ap, fmt);
    int len = vsnprintf(NULL, 0, fmt, ap);
    va_end(ap);
    char *t = malloc((size_t)len + 1);
    if (!t)
        die("out of memory");
    va_start(ap, fmt);
    vsnprintf(t, (size_t)len + 1, fmt, ap);
    va_end(ap);
    rs->r[rs->n] = (struct reason){count, rs->n, t};
    rs->n++;
}

static int by_count(const void *a, const void *b)
{
    const struct reason *x = a, *y = b;
    if (x->count != y->count)
        return x->count < y->count ? -1 : 1;
    return x->seq < y->seq ? -1 : x->seq > y->seq;
}

/* Which superblock copies [start, start+len) overlaps; "none" when it only touches
 * the bytes around them. */
static void sb_copies(char *out, size_t size, uint64_t start, uint64_t len)
{
    size_t n = 0;
    out[0] = 0;
    for (int c = 0; c < 2; c++) {
        uint64_t a = sb_copy[c], b = SB_COPY_END(sb_copy[c]);
        if (start >= b || start + len <= a)
            continue;
        n += (size_t)snprintf(out + n, size - n, "%s%" PRIu64 "%s", n ? "," : "", a,
                              start <= a && start + len >= b ? "" : "-partial");
    }
    if (!n)
        snprintf(out, size, "none");
}

static int cmd_points(struct log *lg, uint64_t every)
{
    struct reasons rs = {0};
    uint64_t since = 0; /* writes since the last flush or FUA point */

    add(&rs, 0, "empty");
    for (uint64_t i = 0; i < lg->nr; i++) {
        const struct entry *e = &lg->e[i];
        char sb[64] = "";
        if (e->length && e->sector * lg->ss < SB_AREA) {
            sb_copies(sb, sizeof sb, e->sector * lg->ss, e->length);
            add(&rs, i, "sb-before:%s", sb);
        }
        if (e->flags & F_FLUSH)
            add(&rs, i + 1, "flush");
        if (e->flags & F_FUA)
            add(&rs, i + 1, "fua");
        if (e->flags & (F_FLUSH | F_FUA))
            since = 0;
        else if (e->length && every && ++since == every) {
            add(&rs, i + 1, "every");
            since = 0;
        }
        if (e->mark) {
            char *t = escaped(e->mark);
            add(&rs, i + 1, "mark:%s", t);
            free(t);
        }
        if (*sb)
            add(&rs, i + 1, "sb-after:%s", sb);
    }
    add(&rs, lg->nr, "end");

    qsort(rs.r, rs.n, sizeof *rs.r, by_count);
    for (size_t k = 0; k < rs.n; k++) {
        if (k == 0 || rs.r[k].count != rs.r[k - 1].count)
            printf("%s%" PRIu64, k ? "\n" : "", rs.r[k].count);
        printf(" %s", rs.r[k].text);
    }
    putchar('\n');
    return 0;
}

static int cmd_apply(struct log *lg, uint64_t count, const char *target, uint64_t offset,
                     uint64_t part)
{
    if (count > lg->nr)
        die("COUNT %" PRIu64 " is above the log's nr_entries %" PRIu64, count, lg->nr);
    if (part && (count == lg->nr || part % lg->ss != 0 || part > lg->e[count].length))
        die("PART %" PRIu64 " is not whole blocks of entry %" PRIu64 "'s data", part, count);
    uint64_t last = count + (part > 0);
    for (uint64_t i = 0; i < last; i++) {
        const struct entry *e = &lg->e[i];
        if (e->length && e->sector * lg->ss + e->length > (uint64_t)INT64_MAX - offset)
            die("entry %" PRIu64 ": byte %" PRIu64 " of the device beyond OFFSET's reach", i,
                e->sector * lg->ss);
    }
    int fd = open(target, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        die("%s: %s", target, strerror(errno));

    enum { CHUNK = 1 << 20 };
    char *buf = malloc(CHUNK);
    if (!buf)
        die("out of memory");
    uint64_t applied = 0, bytes = 0;
    for (uint64_t i = 0; i < last; i++) {
        const struct entry *e = &lg->e[i];
        uint64_t done = 0, length = i < count ? e->length : part;
        while (done < length) {
            size_t len = length - done < CHUNK ? (size_t)(length - done) : CHUNK;
            read_at(lg, buf, len, e->data_off + done);
            uint64_t at = offset + e->sector * lg->ss + done;
            for (size_t w = 0; w < len;) {
                ssize_t r = pwrite(fd, buf + w, len - w, (off_t)(at + w));
                if (r < 0 && errno == EINTR)
                    continue;
                if (r <= 0)
                    die("%s: entry %" PRIu64 ": write at byte %" PRIu64 ": %s", target, i,
                        at + w, r < 0 ? strerror(errno) : "no space");
                w += (size_t)r;
            }
            done += len;
        }
        applied += length > 0;
        bytes += length;
    }
    if (close(fd) != 0)
        die("%s: %s", target, strerror(errno));
    free(buf);
    printf("applied=%" PRIu64 " bytes=%" PRIu64 "\n", applied, bytes);
    return 0;
}

int main(int argc, char **argv)
{
    struct log lg = {0};
    uint64_t every = 64, count = 0, offset = 0, part = 0;
    int rc;

    if (argc < 3)
        usage();
    const char *cmd = argv[1];
    if (strcmp(cmd, "info") == 0 || strcmp(cmd, "list") == 0) {
        if (argc != 3)
            usage();
    } else if (strcmp(cmd, "points") == 0) {
        if (argc > 4 || (argc == 4 && parse_u64(argv[3], &every) != 0))
            usage();
    } else if (strcmp(cmd, "apply") == 0) {
        if ((argc != 6 && argc != 7) || parse_u64(argv[3], &count) != 0 ||
            parse_u64(argv[5], &offset) != 0 || offset > (uint64_t)INT64_MAX ||
            (argc == 7 && parse_u64(argv[6], &part) != 0))
            usage();
    } else {
        usage();
    }

    open_log(&lg, argv[2]);
    if (cmd[0] == 'i')
        rc = cmd_info(&lg);
    else if (cmd[0] == 'l')
        rc = cmd_list(&lg);
    else if (cmd[0] == 'p')
        rc = cmd_points(&lg, every);
    else
        rc = cmd_apply(&lg, count, argv[4], offset, part);
    if (fflush(stdout) != 0 || ferror(stdout))
        die("standard output: %s", strerror(errno));
    return rc;
}
