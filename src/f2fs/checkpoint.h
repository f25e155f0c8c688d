#pragma once

#include <cstddef>
#include <cstdint>

#include "f2fs/superblock.h"
#include "kernel/kernel.h"

// Finds the checkpoint pack that a mount would take, reading through fd (the
// filesystem's device, opened with O_DIRECT), and checks it as the kernel
// does when it mounts, against superblock's layout: its block and segment
// counts, its six distinct current segments, and every SIT and NAT journal
// entry must fit.
// A resize can leave a checkpoint that its own superblock no longer admits,
// so a read-back of the superblock alone does not prove the result mounts.
// Returns 0, or -1 with errno: EUCLEAN when the kernel would refuse the
// filesystem, else the failing read's errno (EIO for a short read).
int check_checkpoint(Kernel& kernel, int fd, const SuperblockInfo& superblock);

constexpr unsigned CURRENT_SEGMENTS = 6;      // the node logs' three, then the data logs'
constexpr unsigned SIT_JOURNAL_CAPACITY = 6;  // entries that the SIT journal holds at most

constexpr unsigned NAT_JOURNAL_CAPACITY = 38;  // entries that the NAT journal holds at most
constexpr size_t SEGMENT_MAP_BYTES = 64;       // a segment's valid map: a bit a block
constexpr size_t SUMMARY_ENTRY_BYTES = 7;      // the parent node id, a version, an offset

struct SitJournalEntry {
  uint32_t segno;
  uint32_t valid_blocks;
  uint32_t type;  // the log type that last wrote the segment
  unsigned char valid_map[SEGMENT_MAP_BYTES];
};

struct NatJournalEntry {
  uint32_t nid;
  uint32_t ino;
  uint32_t block_address;
};

// What the checkpoint pack that a mount would take says of the main area.
struct CheckpointView {
  uint64_t version;
  uint64_t pack_start;  // block address of its first block
  uint32_t flags;
  uint32_t reserved_segments;
  uint32_t current_segments[CURRENT_SEGMENTS];
  uint32_t current_offsets[CURRENT_SEGMENTS];      // the next block each log writes
  uint32_t current_alloc_types[CURRENT_SEGMENTS];  // 0 appending, 1 filling holes
  unsigned sit_journal_entries;
  SitJournalEntry sit_journal[SIT_JOURNAL_CAPACITY];
  unsigned nat_journal_entries;
  NatJournalEntry nat_journal[NAT_JOURNAL_CAPACITY];
  unsigned char first_block[BLOCK_SIZE];  // the checkpoint block itself
};

// Reads the pack that check_checkpoint checks, and fails as it does.
int read_checkpoint_view(Kernel& kernel, int fd, const SuperblockInfo& superblock,
                         CheckpointView* view);

enum class VersionBitmap { Sit, Nat };

// The version bitmap that says which of the two copies of the SIT or the NAT
// holds each block: in the checkpoint block, or in the payload blocks after it
// when the bitmaps outgrow it. A bit a block, the first block in the top bit.
// Returns malloc'd bytes (their number in bitmap_bytes), or nullptr with errno
// set (EUCLEAN when the checkpoint gives no room for it).
unsigned char* read_version_bitmap(Kernel& kernel, int fd, const SuperblockInfo& superblock,
                                   const CheckpointView& view, VersionBitmap which,
                                   uint32_t* bitmap_bytes);

bool version_bit(const unsigned char* bitmap, uint64_t index);

constexpr unsigned DATA_LOGS = 3;  // hot, warm and cold data, in that order

// The summary entries of a data log's current segment, which the checkpoint
// pack holds (the SSA's block for it is written only when the log moves on):
// BLOCKS_PER_SEGMENT entries of SUMMARY_ENTRY_BYTES into entries, those past
// what the log wrote zero. Returns 0, or -1 with errno set.
int read_current_data_summary(Kernel& kernel, int fd, const CheckpointView& view, unsigned data_log,
                              unsigned char* entries);
