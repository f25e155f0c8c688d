// The on-disk superblock rules, restated apart from the reader that the fuzz
// targets judge, so that the two share no code.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t FIRST_COPY_OFFSET = 1024;
constexpr size_t SECOND_COPY_OFFSET = 5120;
constexpr size_t COPY_BYTES = 3072;

// Little-endian, at any alignment.
inline uint64_t copy_field(const uint8_t* copy, size_t offset, int bytes) {
  uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | copy[offset + i];
  return value;
}

// One copy by itself: the F2FS magic, 4096-byte blocks, 512-block segments,
// 1 to 65536 segments per section and a non-zero block count, whole sections
// or not.
inline bool copy_acceptable(const uint8_t* copy) {
  uint64_t segs_per_sec = copy_field(copy, 24, 4);
  if (copy_field(copy, 0, 4) != 0xF2F52010 || copy_field(copy, 16, 4) != 12 ||
      copy_field(copy, 20, 4) != 9 || segs_per_sec < 1 || segs_per_sec > 65536)
    return false;
  uint64_t block_count = copy_field(copy, 36, 8);
  return block_count != 0;
}

// block_count, section_count, segment_count and segment_count_main: the
// fields that a resize rewrites, and so the only ones in which the two copies
// may differ after a power cut between the kernel's two writes.
inline bool resize_field(size_t offset) {
  return (offset >= 36 && offset < 52) || (offset >= 68 && offset < 72);
}

// Both copies acceptable by themselves, differing in resize fields alone, and
// in at least one byte.
inline bool split_pair(const uint8_t* area) {
  const uint8_t* first = area + FIRST_COPY_OFFSET;
  const uint8_t* second = area + SECOND_COPY_OFFSET;
  bool differ = false;
  for (size_t i = 0; i < COPY_BYTES; ++i) {
    if (first[i] == second[i]) continue;
    if (!resize_field(i)) return false;
    differ = true;
  }
  return differ && copy_acceptable(first) && copy_acceptable(second);
}

// Both copies alike and acceptable: what a reading may report.
inline bool agreeing_pair(const uint8_t* area) {
  for (size_t i = 0; i < COPY_BYTES; ++i)
    if (area[FIRST_COPY_OFFSET + i] != area[SECOND_COPY_OFFSET + i]) return false;
  return copy_acceptable(area + FIRST_COPY_OFFSET);
}
