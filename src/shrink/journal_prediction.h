#pragma once

#include <cstdint>

#include "f2fs/checkpoint.h"
#include "f2fs/superblock.h"
#include "kernel/kernel.h"

// The SIT journal that a kernel without "f2fs: flush SIT journal during
// filesystem resize" leaves in its last checkpoint after a shrink, predicted
// from what the device holds before the request: the segments that the
// unfrozen first pass and the freeze's checkpoint make SIT-dirty (the logs
// moved below the new end, the emptied segments, the logs that take the
// moved blocks, the places of the dnodes rewritten for the moved data), then
// the freeze's flush of those entries into the journal or the SIT blocks.
// The frozen pass and the last checkpoint then find nothing dirty and keep
// that journal.

// How the mounted filesystem allocates, which only its mount options tell.
struct AllocationOptions {
  bool known;
  bool reuse;  // alloc_mode=reuse: every new section searched from the first
  bool lfs;    // mode=lfs: no slack space recycling
  bool other;  // heap, atgc, mode=fragment, active_logs other than 6
};

struct JournalPrediction {
  unsigned entries;
  uint32_t segnos[SIT_JOURNAL_CAPACITY];  // in the journal's order
  bool past_end;                          // an entry names a segment the shrink cuts off
  bool drained;                           // the freeze's flush empties the journal first
  unsigned dirty_segments;                // SIT-dirty at the freeze's checkpoint
  // When the prediction rests on something the device does not show, the
  // first such thing; callers then must not act on it.
  bool uncertain;
  const char* uncertain_reason;
};

// Predicts the journal after the shrink to target (blocks; the removed part a
// whole number of sections, as judge_shrink_residue takes it) of the
// filesystem on fd (its device, opened with O_DIRECT), assuming that nothing
// else writes until the request is done. Returns 0 and fills prediction, or -1
// with errno: EINVAL for a target that is no shrink, EUCLEAN when the
// metadata is not what a mount takes, else the failing read's.
int predict_shrink_journal(Kernel& kernel, int fd, const SuperblockInfo& superblock,
                           uint64_t target, const AllocationOptions& options,
                           JournalPrediction* prediction);
