/*
 * Builds the number from the left, so "205" goes 2, 20, 205; an overflow at either step returns
 * before *out is written.
 */
#include "base/parse_decimal.h"

int parse_decimal(const char* text, size_t length, uint64_t* out) {
  if (length == 0) return -1;
  uint64_t value = 0;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    if (__builtin_mul_overflow(value, 10, &value) ||
        __builtin_add_overflow(value, static_cast<uint64_t>(text[i] - '0'), &value))
      return -1;
  }
  *out = value;
  return 0;
}
