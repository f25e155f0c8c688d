#pragma once

#include <cstdint>

#include "volume/kernel.h"

constexpr uint64_t BLOCK_SIZE = 4096;
constexpr unsigned UUID_BYTES = 16;
constexpr unsigned UUID_TEXT_LENGTH = 2 * UUID_BYTES;

struct SuperblockInfo {
  uint64_t block_count;
  uint64_t section_blocks;
  unsigned char uuid[UUID_BYTES];
};

// Reads and cross-checks both on-disk superblock copies through fd, a block
// device opened with O_DIRECT. Returns 0 and fills info, or -1 with errno set.
int read_superblocks(Kernel& kernel, int fd, SuperblockInfo* info);

bool same_uuid(const SuperblockInfo& a, const SuperblockInfo& b);

// Writes the UUID as 32 lowercase hexadecimal digits and a terminating NUL.
void format_uuid(const SuperblockInfo& info, char text[UUID_TEXT_LENGTH + 1]);
