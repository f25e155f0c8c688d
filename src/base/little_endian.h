// On-disk F2FS fields are little-endian and often unaligned: read them a byte
// at a time, whatever the host's order.
#pragma once

#include <cstdint>

inline uint16_t little_endian_16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

inline uint32_t little_endian_32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

inline uint64_t little_endian_64(const unsigned char* p) {
  return uint64_t{little_endian_32(p)} | uint64_t{little_endian_32(p + 4)} << 32;
}
