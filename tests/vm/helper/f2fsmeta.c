/* An F2FS filesystem's metadata, as the resize leaves it on the device.
 *   labhelper metadump DEV
 *     bytes 0 to main_blkaddr * 4096 of DEV on stdout, read with O_DIRECT (past the
 *     page cache, as the next mount will read them)
 *   labhelper sitjournal FILE [END]
 *     of a dump (or a device): the superblock's figures, the current checkpoint
 *     pack, and the SIT journal in its cold data summary, one key=value a line:
 *     block_count, segment_count_main, segs_per_sec, main_blkaddr, cp_pack
 *     (1 or 2), cp_ver, compact (1: compacted summaries), sit_journal (entries),
 *     sit_segnos (comma list), past_end (entries naming a segment at or past
 *     segment_count_main); with END, a segment count, also of the segments at or
 *     past END that hold valid blocks (by the SIT as the journal overrides it) or
 *     are current: end_busy (how many), end_blocks (SIT blocks of 55 entries that
 *     hold 1 to 6 of them), end_journal (journal entries at or past END)
 * Offsets from include/linux/f2fs_fs.h: the superblock at byte 1024; in it
 * segs_per_sec at 24, block_count (u64) at 36, segment_count_main at 68,
 * cp_blkaddr at 76, main_blkaddr at 92, cp_payload at 140 (unused here: the
 * summaries are found by cp_pack_start_sum). In a checkpoint block:
 * checkpoint_ver (u64) at 0, ckpt_flags at 132, cp_pack_total_block_count at 136,
 * cp_pack_start_sum at 140, sit_ver_bitmap_bytesize at 156, the version bitmaps at
 * 192 (the SIT's first; in the next block when cp_payload is not 0; after the
 * NAT's and a checksum with CP_LARGE_NAT_BITMAP_FLAG 0x400), cur_node_segno[3] at 36 and
 * cur_data_segno[3] at 84. The SIT: at sit_blkaddr (80), segment_count_sit (56) / 2
 * segments a copy, 55 entries of 74 bytes a block (vblocks: the low 10 bits the
 * valid count), the copy of block N the second when bit N (MSB first) of the SIT
 * bitmap is set. A data summary block: 512 entries of 7 bytes, then the
 * 507-byte journal (n_sits u16, then 78-byte entries: segno u32 and the SIT
 * entry); compacted, the first block holds the NAT journal and then the SIT one. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "labhelper.h"

#define BLOCK 4096
#define SUM_JOURNAL_SIZE 507
#define SIT_JOURNAL_ENTRY 78
#define SUM_ENTRIES_BYTES (512 * 7)
#define CP_COMPACT_SUM_FLAG 0x4u
#define CURSEG_COLD_DATA 2

static uint32_t u32_at(const unsigned char* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24;
}
static uint64_t u64_at(const unsigned char* p) { return u32_at(p) | (uint64_t)u32_at(p + 4) << 32; }

int cmd_metadump(int argc, char** argv) {
  if (argc != 3) return 2;
  int fd = open(argv[2], O_RDONLY | O_DIRECT | O_CLOEXEC);
  if (fd < 0) return fail(argv[2]);
  size_t chunk = 1 << 20;
  unsigned char* buf;
  if (posix_memalign((void**)&buf, BLOCK, chunk) != 0) return fail("memory");
  if (pread(fd, buf, BLOCK, 0) != BLOCK) return fail("superblock");
  if (u32_at(buf + 1024) != 0xF2F52010u) return fail("no F2FS magic");
  uint64_t end = (uint64_t)u32_at(buf + 1024 + 92) * BLOCK;
  for (uint64_t at = 0; at < end;) {
    size_t n = end - at < chunk ? (size_t)(end - at) : chunk;
    if (pread(fd, buf, n, (off_t)at) != (ssize_t)n) return fail("read");
    if (fwrite(buf, 1, n, stdout) != n) return fail("write");
    at += n;
  }
  return fflush(stdout) == 0 ? 0 : fail("write");
}

static int read_block(int fd, uint64_t blkaddr, unsigned char* out) {
  return pread(fd, out, BLOCK, (off_t)(blkaddr * BLOCK)) == BLOCK ? 0 : -1;
}

/* the checkpoint pack at START if its header and footer agree: its version */
static int pack_version(int fd, uint64_t start, uint64_t* version, unsigned char* head) {
  unsigned char foot[BLOCK];
  if (read_block(fd, start, head) != 0) return -1;
  uint32_t total = u32_at(head + 136);
  if (total < 2 || total > 512 || read_block(fd, start + total - 1, foot) != 0) return -1;
  *version = u64_at(head);
  return u64_at(foot) == *version ? 0 : -1;
}

/* the valid block count of SEGNO by the SIT as the checkpoint's bitmap picks its copy */
static int sit_valid(int fd, const unsigned char* s, const unsigned char* cp,
                     const unsigned char* cp_next, uint32_t segno, unsigned* valid) {
  unsigned char blk[BLOCK];
  uint32_t n = segno / 55, copy = u32_at(s + 56) / 2 * 512;
  const unsigned char* bitmap = cp + 192;
  if (u32_at(cp + 132) & 0x400u)
    bitmap = cp + 192 + u32_at(cp + 160) + 4;
  else if (u32_at(s + 140) > 0)
    bitmap = cp_next;
  uint64_t at = u32_at(s + 80) + n + ((bitmap[n >> 3] & (0x80 >> (n & 7))) ? copy : 0);
  if (read_block(fd, at, blk) != 0) return -1;
  *valid = (blk[(segno % 55) * 74] | blk[(segno % 55) * 74 + 1] << 8) & 0x3ff;
  return 0;
}

/* end_busy, end_blocks and end_journal for a new end of END segments */
static int end_figures(int fd, const unsigned char* s, const unsigned char* cp, uint64_t pack,
                       const unsigned char* j, unsigned n, uint32_t end) {
  unsigned char next[BLOCK];
  uint32_t main_segs = u32_at(s + 68);
  unsigned busy = 0, blocks = 0, in_block = 0, journal = 0;
  if (read_block(fd, pack + 1, next) != 0) return -1;
  for (uint32_t segno = end; segno < main_segs; segno++) {
    unsigned valid = 0, current = 0;
    if (sit_valid(fd, s, cp, next, segno, &valid) != 0) return -1;
    for (unsigned i = 0; i < n && i < 6; i++)
      if (u32_at(j + 2 + i * SIT_JOURNAL_ENTRY) == segno)
        valid = (j[6 + i * SIT_JOURNAL_ENTRY] | j[7 + i * SIT_JOURNAL_ENTRY] << 8) & 0x3ff;
    for (int t = 0; t < 3; t++)
      current |= u32_at(cp + 36 + 4 * t) == segno || u32_at(cp + 84 + 4 * t) == segno;
    if (valid || current) {
      busy++;
      in_block++;
    }
    if (segno % 55 == 54 || segno + 1 == main_segs) {
      blocks += in_block >= 1 && in_block <= 6;
      in_block = 0;
    }
  }
  for (unsigned i = 0; i < n && i < 6; i++) journal += u32_at(j + 2 + i * SIT_JOURNAL_ENTRY) >= end;
  printf("end_busy=%u\nend_blocks=%u\nend_journal=%u\n", busy, blocks, journal);
  return 0;
}

int cmd_sitjournal(int argc, char** argv) {
  if (argc != 3 && argc != 4) return 2;
  int fd = open(argv[2], O_RDONLY | O_CLOEXEC);
  unsigned char sb[BLOCK], cp1[BLOCK], cp2[BLOCK], sum[BLOCK];
  if (fd < 0 || read_block(fd, 0, sb) != 0) return fail(argv[2]);
  const unsigned char* s = sb + 1024;
  if (u32_at(s) != 0xF2F52010u) return fail("no F2FS magic");
  uint32_t main_segs = u32_at(s + 68), cp_blkaddr = u32_at(s + 76);
  uint64_t v1 = 0, v2 = 0;
  int ok1 = pack_version(fd, cp_blkaddr, &v1, cp1) == 0;
  int ok2 = pack_version(fd, cp_blkaddr + 512, &v2, cp2) == 0;
  if (!ok1 && !ok2) return fail("no valid checkpoint pack");
  int second = ok2 && (!ok1 || v2 > v1);
  const unsigned char* cp = second ? cp2 : cp1;
  uint64_t pack = cp_blkaddr + (second ? 512 : 0);
  int compact = (u32_at(cp + 132) & CP_COMPACT_SUM_FLAG) != 0;
  uint64_t where = pack + u32_at(cp + 140);
  size_t offset = SUM_JOURNAL_SIZE;
  if (!compact) {
    where += CURSEG_COLD_DATA;
    offset = SUM_ENTRIES_BYTES;
  }
  if (read_block(fd, where, sum) != 0) return fail("summary block");
  const unsigned char* j = sum + offset;
  unsigned n = j[0] | j[1] << 8, past = 0;
  printf("block_count=%llu\nsegment_count_main=%u\nsegs_per_sec=%u\nmain_blkaddr=%u\n",
         (unsigned long long)u64_at(s + 36), main_segs, u32_at(s + 24), u32_at(s + 92));
  printf("cp_pack=%d\ncp_ver=%llu\ncompact=%d\nsit_journal=%u\nsit_segnos=", second ? 2 : 1,
         (unsigned long long)u64_at(cp), compact, n);
  for (unsigned i = 0; i < n && i < 6; i++) {
    uint32_t segno = u32_at(j + 2 + i * SIT_JOURNAL_ENTRY);
    printf("%s%u", i ? "," : "", segno);
    past += segno >= main_segs;
  }
  printf("\npast_end=%u\n", past);
  if (argc == 4 && end_figures(fd, s, cp, pack, j, n, (uint32_t)strtoul(argv[3], NULL, 10)) != 0)
    return fail("SIT");
  return 0;
}
