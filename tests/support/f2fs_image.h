#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// The fields of an F2FS superblock that the tool reads, for crafting images.
struct SuperblockFields {
  uint32_t magic = 0xF2F52010;
  uint32_t log_blocksize = 12;
  uint32_t log_blocks_per_seg = 9;
  uint32_t segs_per_sec = 1;
  uint64_t block_count = 655360;
  std::array<unsigned char, 16> uuid = {0x0a, 0xff, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc,
                                        0xde, 0xf0, 0x00, 0x01, 0x80, 0x7f, 0xc3, 0x5d};
};

constexpr size_t FIRST_SUPERBLOCK = 1024;
constexpr size_t SECOND_SUPERBLOCK = 5120;

// The first 8 KiB of a device: both superblock copies, identical, with some
// filler in the fields the tool does not read so that a comparison that
// skipped them would be noticed.
std::vector<unsigned char> superblock_area(const SuperblockFields& fields);

void put_u32(std::vector<unsigned char>& bytes, size_t offset, uint32_t value);
void put_u64(std::vector<unsigned char>& bytes, size_t offset, uint64_t value);
uint64_t get_u64(const std::vector<unsigned char>& bytes, size_t offset);

// Block count stored in each copy of the image file at path.
uint64_t block_count_in_copy(const std::string& path, size_t copy_offset);

// Sets the block count of both copies of the image file at path.
void set_block_count(const std::string& path, uint64_t block_count);

std::string uuid_text(const std::array<unsigned char, 16>& uuid);
