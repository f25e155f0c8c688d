#pragma once

#include <cstdint>

#include "f2fs/superblock.h"
#include "kernel/kernel.h"

// A kernel without the upstream change "f2fs: flush SIT journal during
// filesystem resize" can end a shrink with SIT journal entries of segments past
// the new main area in its last checkpoint, and no kernel mounts that again
// ("Wrong journal entry on segno N"). Its first, unfrozen pass empties the
// segments that are cut off; the freeze's checkpoint then writes their dirty
// SIT entries grouped by SIT block, the smallest groups first, into the
// journal for as long as they fit (6 entries), and the frozen pass, finding
// nothing dirty, leaves the journal as it is.
//
// So a shrink is harmless on such a kernel only when no SIT block holds from 1
// to 6 segments past the new end that may be emptied (those with valid blocks
// are, a current segment may be), and the journal names no segment past the
// new end, unless the freeze surely drains it: the journal's entries and the
// segments that hold blocks past the end are more than it has room for, and
// its entries then join their SIT block's group.

struct ShrinkResidue {
  bool target_harmless;     // the target asked for
  bool some_harmless;       // of the targets from the least one on
  uint64_t least_harmless;  // the least of those, when some_harmless
};

// Judges, from what the device holds now (fd: the filesystem's device opened
// with O_DIRECT; superblock: its superblock), the shrink of the filesystem to
// target, and every target from least_target to the last one below its size,
// a section apart as target is. Returns 0 and fills residue, or -1 with errno:
// EUCLEAN when the metadata is not what a mount takes, else the failing read's
// (EIO for a short read).
int judge_shrink_residue(Kernel& kernel, int fd, const SuperblockInfo& superblock, uint64_t target,
                         uint64_t least_target, ShrinkResidue* residue);
