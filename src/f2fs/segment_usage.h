#pragma once

#include <cstdint>

#include "f2fs/checkpoint.h"
#include "f2fs/superblock.h"
#include "kernel/kernel.h"

// What the SIT says of one main segment, as a mount takes it: each SIT block
// from the copy that the checkpoint's version bitmap names, the SIT journal's
// entry where it has one (the journal holds the newer).
struct SegmentUsage {
  uint16_t valid_blocks;
  uint8_t type;  // the log type that last wrote it: 0-2 data, 3-5 node
};

constexpr unsigned SEGMENT_TYPE_HOT_NODE = 3;

// Fills usage[segno - first] for the segments from first to end (exclusive,
// at most the main area's), and when valid_maps is not null their valid maps
// too, SEGMENT_MAP_BYTES each in the same order. Returns 0, or -1 with errno:
// EUCLEAN when the checkpoint's bitmap or the SIT area cannot hold the main
// area's entries, else the failing read's (EIO for a short read).
int read_segment_usage(Kernel& kernel, int fd, const SuperblockInfo& superblock,
                       const CheckpointView& view, uint64_t first, uint64_t end,
                       SegmentUsage* usage, unsigned char* valid_maps);
