/*
 * Reads the two superblock copies in one direct read and decodes them, either as an agreeing pair
 * or as a pair split by an interrupted resize. read_copies does the input and the error reporting
 * for both cases, and takes the test to apply as a parameter. Both tests end in valid_copy, which
 * decodes the fields and checks the geometry. The metadata block reader here serves the SIT and
 * NAT lookups as well.
 */
#include "f2fs/superblock.h"

#include <cerrno>
#include <cstring>

#include "base/aligned_memory.h"
#include "base/little_endian.h"

namespace {
// Each of the first two blocks holds one copy, 1024 bytes into the block.
constexpr size_t READ_LENGTH = 2 * BLOCK_SIZE;
constexpr size_t FIRST_COPY = 1024;
constexpr size_t SECOND_COPY = BLOCK_SIZE + FIRST_COPY;
// From 1024 bytes into a block this reaches exactly the block's end, and it covers each field
// decoded below.
constexpr size_t COMPARED_BYTES = 3072;

// struct f2fs_super_block
constexpr size_t MAGIC_OFFSET = 0;
constexpr size_t LOG_BLOCKSIZE_OFFSET = 16;
constexpr size_t LOG_BLOCKS_PER_SEG_OFFSET = 20;
constexpr size_t SEGS_PER_SEC_OFFSET = 24;
constexpr size_t SECS_PER_ZONE_OFFSET = 28;
constexpr size_t BLOCK_COUNT_OFFSET = 36;
constexpr size_t SECTION_COUNT_OFFSET = 44;
constexpr size_t SEGMENT_COUNT_OFFSET = 48;
constexpr size_t SEGMENT_COUNT_CKPT_OFFSET = 52;
constexpr size_t SEGMENT_COUNT_SIT_OFFSET = 56;
constexpr size_t SEGMENT_COUNT_NAT_OFFSET = 60;
constexpr size_t SEGMENT_COUNT_SSA_OFFSET = 64;
constexpr size_t SEGMENT_COUNT_MAIN_OFFSET = 68;
constexpr size_t CP_BLKADDR_OFFSET = 76;
constexpr size_t SIT_BLKADDR_OFFSET = 80;
constexpr size_t NAT_BLKADDR_OFFSET = 84;
constexpr size_t SSA_BLKADDR_OFFSET = 88;
constexpr size_t MAIN_BLKADDR_OFFSET = 92;
constexpr size_t UUID_OFFSET = 108;
constexpr size_t CP_PAYLOAD_OFFSET = 1664;
constexpr size_t FEATURE_OFFSET = 2180;
constexpr size_t FIRST_DEVICE_PATH_OFFSET = 2201;  // empty unless the filesystem lists devices
constexpr size_t BLOCK_COUNT_BYTES = 8;
constexpr size_t COUNT_32_BYTES = 4;  // section_count, segment_count, segment_count_main

constexpr uint32_t LOG_BLOCKSIZE_4096 = 12;
constexpr uint32_t LOG_BLOCKS_PER_SEG_512 = 9;
constexpr uint32_t MAX_SEGS_PER_SEC = 65536;

// The geometry checks of one copy, without comparing it with the other.
bool valid_copy(const unsigned char* copy, SuperblockInfo* info) {
  // The rest of the code uses the constants BLOCK_SIZE and BLOCKS_PER_SEGMENT, so a filesystem
  // with other sizes has to be refused here (2^12 bytes, 2^9 blocks).
  if (little_endian_32(copy + LOG_BLOCKSIZE_OFFSET) != LOG_BLOCKSIZE_4096) return false;
  if (little_endian_32(copy + LOG_BLOCKS_PER_SEG_OFFSET) != LOG_BLOCKS_PER_SEG_512) return false;
  uint32_t segs_per_sec = little_endian_32(copy + SEGS_PER_SEC_OFFSET);
  if (segs_per_sec < 1 || segs_per_sec > MAX_SEGS_PER_SEC) return false;
  info->block_count = little_endian_64(copy + BLOCK_COUNT_OFFSET);
  // The bound on segs_per_sec keeps this at 65536 * 512 = 33554432 blocks at most.
  info->section_blocks = segs_per_sec * BLOCKS_PER_SEGMENT;
  info->sections_per_zone = little_endian_32(copy + SECS_PER_ZONE_OFFSET);
  info->features = little_endian_32(copy + FEATURE_OFFSET);
  info->more_devices = copy[FIRST_DEVICE_PATH_OFFSET] != 0;
  std::memcpy(info->uuid, copy + UUID_OFFSET, UUID_BYTES);
  MetadataLayout& layout = info->layout;
  layout.segment_count = little_endian_32(copy + SEGMENT_COUNT_OFFSET);
  layout.segment_count_ckpt = little_endian_32(copy + SEGMENT_COUNT_CKPT_OFFSET);
  layout.segment_count_sit = little_endian_32(copy + SEGMENT_COUNT_SIT_OFFSET);
  layout.segment_count_nat = little_endian_32(copy + SEGMENT_COUNT_NAT_OFFSET);
  layout.segment_count_ssa = little_endian_32(copy + SEGMENT_COUNT_SSA_OFFSET);
  layout.segment_count_main = little_endian_32(copy + SEGMENT_COUNT_MAIN_OFFSET);
  layout.cp_blkaddr = little_endian_32(copy + CP_BLKADDR_OFFSET);
  layout.sit_blkaddr = little_endian_32(copy + SIT_BLKADDR_OFFSET);
  layout.nat_blkaddr = little_endian_32(copy + NAT_BLKADDR_OFFSET);
  layout.ssa_blkaddr = little_endian_32(copy + SSA_BLKADDR_OFFSET);
  layout.main_blkaddr = little_endian_32(copy + MAIN_BLKADDR_OFFSET);
  layout.cp_payload = little_endian_32(copy + CP_PAYLOAD_OFFSET);
  // By now info has been filled in even if the count is zero, so its contents mean nothing after a
  // false return.
  return info->block_count != 0;
}

bool valid_superblocks(const unsigned char* buffer, SuperblockInfo* info) {
  const unsigned char* first = buffer + FIRST_COPY;
  const unsigned char* second = buffer + SECOND_COPY;
  if (little_endian_32(first + MAGIC_OFFSET) != F2FS_MAGIC) return false;
  if (little_endian_32(second + MAGIC_OFFSET) != little_endian_32(first + MAGIC_OFFSET))
    return false;
  // Once these bytes are equal, decoding the first copy speaks for both.
  if (std::memcmp(first, second, COMPARED_BYTES) != 0) return false;
  return valid_copy(first, info);
}

bool within(size_t offset, size_t field_offset, size_t field_bytes) {
  return offset >= field_offset && offset < field_offset + field_bytes;
}

// What a resize changes in a superblock.
bool resize_field(size_t offset) {
  // Together these are bytes 36 to 51 and 68 to 71 of a copy. split_superblocks tolerates a
  // difference in these and refuses one in any other byte.
  return within(offset, BLOCK_COUNT_OFFSET, BLOCK_COUNT_BYTES) ||
         within(offset, SECTION_COUNT_OFFSET, COUNT_32_BYTES) ||
         within(offset, SEGMENT_COUNT_OFFSET, COUNT_32_BYTES) ||
         within(offset, SEGMENT_COUNT_MAIN_OFFSET, COUNT_32_BYTES);
}

bool split_superblocks(const unsigned char* buffer, SplitSuperblocks* split) {
  const unsigned char* first = buffer + FIRST_COPY;
  const unsigned char* second = buffer + SECOND_COPY;
  // The magic is tested on both copies, since the loop below reports only where they differ, not
  // whether they are superblocks.
  if (little_endian_32(first + MAGIC_OFFSET) != F2FS_MAGIC ||
      little_endian_32(second + MAGIC_OFFSET) != F2FS_MAGIC)
    return false;
  bool differ = false;
  for (size_t i = 0; i < COMPARED_BYTES; ++i) {
    if (first[i] == second[i]) continue;
    // One differing byte outside the resize fields, such as in the UUID or an area's address,
    // means that the pair is not the two sides of one resize.
    if (!resize_field(i)) return false;
    differ = true;
  }
  SuperblockInfo first_info;
  SuperblockInfo second_info;
  // Agreeing copies are no split, so differ must be set. Each copy is then judged by itself, since
  // their block counts may differ and either could be zero.
  if (!differ || !valid_copy(first, &first_info) || !valid_copy(second, &second_info)) return false;
  split->first_block_count = first_info.block_count;
  split->second_block_count = second_info.block_count;
  // Either copy's UUID would do, because the loop has shown them equal.
  std::memcpy(split->uuid, first_info.uuid, UUID_BYTES);
  return true;
}

// One direct read of both copies; accept decides what is valid.
template <typename Result, typename Accept>
int read_copies(Kernel& kernel, int fd, Result* result, Accept accept) {
  // The descriptor is opened with O_DIRECT, which needs an aligned buffer; an ordinary array could
  // make the read fail.
  auto* buffer = static_cast<unsigned char*>(allocate_aligned(DIRECT_IO_ALIGNMENT, READ_LENGTH));
  if (buffer == nullptr) return -1;
  int outcome = -1;
  ssize_t got = kernel.read_at(fd, buffer, READ_LENGTH, 0);
  // A short read sets no errno of its own, so EIO is supplied, while a negative result keeps the
  // errno of the read. EINVAL is thus left for a complete read whose contents accept refused.
  if (got >= 0 && static_cast<size_t>(got) < READ_LENGTH) {
    errno = EIO;
  } else if (got >= 0) {
    if (accept(buffer, result))
      outcome = 0;
    else
      errno = EINVAL;
  }
  free_aligned(buffer);
  return outcome;
}
}  // namespace

int read_superblocks(Kernel& kernel, int fd, SuperblockInfo* info) {
  return read_copies(kernel, fd, info, valid_superblocks);
}

int read_split_superblocks(Kernel& kernel, int fd, SplitSuperblocks* split) {
  return read_copies(kernel, fd, split, split_superblocks);
}

int read_metadata_block(Kernel& kernel, int fd, unsigned char* block, uint64_t address) {
  // The address counts blocks and the read takes bytes: block 512 starts at byte 2097152.
  ssize_t got = kernel.read_at(fd, block, BLOCK_SIZE, address * BLOCK_SIZE);
  if (got < 0) return -1;
  if (static_cast<size_t>(got) < BLOCK_SIZE) {
    errno = EIO;
    return -1;
  }
  return 0;
}

bool same_uuid(const SuperblockInfo& a, const SuperblockInfo& b) {
  return std::memcmp(a.uuid, b.uuid, UUID_BYTES) == 0;
}

void format_uuid(const unsigned char uuid[UUID_BYTES], char text[UUID_TEXT_LENGTH + 1]) {
  static const char digits[] = "0123456789abcdef";
  for (unsigned i = 0; i < UUID_BYTES; ++i) {
    // The high half of the byte comes first, so 0xA7 becomes "a7" and the text follows the order
    // of the stored bytes.
    text[2 * i] = digits[uuid[i] >> 4];
    text[2 * i + 1] = digits[uuid[i] & 0xF];
  }
  text[UUID_TEXT_LENGTH] = '\0';
}
