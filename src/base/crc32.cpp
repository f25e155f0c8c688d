/*
 * Works bit by bit without a table; the negated low bit masks the polynomial in or out.
 */
#include "base/crc32.h"

uint32_t crc32_le(uint32_t seed, const unsigned char* bytes, size_t length) {
  uint32_t crc = seed;
  for (size_t i = 0; i < length; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc;
}
