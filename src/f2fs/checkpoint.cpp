/*
 * Finds the current one of an F2FS filesystem's two checkpoint packs and checks its counts, log
 * positions and journals against the superblock's layout. Checking alone and filling a
 * CheckpointView take the same path, read_with to check_with, and differ only in whether the view
 * is null. The bitmap and summary readers at the end work from that view, taking the pack's
 * address, flags and first block from it, so they need a read_checkpoint_view that succeeded. A
 * failed read returns the failing call's errno, while contents that contradict themselves or the
 * layout give EUCLEAN.
 */
#include "f2fs/checkpoint.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/aligned_memory.h"
#include "base/crc32.h"
#include "base/little_endian.h"

namespace {
constexpr uint32_t PACK_COUNT = 2;

// struct f2fs_checkpoint
constexpr size_t VERSION_OFFSET = 0;
constexpr size_t USER_BLOCK_COUNT_OFFSET = 8;
constexpr size_t VALID_BLOCK_COUNT_OFFSET = 16;
constexpr size_t RSVD_SEGMENT_COUNT_OFFSET = 24;
constexpr size_t OVERPROV_SEGMENT_COUNT_OFFSET = 28;
constexpr size_t CUR_NODE_SEGNO_OFFSET = 36;
constexpr size_t CUR_NODE_BLKOFF_OFFSET = 68;
constexpr size_t CUR_DATA_SEGNO_OFFSET = 84;
constexpr size_t CUR_DATA_BLKOFF_OFFSET = 116;
constexpr size_t CKPT_FLAGS_OFFSET = 132;
constexpr size_t PACK_TOTAL_BLOCKS_OFFSET = 136;
constexpr size_t PACK_START_SUM_OFFSET = 140;
constexpr size_t VALID_NODE_COUNT_OFFSET = 144;
constexpr size_t SIT_BITMAP_BYTES_OFFSET = 156;
constexpr size_t NAT_BITMAP_BYTES_OFFSET = 160;
constexpr size_t CHECKSUM_OFFSET_OFFSET = 164;
constexpr size_t ALLOC_TYPE_OFFSET = 176;  // a byte a log, in the kernel's order: data, then node
constexpr size_t SMALLEST_CHECKSUM_OFFSET = 192;  // where the version bitmaps begin
// The last place where the four checksum bytes still end inside the block.
constexpr size_t LARGEST_CHECKSUM_OFFSET = BLOCK_SIZE - 4;

constexpr unsigned CURSEGS_PER_KIND = 3;  // hot, warm and cold, of nodes and of data
constexpr uint32_t UMOUNT_FLAG = 0x1;
constexpr uint32_t COMPACT_SUMMARY_FLAG = 0x4;
constexpr uint32_t FASTBOOT_FLAG = 0x20;
constexpr uint64_t LEAST_METADATA_SEGMENTS = 8;

// Summary blocks: 512 entries of 7 bytes, then the journal, then a 5-byte
// footer. The NAT journal travels with the hot data log, the SIT journal with
// the cold one; a compacted summary puts both journals first in its block.
constexpr size_t SUMMARY_ENTRIES_BYTES = 512 * 7;
// With 4096-byte blocks this is 4096 - 5 - 3584 = 507 bytes. Two of them hold the entry count, so
// 505 are left: room for 38 NAT entries of 13 bytes or 6 SIT entries of 78.
constexpr size_t JOURNAL_BYTES = BLOCK_SIZE - 5 - SUMMARY_ENTRIES_BYTES;
constexpr unsigned HOT_DATA = 0;
constexpr unsigned COLD_DATA = 2;
constexpr size_t NAT_JOURNAL_ENTRY_BYTES = 13;
constexpr size_t SIT_JOURNAL_ENTRY_BYTES = 78;
constexpr unsigned NAT_JOURNAL_ENTRIES = (JOURNAL_BYTES - 2) / NAT_JOURNAL_ENTRY_BYTES;
constexpr unsigned SIT_JOURNAL_ENTRIES = (JOURNAL_BYTES - 2) / SIT_JOURNAL_ENTRY_BYTES;
constexpr uint64_t NAT_ENTRIES_PER_BLOCK = BLOCK_SIZE / 9;
constexpr uint64_t RESERVED_NODE_IDS = 3;

// What one run of the check shares. Every read_block overwrites block, so whatever is needed after
// the next read has to be copied out first; that is why each pack's first block has a buffer of
// its own.
struct Reader {
  Kernel& kernel;
  int fd;
  unsigned char* block;                   // BLOCK_SIZE bytes, aligned for direct I/O
  unsigned char* checkpoint[PACK_COUNT];  // the first block of each pack
  CheckpointView* view;                   // filled when not null
};

constexpr size_t SIT_ENTRY_VBLOCKS_OFFSET = 4;  // after the segment number
constexpr size_t SIT_ENTRY_MAP_OFFSET = 6;
// One 16-bit field holds two values, the count in the low 10 bits and the type in the 6 above:
// 0x0C05 is type 3 with 5 valid blocks.
constexpr uint32_t SIT_VALID_BLOCKS_MASK = 0x3FF;
constexpr unsigned SIT_TYPE_SHIFT = 10;
constexpr size_t NAT_ENTRY_INO_OFFSET = 5;  // after the node id and a version byte
constexpr size_t NAT_ENTRY_BLOCK_OFFSET = 9;

// Uses the entry count as it stands, so journal_fits must have accepted the journal first;
// check_pack keeps that order. Does nothing when the caller wants no view.
void keep_sit_journal(const unsigned char* journal, CheckpointView* view) {
  if (view == nullptr) return;
  view->sit_journal_entries = little_endian_16(journal);
  for (unsigned i = 0; i < view->sit_journal_entries; ++i) {
    const unsigned char* entry = journal + 2 + i * SIT_JOURNAL_ENTRY_BYTES;
    uint16_t vblocks = little_endian_16(entry + SIT_ENTRY_VBLOCKS_OFFSET);
    view->sit_journal[i].segno = little_endian_32(entry);
    view->sit_journal[i].valid_blocks = vblocks & SIT_VALID_BLOCKS_MASK;
    view->sit_journal[i].type = vblocks >> SIT_TYPE_SHIFT;
    std::memcpy(view->sit_journal[i].valid_map, entry + SIT_ENTRY_MAP_OFFSET, SEGMENT_MAP_BYTES);
  }
}

// Like keep_sit_journal, relies on journal_fits having bounded the count. The version byte between
// the node id and the inode number is not kept.
void keep_nat_journal(const unsigned char* journal, CheckpointView* view) {
  if (view == nullptr) return;
  view->nat_journal_entries = little_endian_16(journal);
  for (unsigned i = 0; i < view->nat_journal_entries; ++i) {
    const unsigned char* entry = journal + 2 + i * NAT_JOURNAL_ENTRY_BYTES;
    view->nat_journal[i].nid = little_endian_32(entry);
    view->nat_journal[i].ino = little_endian_32(entry + NAT_ENTRY_INO_OFFSET);
    view->nat_journal[i].block_address = little_endian_32(entry + NAT_ENTRY_BLOCK_OFFSET);
  }
}

int read_block(Reader& reader, uint64_t address) {
  return read_metadata_block(reader.kernel, reader.fd, reader.block, address);
}

// The block itself says where its checksum lies, so that offset is bounded before it is used. The
// CRC starts from the filesystem's magic and covers everything but the checksum's own four bytes:
// with 4096-byte blocks, an offset of 192 covers bytes 0 to 191 and 196 to 4095, and an offset of
// 4092 covers just the bytes before it.
bool checksum_valid(const unsigned char* block) {
  uint32_t offset = little_endian_32(block + CHECKSUM_OFFSET_OFFSET);
  if (offset < SMALLEST_CHECKSUM_OFFSET || offset > LARGEST_CHECKSUM_OFFSET) return false;
  uint32_t crc = crc32_le(static_cast<uint32_t>(F2FS_MAGIC), block, offset);
  if (offset < LARGEST_CHECKSUM_OFFSET)
    crc = crc32_le(crc, block + offset + 4, BLOCK_SIZE - offset - 4);
  return crc == little_endian_32(block + offset);
}

// A pack is valid when its first and last blocks carry good checksums and the
// same version; its first block is kept in checkpoint.
int read_pack(Reader& reader, uint64_t start, unsigned char* checkpoint, bool* valid,
              uint64_t* version) {
  *valid = false;
  // A failed read returns -1, but a pack that was read and found bad returns 0 with valid false,
  // so that check_with can turn to the other pack.
  if (read_block(reader, start) != 0) return -1;
  std::memcpy(checkpoint, reader.block, BLOCK_SIZE);
  if (!checksum_valid(checkpoint)) return 0;
  uint32_t total = little_endian_32(checkpoint + PACK_TOTAL_BLOCKS_OFFSET);
  // The total comes from the disk and places the last block, so it is bounded before the read: at
  // least 3 blocks, and no more than the one segment a pack has.
  if (total <= PACK_COUNT || total > BLOCKS_PER_SEGMENT) return 0;
  // The last block repeats the version. A pack whose writing was cut short still has an older last
  // block there, and the comparison below turns it down.
  if (read_block(reader, start + total - 1) != 0) return -1;
  *version = little_endian_64(checkpoint + VERSION_OFFSET);
  *valid =
      checksum_valid(reader.block) && little_endian_64(reader.block + VERSION_OFFSET) == *version;
  return 0;
}

// Checks the three logs of one kind, nodes or data. Segment numbers are 32-bit values counted from
// the start of the main area, offsets 16-bit ones, hence the steps of 4 and 2. An offset equal to
// the segment's size is refused too.
bool cursegs_fit(const unsigned char* checkpoint, size_t segno_offset, size_t blkoff_offset,
                 uint32_t main_segments) {
  for (unsigned i = 0; i < CURSEGS_PER_KIND; ++i) {
    if (little_endian_32(checkpoint + segno_offset + 4 * i) >= main_segments) return false;
    if (little_endian_16(checkpoint + blkoff_offset + 2 * i) >= BLOCKS_PER_SEGMENT) return false;
  }
  return true;
}

// The node logs and the data logs each write a segment of their own.
bool cursegs_distinct(const unsigned char* checkpoint) {
  // All six numbers are gathered so that a node log is compared with the data logs as well as with
  // its own kind.
  uint32_t segnos[2 * CURSEGS_PER_KIND];
  for (unsigned i = 0; i < CURSEGS_PER_KIND; ++i) {
    segnos[i] = little_endian_32(checkpoint + CUR_NODE_SEGNO_OFFSET + 4 * i);
    segnos[CURSEGS_PER_KIND + i] = little_endian_32(checkpoint + CUR_DATA_SEGNO_OFFSET + 4 * i);
  }
  for (unsigned i = 0; i < 2 * CURSEGS_PER_KIND; ++i)
    for (unsigned j = i + 1; j < 2 * CURSEGS_PER_KIND; ++j)
      if (segnos[i] == segnos[j]) return false;
  return true;
}

// The first node id past what the NAT holds: of its two copies, one is live.
uint64_t node_id_limit(const MetadataLayout& layout) {
  // With 4096-byte blocks a NAT block holds 455 entries, so 4 NAT segments of 512 blocks give 2 *
  // 512 * 455 = 465920 node ids.
  return uint64_t{layout.segment_count_nat / 2} * BLOCKS_PER_SEGMENT * NAT_ENTRIES_PER_BLOCK;
}

bool counts_fit(const unsigned char* checkpoint, const MetadataLayout& layout) {
  uint64_t reserved = little_endian_32(checkpoint + RSVD_SEGMENT_COUNT_OFFSET);
  uint64_t overprovision = little_endian_32(checkpoint + OVERPROV_SEGMENT_COUNT_OFFSET);
  // Widened before adding, so that large counts from the disk cannot wrap to a small sum that
  // would pass.
  uint64_t metadata = uint64_t{layout.segment_count_ckpt} + layout.segment_count_sit +
                      layout.segment_count_nat + reserved + layout.segment_count_ssa;
  if (metadata >= layout.segment_count || metadata < LEAST_METADATA_SEGMENTS ||
      overprovision == 0 || reserved == 0)
    return false;
  uint64_t user_blocks = little_endian_64(checkpoint + USER_BLOCK_COUNT_OFFSET);
  // The space offered to users has to be smaller than the main area, never equal to it.
  if (user_blocks == 0 || user_blocks >= layout.segment_count_main * BLOCKS_PER_SEGMENT)
    return false;
  if (little_endian_64(checkpoint + VALID_BLOCK_COUNT_OFFSET) > user_blocks) return false;
  if (little_endian_32(checkpoint + VALID_NODE_COUNT_OFFSET) + RESERVED_NODE_IDS >
      node_id_limit(layout))
    return false;
  return cursegs_distinct(checkpoint) &&
         cursegs_fit(checkpoint, CUR_NODE_SEGNO_OFFSET, CUR_NODE_BLKOFF_OFFSET,
                     layout.segment_count_main) &&
         cursegs_fit(checkpoint, CUR_DATA_SEGNO_OFFSET, CUR_DATA_BLKOFF_OFFSET,
                     layout.segment_count_main);
}

// Each journal entry starts with the number it is about (a node id or a
// segment number); limit is the first number outside the filesystem.
bool journal_fits(const unsigned char* journal, unsigned most_entries, size_t entry_bytes,
                  uint64_t limit) {
  unsigned entries = little_endian_16(journal);
  // The count has to be bounded before the loop, which would otherwise read past the journal.
  if (entries > most_entries) return false;
  for (unsigned i = 0; i < entries; ++i)
    if (little_endian_32(journal + 2 + i * entry_bytes) >= limit) return false;
  return true;
}

// Finds the journals of the chosen pack and checks them, keeping them in the view when there is
// one. Returns -1 only for a failed read; a pack that contradicts the layout returns 0 with fits
// false. The view may then already hold the NAT journal, so it counts only when the whole check
// succeeds.
int check_pack(Reader& reader, uint64_t start, const unsigned char* checkpoint,
               const MetadataLayout& layout, bool* fits) {
  *fits = false;
  if (!counts_fit(checkpoint, layout)) return 0;
  uint32_t flags = little_endian_32(checkpoint + CKPT_FLAGS_OFFSET);
  uint32_t total = little_endian_32(checkpoint + PACK_TOTAL_BLOCKS_OFFSET);
  uint32_t start_sum = little_endian_32(checkpoint + PACK_START_SUM_OFFSET);
  // The summaries start after the first block and its payload blocks. The upper bound, 505 with
  // 512 blocks a segment, leaves room for six summaries and the last block.
  if (start_sum < uint64_t{layout.cp_payload} + 1 ||
      start_sum > BLOCKS_PER_SEGMENT - 1 - 2 * CURSEGS_PER_KIND)
    return 0;
  uint64_t node_limit = node_id_limit(layout);
  uint64_t segment_limit = layout.segment_count_main;
  if (flags & COMPACT_SUMMARY_FLAG) {
    // A compacted summary has both journals in this one block, NAT first and SIT right after it at
    // JOURNAL_BYTES, so one read serves both checks.
    if (read_block(reader, start + start_sum) != 0) return -1;
    *fits = journal_fits(reader.block, NAT_JOURNAL_ENTRIES, NAT_JOURNAL_ENTRY_BYTES, node_limit) &&
            journal_fits(reader.block + JOURNAL_BYTES, SIT_JOURNAL_ENTRIES, SIT_JOURNAL_ENTRY_BYTES,
                         segment_limit);
    if (*fits) keep_nat_journal(reader.block, reader.view);
    if (*fits) keep_sit_journal(reader.block + JOURNAL_BYTES, reader.view);
    return 0;
  }
  // Normal summaries sit at the end of the pack, before its last block: the
  // data logs' three, after them the node logs' three when the pack has them.
  uint32_t logs_summarised =
      (flags & (UMOUNT_FLAG | FASTBOOT_FLAG)) ? 2 * CURSEGS_PER_KIND : CURSEGS_PER_KIND;
  // Besides the summaries a pack has its first and its last block. A smaller total would put the
  // first summary on or before the pack's first block.
  if (total < logs_summarised + 2) return 0;
  // With a total of 8 and six logs, this is start + 1: data summaries at 1 to 3, node summaries at
  // 4 to 6, the last block at 7. With three logs it is start + 4.
  uint64_t first_data_summary = start + total - 1 - logs_summarised;
  if (read_block(reader, first_data_summary + HOT_DATA) != 0) return -1;
  if (!journal_fits(reader.block + SUMMARY_ENTRIES_BYTES, NAT_JOURNAL_ENTRIES,
                    NAT_JOURNAL_ENTRY_BYTES, node_limit))
    return 0;
  // Kept now, because the next read overwrites the block the journal lies in.
  keep_nat_journal(reader.block + SUMMARY_ENTRIES_BYTES, reader.view);
  if (read_block(reader, first_data_summary + COLD_DATA) != 0) return -1;
  *fits = journal_fits(reader.block + SUMMARY_ENTRIES_BYTES, SIT_JOURNAL_ENTRIES,
                       SIT_JOURNAL_ENTRY_BYTES, segment_limit);
  if (*fits) keep_sit_journal(reader.block + SUMMARY_ENTRIES_BYTES, reader.view);
  return 0;
}

// Reads both packs, which start one segment apart, and goes on with the current one. If only one
// is valid it is that one; if both are, the sign of the version difference decides: versions 7 and
// 8 choose the second pack, equal versions the first.
int check_with(Reader& reader, const MetadataLayout& layout) {
  uint64_t starts[PACK_COUNT] = {layout.cp_blkaddr,
                                 uint64_t{layout.cp_blkaddr} + BLOCKS_PER_SEGMENT};
  bool valid[PACK_COUNT];
  uint64_t versions[PACK_COUNT] = {0, 0};
  // A read that fails ends the check even when the other pack is good; only a pack that was read
  // and found invalid is passed over.
  for (unsigned i = 0; i < PACK_COUNT; ++i)
    if (read_pack(reader, starts[i], reader.checkpoint[i], &valid[i], &versions[i]) != 0) return -1;
  if (!valid[0] && !valid[1]) {
    errno = EUCLEAN;
    return -1;
  }
  // The later version wins, compared as the kernel does, across wraparound.
  unsigned current = !valid[0] || (valid[1] && static_cast<int64_t>(versions[1] - versions[0]) > 0);
  bool fits;
  // Only the current pack is held against the layout. If it does not fit, the check fails without
  // trying the older one.
  if (check_pack(reader, starts[current], reader.checkpoint[current], layout, &fits) != 0)
    return -1;
  if (!fits) {
    errno = EUCLEAN;
    return -1;
  }
  // Filled only after every check has passed; the journals were already kept by check_pack.
  if (reader.view != nullptr) {
    const unsigned char* checkpoint = reader.checkpoint[current];
    reader.view->version = versions[current];
    reader.view->pack_start = starts[current];
    reader.view->flags = little_endian_32(checkpoint + CKPT_FLAGS_OFFSET);
    reader.view->reserved_segments = little_endian_32(checkpoint + RSVD_SEGMENT_COUNT_OFFSET);
    // The view holds the node logs in slots 0 to 2 and the data logs in 3 to 5. The allocation
    // types lie the other way round on the disk, data first, so the two index expressions at the
    // end of the loop are swapped.
    for (unsigned i = 0; i < CURSEGS_PER_KIND; ++i) {
      unsigned node = i;
      unsigned data = CURSEGS_PER_KIND + i;
      reader.view->current_segments[node] =
          little_endian_32(checkpoint + CUR_NODE_SEGNO_OFFSET + 4 * i);
      reader.view->current_segments[data] =
          little_endian_32(checkpoint + CUR_DATA_SEGNO_OFFSET + 4 * i);
      reader.view->current_offsets[node] =
          little_endian_16(checkpoint + CUR_NODE_BLKOFF_OFFSET + 2 * i);
      reader.view->current_offsets[data] =
          little_endian_16(checkpoint + CUR_DATA_BLKOFF_OFFSET + 2 * i);
      reader.view->current_alloc_types[node] = checkpoint[ALLOC_TYPE_OFFSET + CURSEGS_PER_KIND + i];
      reader.view->current_alloc_types[data] = checkpoint[ALLOC_TYPE_OFFSET + i];
    }
    // The buffers are freed when read_with returns, and the bitmap and summary readers still need
    // fields of this block.
    std::memcpy(reader.view->first_block, checkpoint, BLOCK_SIZE);
  }
  return 0;
}

int read_with(Kernel& kernel, int fd, const SuperblockInfo& superblock, CheckpointView* view) {
  // One allocation holds three blocks: the scratch block for reads, then the first block of each
  // pack.
  auto* blocks = static_cast<unsigned char*>(
      allocate_aligned(DIRECT_IO_ALIGNMENT, (1 + PACK_COUNT) * BLOCK_SIZE));
  if (blocks == nullptr) return -1;
  Reader reader{kernel, fd, blocks, {blocks + BLOCK_SIZE, blocks + 2 * BLOCK_SIZE}, view};
  int result = check_with(reader, superblock.layout);
  free_aligned(blocks);
  return result;
}
}  // namespace

int check_checkpoint(Kernel& kernel, int fd, const SuperblockInfo& superblock) {
  return read_with(kernel, fd, superblock, nullptr);
}

int read_checkpoint_view(Kernel& kernel, int fd, const SuperblockInfo& superblock,
                         CheckpointView* view) {
  // The journals are filled late, and not at all if an earlier check fails, so their counts start
  // at zero rather than at whatever the caller's memory held.
  view->sit_journal_entries = 0;
  view->nat_journal_entries = 0;
  return read_with(kernel, fd, superblock, view);
}

namespace {
constexpr size_t VERSION_BITMAPS_OFFSET = 192;
constexpr uint32_t LARGE_NAT_BITMAP_FLAG = 0x400;
constexpr size_t BITMAP_CHECKSUM_BYTES = 4;

// Where the kernel finds each bitmap (__bitmap_ptr): with large NAT bitmaps
// both follow a checksum, the NAT's first; with payload blocks the SIT's fills
// them and the NAT's stays in the checkpoint block; else the SIT's comes first.
void locate_bitmap(const SuperblockInfo& superblock, const CheckpointView& view,
                   VersionBitmap which, uint64_t* at, uint64_t* room) {
  // Both positions count bytes from the start of the pack: at is where the bitmap begins, room
  // where the space for it ends. With neither payload nor the large flag, a SIT bitmap of 64 bytes
  // puts the NAT's at 192 + 64 = 256. With the flag, a NAT bitmap of 256 bytes puts the SIT's at
  // 196 + 256 = 452.
  uint32_t sit_bytes = little_endian_32(view.first_block + SIT_BITMAP_BYTES_OFFSET);
  uint32_t nat_bytes = little_endian_32(view.first_block + NAT_BITMAP_BYTES_OFFSET);
  uint64_t payload = superblock.layout.cp_payload;
  *room = BLOCK_SIZE;
  if (view.flags & LARGE_NAT_BITMAP_FLAG) {
    *at = VERSION_BITMAPS_OFFSET + BITMAP_CHECKSUM_BYTES +
          (which == VersionBitmap::Sit ? uint64_t{nat_bytes} : 0);
  } else if (payload > 0) {
    *at = which == VersionBitmap::Sit ? BLOCK_SIZE : VERSION_BITMAPS_OFFSET;
    // Only this bitmap may run over several blocks: with a payload of 2 it may fill the pack's
    // second and third.
    if (which == VersionBitmap::Sit) *room = (1 + payload) * BLOCK_SIZE;
  } else {
    *at = VERSION_BITMAPS_OFFSET + (which == VersionBitmap::Nat ? uint64_t{sit_bytes} : 0);
  }
}
}  // namespace

// Returns the bitmap in memory from malloc, which the caller frees, or null with errno set. Only
// the bytes that lie past the pack's first block are read from the disk.
unsigned char* read_version_bitmap(Kernel& kernel, int fd, const SuperblockInfo& superblock,
                                   const CheckpointView& view, VersionBitmap which,
                                   uint32_t* bitmap_bytes) {
  *bitmap_bytes =
      little_endian_32(view.first_block + (which == VersionBitmap::Sit ? SIT_BITMAP_BYTES_OFFSET
                                                                       : NAT_BITMAP_BYTES_OFFSET));
  uint64_t at;
  uint64_t room;
  locate_bitmap(superblock, view, which, &at, &room);
  // Both sizes come from the disk. An empty bitmap is refused as damage, and one reaching past its
  // room would take in bytes that are not its own.
  if (*bitmap_bytes == 0 || at + *bitmap_bytes > room) {
    errno = EUCLEAN;
    return nullptr;
  }
  auto* block = static_cast<unsigned char*>(allocate_aligned(DIRECT_IO_ALIGNMENT, BLOCK_SIZE));
  if (block == nullptr) return nullptr;
  auto* bitmap = static_cast<unsigned char*>(std::malloc(*bitmap_bytes));
  if (bitmap == nullptr) {
    free_aligned(block);
    return nullptr;
  }
  // Copies block by block. A SIT bitmap of 5000 bytes in the payload starts at 4096 with 4096-byte
  // blocks: the first round takes 4096 bytes of pack block 1, the second the other 904 from block
  // 2.
  for (uint64_t done = 0; done < *bitmap_bytes;) {
    uint64_t pack_block = (at + done) / BLOCK_SIZE;
    uint64_t within = (at + done) % BLOCK_SIZE;
    uint64_t length = BLOCK_SIZE - within;
    if (length > *bitmap_bytes - done) length = *bitmap_bytes - done;
    const unsigned char* source = view.first_block;
    if (pack_block > 0) {
      if (read_metadata_block(kernel, fd, block, view.pack_start + pack_block) != 0) {
        // Saved because the calls that free memory may change errno.
        int saved = errno;
        std::free(bitmap);
        free_aligned(block);
        errno = saved;
        return nullptr;
      }
      source = block;
    }
    std::memcpy(bitmap + done, source + within, length);
    done += length;
  }
  free_aligned(block);
  return bitmap;
}

// Bits count from the top of each byte: index 10 is byte 1 under mask 0x20. The index is not
// checked, so it has to be below eight times the bitmap's size in bytes.
bool version_bit(const unsigned char* bitmap, uint64_t index) {
  return bitmap[index / 8] & (0x80 >> (index % 8));
}

// Gives the summary entries of one data log, data_log being 0 to 2 from hot to cold. The caller's
// entries must have room for a whole segment's worth.
int read_current_data_summary(Kernel& kernel, int fd, const CheckpointView& view, unsigned data_log,
                              unsigned char* entries) {
  // A compacted summary may hold fewer entries than a segment has blocks; those past the log's
  // offset stay zero.
  std::memset(entries, 0, BLOCKS_PER_SEGMENT * SUMMARY_ENTRY_BYTES);
  auto* block = static_cast<unsigned char*>(allocate_aligned(DIRECT_IO_ALIGNMENT, BLOCK_SIZE));
  if (block == nullptr) return -1;
  const unsigned char* checkpoint = view.first_block;
  uint32_t total = little_endian_32(checkpoint + PACK_TOTAL_BLOCKS_OFFSET);
  int result = 0;
  if (view.flags & COMPACT_SUMMARY_FLAG) {
    // read_compacted_summaries: both journals, then each data log's entries up
    // to its offset (all of them for a log that fills holes), across blocks
    // that end where a footer would begin.
    uint64_t address = view.pack_start + little_endian_32(checkpoint + PACK_START_SUM_OFFSET);
    result = read_metadata_block(kernel, fd, block, address);
    size_t offset = 2 * JOURNAL_BYTES;
    // The entries of all logs follow one another without a gap, so the earlier logs have to be
    // stepped through to find where the wanted one begins. Only its own are copied.
    for (unsigned log = 0; result == 0 && log <= data_log; ++log) {
      unsigned index = CURSEGS_PER_KIND + log;
      uint32_t count =
          view.current_alloc_types[index] != 0 ? BLOCKS_PER_SEGMENT : view.current_offsets[index];
      for (uint32_t i = 0; result == 0 && i < count; ++i) {
        if (log == data_log)
          std::memcpy(entries + i * SUMMARY_ENTRY_BYTES, block + offset, SUMMARY_ENTRY_BYTES);
        offset += SUMMARY_ENTRY_BYTES;
        // Goes on in this block while another whole entry fits before the footer's place. With
        // 4096-byte blocks the first one starts its entries at 1014 and holds 439 of them; a later
        // one starts at 0 and holds 584.
        if (offset + SUMMARY_ENTRY_BYTES <= BLOCK_SIZE - 5) continue;
        result = read_metadata_block(kernel, fd, block, ++address);
        offset = 0;
      }
    }
  } else {
    uint32_t logs_summarised =
        (view.flags & (UMOUNT_FLAG | FASTBOOT_FLAG)) ? 2 * CURSEGS_PER_KIND : CURSEGS_PER_KIND;
    // The data logs' summaries come first, so data_log is added as it is, in the same arithmetic
    // as in check_pack.
    result = read_metadata_block(kernel, fd, block,
                                 view.pack_start + total - 1 - logs_summarised + data_log);
    // Takes the entries alone, leaving out the journal and the footer behind them.
    if (result == 0) std::memcpy(entries, block, SUMMARY_ENTRIES_BYTES);
  }
  free_aligned(block);
  return result;
}
