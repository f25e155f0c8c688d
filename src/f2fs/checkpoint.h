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

struct SitJournalEntry {
  uint32_t segno;
  uint32_t valid_blocks;
};

// What the checkpoint pack that a mount would take says of the main area.
struct CheckpointView {
  uint64_t version;
  uint64_t pack_start;  // block address of its first block
  uint32_t flags;
  uint32_t current_segments[CURRENT_SEGMENTS];
  unsigned sit_journal_entries;
  SitJournalEntry sit_journal[SIT_JOURNAL_CAPACITY];
  unsigned char first_block[BLOCK_SIZE];  // the checkpoint block itself
};

// Reads the pack that check_checkpoint checks, and fails as it does.
int read_checkpoint_view(Kernel& kernel, int fd, const SuperblockInfo& superblock,
                         CheckpointView* view);
