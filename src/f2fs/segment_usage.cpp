/*
 * Collects the valid-block count, log type and, on request, valid map of a range of main segments.
 * The SIT blocks are read first, each from the copy that its version bit selects, and the
 * checkpoint's journal entries are then laid over the results. The output arrays are indexed from
 * the start of the range, not by absolute segment number.
 */
#include "f2fs/segment_usage.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/aligned_memory.h"
#include "base/little_endian.h"

namespace {
constexpr uint64_t SIT_ENTRIES_PER_BLOCK = 55;  // of 74 bytes each
constexpr size_t SIT_ENTRY_BYTES = 74;
constexpr size_t SIT_ENTRY_MAP_OFFSET = 2;
constexpr uint32_t SIT_VALID_BLOCKS_MASK = 0x3FF;
constexpr unsigned SIT_TYPE_SHIFT = 10;

int read_blocks(Kernel& kernel, int fd, const SuperblockInfo& superblock,
                const unsigned char* bitmap, uint32_t bitmap_bytes, uint64_t first, uint64_t end,
                SegmentUsage* usage, unsigned char* valid_maps) {
  const MetadataLayout& layout = superblock.layout;
  uint64_t blocks_per_copy = uint64_t{layout.segment_count_sit} / 2 * BLOCKS_PER_SEGMENT;
  // Rounded up, so that 56 main segments need two blocks. The area and the bitmap are checked for
  // the whole main area, even when the range asked for is small.
  uint64_t sit_blocks =
      (uint64_t{layout.segment_count_main} + SIT_ENTRIES_PER_BLOCK - 1) / SIT_ENTRIES_PER_BLOCK;
  if (sit_blocks > blocks_per_copy || sit_blocks > uint64_t{bitmap_bytes} * 8) {
    errno = EUCLEAN;
    return -1;
  }
  auto* block = static_cast<unsigned char*>(allocate_aligned(DIRECT_IO_ALIGNMENT, BLOCK_SIZE));
  if (block == nullptr) return -1;
  int result = 0;
  for (uint64_t index = first / SIT_ENTRIES_PER_BLOCK;
       index * SIT_ENTRIES_PER_BLOCK < end && index < sit_blocks; ++index) {
    // Unlike the NAT's interleaved segments, the SIT's second copy follows the whole first one, so
    // a set bit skips blocks_per_copy.
    uint64_t address =
        layout.sit_blkaddr + index + (version_bit(bitmap, index) ? blocks_per_copy : 0);
    if (read_metadata_block(kernel, fd, block, address) != 0) {
      result = -1;
      break;
    }
    uint64_t block_first = index * SIT_ENTRIES_PER_BLOCK;
    for (uint64_t segno = block_first; segno < block_first + SIT_ENTRIES_PER_BLOCK; ++segno) {
      // The range may start or end inside a block: 50 to 60 reads blocks 0 and 1, and takes
      // entries 50-54 from one and 55-59 from the other.
      if (segno < first || segno >= end) continue;
      const unsigned char* entry = block + (segno - block_first) * SIT_ENTRY_BYTES;
      // The count and the type share 16 bits: 0x0E00 gives 512 valid blocks (the low ten bits) and
      // type 3.
      uint16_t vblocks = little_endian_16(entry);
      usage[segno - first].valid_blocks = vblocks & SIT_VALID_BLOCKS_MASK;
      usage[segno - first].type = static_cast<uint8_t>(vblocks >> SIT_TYPE_SHIFT);
      if (valid_maps != nullptr)
        std::memcpy(valid_maps + (segno - first) * SEGMENT_MAP_BYTES, entry + SIT_ENTRY_MAP_OFFSET,
                    SEGMENT_MAP_BYTES);
    }
  }
  free_aligned(block);
  return result;
}
}  // namespace

int read_segment_usage(Kernel& kernel, int fd, const SuperblockInfo& superblock,
                       const CheckpointView& view, uint64_t first, uint64_t end,
                       SegmentUsage* usage, unsigned char* valid_maps) {
  // Segments past the main area are dropped without an error, and their places in the output stay
  // as the caller left them.
  if (end > superblock.layout.segment_count_main) end = superblock.layout.segment_count_main;
  if (first >= end) return 0;
  uint32_t bitmap_bytes;
  unsigned char* bitmap =
      read_version_bitmap(kernel, fd, superblock, view, VersionBitmap::Sit, &bitmap_bytes);
  if (bitmap == nullptr) return -1;
  int result =
      read_blocks(kernel, fd, superblock, bitmap, bitmap_bytes, first, end, usage, valid_maps);
  int saved = errno;
  std::free(bitmap);
  errno = saved;
  if (result != 0) return -1;
  // This must follow read_blocks, which would otherwise overwrite the journal's newer values with
  // those of the SIT blocks.
  for (unsigned i = 0; i < view.sit_journal_entries; ++i) {
    const SitJournalEntry& entry = view.sit_journal[i];
    if (entry.segno < first || entry.segno >= end) continue;
    usage[entry.segno - first].valid_blocks = static_cast<uint16_t>(entry.valid_blocks);
    usage[entry.segno - first].type = static_cast<uint8_t>(entry.type);
    if (valid_maps != nullptr)
      std::memcpy(valid_maps + (entry.segno - first) * SEGMENT_MAP_BYTES, entry.valid_map,
                  SEGMENT_MAP_BYTES);
  }
  return 0;
}
