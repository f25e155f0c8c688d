#pragma once

#include <cstdint>

constexpr uint64_t HEADROOM_BYTES = 1073741824;  // what must stay free above the data

// What the kernel is asked for so that a filesystem of expected blocks ends at
// target blocks: it accepts whole sections only and keeps the part section that
// lies beyond them (target - expected is a whole number of sections).
uint64_t resize_request(uint64_t expected, uint64_t target, uint64_t section_blocks);

// The least target that the rules accept for a filesystem of block_count
// blocks with used_bytes in use; block_count or more when there is none.
uint64_t least_shrink_target(uint64_t block_count, uint64_t section_blocks, uint64_t used_bytes);

// Returns 0 when target is an acceptable new size for a filesystem the caller
// believes to hold expected blocks; otherwise -1 with errno EINVAL.
int check_shrink_target(uint64_t block_count, uint64_t section_blocks, uint64_t expected,
                        uint64_t target, uint64_t used_bytes);
