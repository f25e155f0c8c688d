#pragma once

#include <cstdint>

constexpr uint64_t MAX_BLOCK_COUNT = 0xFFFFFFFFFFFFF;  // 2^52 - 1: count * 4096 fits in 64 bits

// Strict decimal: 1 to MAX_BLOCK_COUNT, no sign, blank, prefix or leading zero.
// Returns 0 and stores the value, or -1 leaving *out untouched.
int parse_block_count(const char* text, uint64_t* out);
