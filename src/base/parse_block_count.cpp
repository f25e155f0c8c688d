/*
 * Checks every character before strtoull, which would accept blanks and signs; 4503599627370496,
 * one above the limit, passes as digits but fails the range.
 */
#include "base/parse_block_count.h"

#include <cerrno>
#include <cstdlib>

int parse_block_count(const char* text, uint64_t* out) {
  if (text[0] == '\0' || text[0] == '0') return -1;
  for (const char* c = text; *c != '\0'; ++c)
    if (*c < '0' || *c > '9') return -1;
  errno = 0;
  unsigned long long value = std::strtoull(text, nullptr, 10);
  if (errno != 0) return -1;
  if (value == 0 || value > MAX_BLOCK_COUNT) return -1;
  *out = value;
  return 0;
}
