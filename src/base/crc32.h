#pragma once

#include <cstddef>
#include <cstdint>

// The reflected CRC-32, polynomial 0xEDB88320, as the kernel's crc32_le: the
// seed taken as it is and no final inversion. F2FS uses it so.
uint32_t crc32_le(uint32_t seed, const unsigned char* bytes, size_t length);

// The CRC-32 of zlib and of GPT headers and entry arrays: crc32_le seeded
// with all ones and inverted.
inline uint32_t crc32_ieee(const unsigned char* bytes, size_t length) {
  return ~crc32_le(0xFFFFFFFFu, bytes, length);
}
