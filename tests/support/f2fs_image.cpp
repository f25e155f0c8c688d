/*
 * Builds F2FS metadata byte by byte and writes it into image files that must already exist. Values
 * go from the field structs through the little-endian put helpers into a memory buffer, which is
 * then written at a block address taken from the layout constants. The segment arithmetic is
 * shared by the superblock and checkpoint code, so both describe the same main area for one block
 * count. A failed open, read or write aborts the process, so a test never goes on with a half-made
 * image.
 */
#include "support/f2fs_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "base/crc32.h"

namespace {
constexpr size_t COPY_BYTES = 3072;

void write_copy(std::vector<unsigned char>& area, size_t base, const SuperblockFields& fields) {
  // The filler goes in first and the known fields overwrite it. 3072 bytes run from a copy's start
  // to the end of its 4096-byte block: 1024 to 4095, and 5120 to 8191.
  for (size_t i = 0; i < COPY_BYTES; ++i) area[base + i] = static_cast<unsigned char>(i * 7 + 3);
  put_u32(area, base + 0, fields.magic);
  put_u32(area, base + 16, fields.log_blocksize);
  put_u32(area, base + 20, fields.log_blocks_per_seg);
  put_u32(area, base + 24, fields.segs_per_sec);
  put_u64(area, base + 36, fields.block_count);
  // The section count; max keeps a crafted segs_per_sec of 0 from dividing by zero.
  put_u32(area, base + 44,
          main_segments_of(fields.block_count) / std::max(fields.segs_per_sec, 1u));
  put_u32(area, base + 48, segment_count_of(fields.block_count));
  put_u32(area, base + 52, 2);
  put_u32(area, base + 56, 2);
  put_u32(area, base + 60, NAT_SEGMENTS);
  put_u32(area, base + 64, 3);
  put_u32(area, base + 68, main_segments_of(fields.block_count));
  put_u32(area, base + 76, CHECKPOINT_BLKADDR);
  put_u32(area, base + 80, SIT_BLKADDR);
  put_u32(area, base + 1664, 0);  // cp_payload
  put_u32(area, base + 28, 1);    // secs_per_zone
  put_u32(area, base + 84, NAT_BLKADDR);
  put_u32(area, base + 88, SSA_BLKADDR);
  put_u32(area, base + 92, MAIN_BLKADDR);
  put_u32(area, base + 2180, 0);  // features
  area[base + 2201] = 0;          // no device list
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

// Writes the full 8192 bytes, so the gaps before the copies (0 to 1023 and 4096 to 5119) become
// zero too.
void put_superblocks(const std::string& path, const SuperblockFields& fields) {
  std::vector<unsigned char> area = superblock_area(fields);
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0 || pwrite(fd, area.data(), area.size(), 0) != static_cast<ssize_t>(area.size()))
    std::abort();
  close(fd);
}

uint64_t block_count_in_copy(const std::string& path, size_t copy_offset) {
  std::vector<unsigned char> bytes(8);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || pread(fd, bytes.data(), 8, static_cast<off_t>(copy_offset + 36)) != 8) std::abort();
  close(fd);
  return get_u64(bytes, 0);
}

void set_block_count(const std::string& path, uint64_t block_count) {
  std::vector<unsigned char> bytes(8192);
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0 || pread(fd, bytes.data(), bytes.size(), 0) != 8192) std::abort();
  for (size_t copy : {FIRST_SUPERBLOCK, SECOND_SUPERBLOCK}) {
    // The field is 32 bits wide but is read with the 64-bit getter, so the mask drops its
    // neighbour. Each copy uses its own value, and 0 counts as 1.
    uint32_t segs_per_sec =
        std::max<uint32_t>(1, static_cast<uint32_t>(get_u64(bytes, copy + 24) & 0xFFFFFFFF));
    put_u64(bytes, copy + 36, block_count);
    put_u32(bytes, copy + 44, main_segments_of(block_count) / segs_per_sec);
    put_u32(bytes, copy + 48, segment_count_of(block_count));
    put_u32(bytes, copy + 68, main_segments_of(block_count));
  }
  if (pwrite(fd, bytes.data(), bytes.size(), 0) != 8192) std::abort();
  close(fd);
}

// One segment's worth of blocks is taken off because segment 0 starts at block 512, and a partial
// segment at the end is dropped. 655360 blocks give 1280 - 1 = 1279 segments; fewer than 1024 give
// 0.
uint32_t segment_count_of(uint64_t block_count) {
  return block_count / 512 > 1 ? static_cast<uint32_t>(block_count / 512 - 1) : 0;
}

// 1279 segments leave 1268 for the main area; eleven or fewer leave 0 instead of wrapping.
uint32_t main_segments_of(uint64_t block_count) {
  uint32_t segments = segment_count_of(block_count);
  return segments > METADATA_SEGMENTS ? segments - METADATA_SEGMENTS : 0;
}

// For 655360 blocks the main area has 1268 segments, so user_block_count is (1268 - 30) * 512 =
// 633856, the node logs take segments 634 to 636 and the data logs 637 to 639. With 30 main
// segments or fewer the count falls back to one segment, 512 blocks.
CheckpointFields fresh_checkpoint(uint64_t block_count) {
  CheckpointFields fields;
  uint32_t main = main_segments_of(block_count);
  fields.user_block_count = uint64_t{main > 30 ? main - 30 : 1} * 512;
  uint32_t middle = main / 2;
  for (uint32_t i = 0; i < 3; ++i) {
    fields.node_segnos[i] = middle + i;
    fields.data_segnos[i] = middle + 3 + i;
  }
  for (uint32_t segno : fields.node_segnos) fields.sit_journal.push_back(segno);
  for (uint32_t segno : fields.data_segnos) fields.sit_journal.push_back(segno);
  fields.nat_journal = {3, 4, 5};
  return fields;
}

// Raising the version by one also makes write_checkpoint use the other slot, so the earlier pack
// stays in the image. Shrinking the fresh 655360-block checkpoint to 262144 blocks leaves 500 main
// segments: the logs at 634 to 639 move to 8 to 13, and draining removes their journal entries. At
// 393216 blocks there are 756, and the logs stay where they are.
CheckpointFields resized_checkpoint(const CheckpointFields& before, uint64_t block_count,
                                    bool drain_journal) {
  CheckpointFields after = before;
  after.version = before.version + 1;
  uint32_t main = main_segments_of(block_count);
  after.user_block_count = uint64_t{main > 30 ? main - 30 : 1} * 512;
  after.valid_block_count = std::min(after.valid_block_count, after.user_block_count);
  // The moved logs take the lowest segments from 8 on that no log holds.
  auto taken = [&after](uint32_t segno) {
    return std::count(after.node_segnos.begin(), after.node_segnos.end(), segno) +
               std::count(after.data_segnos.begin(), after.data_segnos.end(), segno) >
           0;
  };
  uint32_t next = 8;
  for (auto* segnos : {&after.node_segnos, &after.data_segnos})
    for (uint32_t& segno : *segnos)
      if (segno >= main) {
        while (taken(next)) ++next;
        // Stepping past the segment just given out keeps two logs from sharing one.
        segno = next++;
      }
  if (drain_journal)
    std::erase_if(after.sit_journal, [main](uint32_t segno) { return segno >= main; });
  return after;
}

namespace {
constexpr size_t BLOCK = 4096;
// 507 bytes: what a summary block has left after 512 entries of 7 bytes and a 5-byte footer.
constexpr size_t JOURNAL = BLOCK - 5 - 512 * 7;

void put_u16(std::vector<unsigned char>& bytes, size_t offset, uint32_t value) {
  bytes[offset] = static_cast<unsigned char>(value);
  bytes[offset + 1] = static_cast<unsigned char>(value >> 8);
}

// A journal is a 2-byte count followed by packed entries: 13 bytes for NAT (node id, version byte,
// inode, address) and 78 for SIT (segment number, then a 74-byte entry). Its 507 bytes hold at
// most 38 NAT or 6 SIT entries, and callers must stay within that, since in the compact form the
// SIT journal follows the NAT journal directly.
void put_journals(std::vector<unsigned char>& pack, size_t nat_at, size_t sit_at,
                  const CheckpointFields& fields) {
  put_u16(pack, nat_at, static_cast<uint32_t>(fields.nat_journal.size()));
  for (size_t i = 0; i < fields.nat_journal.size(); ++i) {
    put_u32(pack, nat_at + 2 + 13 * i, fields.nat_journal[i]);
    put_u32(pack, nat_at + 2 + 13 * i + 5, fields.nat_journal[i]);  // its own inode
    if (i < fields.nat_journal_addresses.size())
      put_u32(pack, nat_at + 2 + 13 * i + 9, fields.nat_journal_addresses[i]);
  }
  put_u16(pack, sit_at, static_cast<uint32_t>(fields.sit_journal.size()));
  for (size_t i = 0; i < fields.sit_journal.size(); ++i) {
    put_u32(pack, sit_at + 2 + 78 * i, fields.sit_journal[i]);
    uint32_t valid = i < fields.sit_journal_valid.size() ? fields.sit_journal_valid[i] : 0;
    put_u16(pack, sit_at + 2 + 78 * i + 4, valid);
  }
}
}  // namespace

// The pack is 3, 5 or 8 blocks long: one compact summary block, three for the data logs, or six
// with the node logs, between the two checkpoint blocks. The node logs' summary blocks stay zero,
// and data_summaries is ignored in the compact form.
std::vector<unsigned char> checkpoint_pack(const CheckpointFields& fields) {
  using Summaries = CheckpointFields::Summaries;
  uint32_t summaries = fields.summaries == Summaries::Compact  ? 1
                       : fields.summaries == Summaries::Normal ? 3
                                                               : 6;
  uint32_t total = summaries + 2;
  std::vector<unsigned char> pack(total * BLOCK, 0);
  for (size_t i = 192; i < BLOCK; ++i) pack[i] = static_cast<unsigned char>(i * 5 + 1);
  put_u64(pack, 0, fields.version);
  put_u64(pack, 8, fields.user_block_count);
  put_u64(pack, 16, fields.valid_block_count);
  put_u32(pack, 24, fields.reserved_segments);
  put_u32(pack, 28, fields.overprovision_segments);
  put_u32(pack, 32, 100);  // free segments
  for (size_t i = 0; i < 3; ++i) {
    put_u32(pack, 36 + 4 * i, fields.node_segnos[i]);
    put_u16(pack, 68 + 2 * i, fields.node_offsets[i]);
    put_u32(pack, 84 + 4 * i, fields.data_segnos[i]);
    put_u16(pack, 116 + 2 * i, fields.data_offsets[i]);
  }
  for (size_t i = 0; i < 6; ++i) pack[176 + i] = static_cast<unsigned char>(fields.alloc_types[i]);
  uint32_t flags = fields.summaries == Summaries::Compact           ? 0x4
                   : fields.summaries == Summaries::NormalWithNodes ? 0x1
                                                                    : 0;
  put_u32(pack, 132, flags);
  put_u32(pack, 136, total);
  put_u32(pack, 140, 1);  // the summaries start after the checkpoint block
  put_u32(pack, 144, fields.valid_node_count);
  put_u32(pack, 156, SIT_BITMAP_BYTES);
  put_u32(pack, 160, 2 * SIT_BITMAP_BYTES);  // the NAT's, after the SIT's
  // Clears the filler from both version bitmaps, 64 bytes for the SIT and 128 for the NAT; a stray
  // bit would select a second copy.
  std::fill(pack.begin() + 192, pack.begin() + 192 + 3 * SIT_BITMAP_BYTES, 0);
  // Bits count from the top of each byte: SIT block 10 sets 0x20 in byte 193.
  for (uint32_t index : fields.sit_second_copy)
    pack[192 + index / 8] |= static_cast<unsigned char>(0x80 >> (index % 8));
  put_u32(pack, 164, BLOCK - 4);
  // The checksum covers the block up to its last four bytes, including its own offset stored at
  // 164, so every checkpoint field has to be in place before this line. The journals lie in later
  // blocks and are not covered.
  put_u32(pack, BLOCK - 4, crc32_le(0xF2F52010, pack.data(), BLOCK - 4));
  if (fields.summaries == Summaries::Compact) {
    put_journals(pack, BLOCK, BLOCK + JOURNAL, fields);
  } else {
    // hot data's summary carries the NAT journal, cold data's the SIT journal
    put_journals(pack, BLOCK + 512 * 7, 3 * BLOCK + 512 * 7, fields);
    for (size_t log = 0; log < 3; ++log)
      for (size_t i = 0; i < fields.data_summaries[log].size(); ++i)
        put_u32(pack, (1 + log) * BLOCK + 7 * i, fields.data_summaries[log][i]);
  }
  // Comes after the checksum so that the closing block matches the first one exactly.
  std::copy(pack.begin(), pack.begin() + BLOCK, pack.end() - BLOCK);
  return pack;
}

// Version 1 starts at block 2, byte 8192; version 2 at block 514, byte 2105344.
uint64_t checkpoint_pack_start(uint64_t version) {
  return (CHECKPOINT_BLKADDR + (version % 2 == 1 ? 0 : 512)) * BLOCK;
}

void write_checkpoint(const std::string& path, const CheckpointFields& fields) {
  std::vector<unsigned char> pack = checkpoint_pack(fields);
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0 || pwrite(fd, pack.data(), pack.size(),
                       static_cast<off_t>(checkpoint_pack_start(fields.version))) !=
                    static_cast<ssize_t>(pack.size()))
    std::abort();
  // Both slots lie inside the device, written or not.
  struct stat st;
  off_t both_slots = (CHECKPOINT_BLKADDR + 2 * 512) * BLOCK;
  if (fstat(fd, &st) != 0 || (st.st_size < both_slots && ftruncate(fd, both_slots) != 0))
    std::abort();
  close(fd);
}

// A SIT block holds 55 entries of 74 bytes: segment 634 is entry 29 of block 11, at byte 2146.
// Entries are grouped by block because each block is written whole, so a later call for another
// segment of the same block zeroes the earlier one. Only the count is set; the type and the
// valid-block map stay 0.
void write_sit(const std::string& path, const std::vector<std::pair<uint32_t, uint32_t>>& valid,
               const std::vector<uint32_t>& second_copy) {
  std::map<uint32_t, std::vector<unsigned char>> blocks;
  for (auto [segno, count] : valid) {
    std::vector<unsigned char>& block = blocks[segno / 55];
    block.resize(BLOCK, 0);
    put_u16(block, (segno % 55) * 74, count);
  }
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  for (auto& [index, block] : blocks) {
    bool second = std::count(second_copy.begin(), second_copy.end(), index) > 0;
    // SIT block 11 goes to block 1037, or to 1549 for its second copy.
    off_t at = static_cast<off_t>(SIT_BLKADDR + index + (second ? SIT_BLOCKS_PER_COPY : 0)) * BLOCK;
    if (pwrite(fd, block.data(), BLOCK, at) != static_cast<ssize_t>(BLOCK)) std::abort();
  }
  // Both copies lie inside the device, written or not.
  struct stat st;
  off_t both_copies = static_cast<off_t>(SIT_BLKADDR + 2 * SIT_BLOCKS_PER_COPY) * BLOCK;
  if (fstat(fd, &st) != 0 || (st.st_size < both_copies && ftruncate(fd, both_copies) != 0))
    std::abort();
  close(fd);
}

std::string uuid_text(const std::array<unsigned char, 16>& uuid) {
  std::string text;
  char pair[3];
  for (unsigned char byte : uuid) {
    // Two digits keep leading zeros, so 0x0a becomes "0a" and the text always has 32 digits,
    // without dashes.
    std::snprintf(pair, sizeof pair, "%02x", byte);
    text += pair;
  }
  return text;
}

namespace {
void write_at(const std::string& path, const std::vector<unsigned char>& bytes, uint64_t block) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0 || pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(block * BLOCK)) !=
                    static_cast<ssize_t>(bytes.size()))
    std::abort();
  close(fd);
}
}  // namespace

void write_sit_entries(const std::string& path, const std::vector<SitEntryFields>& entries) {
  std::map<uint32_t, std::vector<unsigned char>> blocks;
  for (const SitEntryFields& entry : entries) {
    std::vector<unsigned char>& block = blocks[entry.segno / 55];
    block.resize(BLOCK, 0);
    size_t at = (entry.segno % 55) * 74;
    // The count takes the low 10 bits and the type the bits above: three blocks of type 1 give
    // 1027. The count is the list's length, so an offset listed twice would count twice but set
    // one map bit.
    put_u16(block, at, static_cast<uint32_t>(entry.blocks.size()) | entry.type << 10);
    for (uint32_t offset : entry.blocks)
      block[at + 2 + offset / 8] |= static_cast<unsigned char>(0x80 >> (offset % 8));
  }
  for (auto& [index, block] : blocks) write_at(path, block, SIT_BLKADDR + index);
}

// Entries are 7 bytes apart and only the node id is filled in. Pass at most 512 ids, one for each
// block of the segment.
void write_ssa(const std::string& path, uint32_t segno, const std::vector<uint32_t>& nids) {
  std::vector<unsigned char> block(BLOCK, 0);
  for (size_t i = 0; i < nids.size(); ++i) put_u32(block, 7 * i, nids[i]);
  write_at(path, block, SSA_BLKADDR + segno);
}

void write_nat(const std::string& path, const std::vector<NatEntryFields>& entries) {
  std::map<uint32_t, std::vector<unsigned char>> blocks;
  for (const NatEntryFields& entry : entries) {
    std::vector<unsigned char>& block = blocks[entry.nid / 455];
    block.resize(BLOCK, 0);
    // A block holds 455 entries of 9 bytes; byte 0, the version, stays 0. Node id 1000 is entry 90
    // of block 2, at byte 810.
    size_t at = (entry.nid % 455) * 9;
    put_u32(block, at + 1, entry.ino);
    put_u32(block, at + 5, entry.block_address);
  }
  // The two NAT copies alternate by segment, so every 512 blocks the address skips one segment:
  // index 511 goes to 2560 + 511, index 512 to 2560 + 1024.
  for (auto& [index, block] : blocks) write_at(path, block, NAT_BLKADDR + 2 * index - index % 512);
}
