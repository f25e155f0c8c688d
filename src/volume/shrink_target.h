#pragma once

#include <cstdint>

constexpr uint64_t HEADROOM_BYTES = 1073741824;  // what must stay free above the data

// Returns 0 when target is an acceptable new size for a filesystem the caller
// believes to hold expected blocks; otherwise -1 with errno EINVAL.
int check_shrink_target(uint64_t block_count, uint64_t section_blocks, uint64_t expected,
                        uint64_t target, uint64_t used_bytes);
