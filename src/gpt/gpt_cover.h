// Whether a table leaves a filesystem whole: the one thing the tool asks of a
// table it is given rather than makes.
#pragma once

#include <cstdint>

#include "gpt/gpt_table.h"

// Bytes of the disk, from first up to end (exclusive).
struct DiskSpan {
  uint64_t first;
  uint64_t end;
};

// True when both copies' arrays are alike; the entry at index is in use,
// begins at first_lba and runs from at most span.first to at least span.end
// (its last LBA inclusive); no other entry that is in use reaches into the
// span, nor one whose LBAs are out of order.
bool gpt_covers(const GptTable& table, uint32_t index, uint64_t first_lba, DiskSpan span);
