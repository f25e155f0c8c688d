#pragma once

#include <cstdint>

#include "kernel/kernel.h"

constexpr uint64_t BLOCK_SIZE = 4096;
constexpr uint64_t BLOCKS_PER_SEGMENT = 512;
constexpr unsigned UUID_BYTES = 16;
constexpr unsigned UUID_TEXT_LENGTH = 2 * UUID_BYTES;

// Where the metadata areas lie and how large they are, in segments (of 512
// blocks) and blocks; a resize changes segment_count and segment_count_main.
struct MetadataLayout {
  uint32_t segment_count;
  uint32_t segment_count_ckpt;
  uint32_t segment_count_sit;
  uint32_t segment_count_nat;
  uint32_t segment_count_ssa;
  uint32_t segment_count_main;
  uint32_t cp_blkaddr;
  uint32_t sit_blkaddr;
  uint32_t nat_blkaddr;
  uint32_t ssa_blkaddr;
  uint32_t main_blkaddr;
  uint32_t cp_payload;
};

struct SuperblockInfo {
  uint64_t block_count;
  uint64_t section_blocks;
  uint32_t sections_per_zone;
  uint32_t features;
  bool more_devices;  // a device list: the main area spans several devices
  unsigned char uuid[UUID_BYTES];
  MetadataLayout layout;
};

// Reads and cross-checks both on-disk superblock copies through fd, a block
// device opened with O_DIRECT. Returns 0 and fills info, or -1 with errno set.
int read_superblocks(Kernel& kernel, int fd, SuperblockInfo* info);

// What a power cut between the kernel's two superblock writes of a resize
// leaves: each copy valid by itself, the two alike but for the fields that a
// resize rewrites, and different there.
struct SplitSuperblocks {
  uint64_t first_block_count;   // the copy at 1024
  uint64_t second_block_count;  // the copy at 5120
  unsigned char uuid[UUID_BYTES];
};

// Returns 0 and fills split when the device holds exactly such a pair, or -1
// with errno set (EINVAL for any other pair, agreeing ones included).
int read_split_superblocks(Kernel& kernel, int fd, SplitSuperblocks* split);

// Reads the metadata block at address (in blocks) into block, BLOCK_SIZE bytes
// aligned for the O_DIRECT fd. Returns 0, or -1 with errno: the read's, or EIO
// when it came short.
int read_metadata_block(Kernel& kernel, int fd, unsigned char* block, uint64_t address);

bool same_uuid(const SuperblockInfo& a, const SuperblockInfo& b);

// Writes the UUID as 32 lowercase hexadecimal digits and a terminating NUL.
void format_uuid(const unsigned char uuid[UUID_BYTES], char text[UUID_TEXT_LENGTH + 1]);
