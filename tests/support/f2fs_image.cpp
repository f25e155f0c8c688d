#include "support/f2fs_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {
constexpr size_t COPY_BYTES = 3072;

void write_copy(std::vector<unsigned char>& area, size_t base, const SuperblockFields& fields) {
  for (size_t i = 0; i < COPY_BYTES; ++i) area[base + i] = static_cast<unsigned char>(i * 7 + 3);
  put_u32(area, base + 0, fields.magic);
  put_u32(area, base + 16, fields.log_blocksize);
  put_u32(area, base + 20, fields.log_blocks_per_seg);
  put_u32(area, base + 24, fields.segs_per_sec);
  put_u64(area, base + 36, fields.block_count);
  for (size_t i = 0; i < fields.uuid.size(); ++i) area[base + 108 + i] = fields.uuid[i];
}
}  // namespace

void put_u32(std::vector<unsigned char>& bytes, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<unsigned char>(value >> (8 * i));
}

void put_u64(std::vector<unsigned char>& bytes, size_t offset, uint64_t value) {
  for (int i = 0; i < 8; ++i) bytes[offset + i] = static_cast<unsigned char>(value >> (8 * i));
}

uint64_t get_u64(const std::vector<unsigned char>& bytes, size_t offset) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | bytes[offset + i];
  return value;
}

std::vector<unsigned char> superblock_area(const SuperblockFields& fields) {
  std::vector<unsigned char> area(8192, 0);
  write_copy(area, FIRST_SUPERBLOCK, fields);
  write_copy(area, SECOND_SUPERBLOCK, fields);
  return area;
}

uint64_t block_count_in_copy(const std::string& path, size_t copy_offset) {
  std::vector<unsigned char> bytes(8);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || pread(fd, bytes.data(), 8, static_cast<off_t>(copy_offset + 36)) != 8) std::abort();
  close(fd);
  return get_u64(bytes, 0);
}

void set_block_count(const std::string& path, uint64_t block_count) {
  std::vector<unsigned char> bytes(8);
  put_u64(bytes, 0, block_count);
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  for (size_t copy : {FIRST_SUPERBLOCK, SECOND_SUPERBLOCK})
    if (pwrite(fd, bytes.data(), 8, static_cast<off_t>(copy + 36)) != 8) std::abort();
  close(fd);
}

std::string uuid_text(const std::array<unsigned char, 16>& uuid) {
  std::string text;
  char pair[3];
  for (unsigned char byte : uuid) {
    std::snprintf(pair, sizeof pair, "%02x", byte);
    text += pair;
  }
  return text;
}
