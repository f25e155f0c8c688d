#pragma once

#include <cstddef>
#include <cstdint>

// The length characters at text as an unsigned decimal: digits alone, 0
// included, as the kernel prints its numbers. Returns 0 and stores the value,
// or -1 leaving *out untouched (no digit, another character, beyond 64 bits).
int parse_decimal(const char* text, size_t length, uint64_t* out);
