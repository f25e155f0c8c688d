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

// The metadata layout that goes with a block count: segment 0 at block 512,
// eleven metadata segments, the rest main area, the checkpoint packs at
// CHECKPOINT_BLKADDR and one segment further.
constexpr uint32_t CHECKPOINT_BLKADDR = 2;
// The SIT's two copies, a segment each, after the checkpoint packs; the
// checkpoint's version bitmap picks the copy of each SIT block.
constexpr uint32_t SIT_BLKADDR = CHECKPOINT_BLKADDR + 2 * 512;
constexpr uint32_t SIT_BLOCKS_PER_COPY = 512;
constexpr uint32_t SIT_BITMAP_BYTES = SIT_BLOCKS_PER_COPY / 8;
constexpr uint32_t METADATA_SEGMENTS = 11;  // 2 checkpoint, 2 SIT, 4 NAT, 3 SSA
constexpr uint32_t NAT_SEGMENTS = 4;
constexpr uint32_t NAT_BLKADDR = 2560;   // its first copy; the second a segment further
constexpr uint32_t SSA_BLKADDR = 4608;   // a block a main segment
constexpr uint32_t MAIN_BLKADDR = 6144;  // segment 0 at 512, then the eleven
uint32_t segment_count_of(uint64_t block_count);
uint32_t main_segments_of(uint64_t block_count);
// The first node id past the NAT area.
constexpr uint32_t NODE_ID_LIMIT = NAT_SEGMENTS / 2 * 512 * 455;

// A checkpoint pack, as the mounted kernel writes it.
struct CheckpointFields {
  enum class Summaries { Compact, Normal, NormalWithNodes };
  uint64_t version = 1;
  uint64_t user_block_count = 0;
  uint64_t valid_block_count = 4096;
  uint32_t reserved_segments = 10;
  uint32_t overprovision_segments = 20;
  std::array<uint32_t, 3> node_segnos = {};
  std::array<uint32_t, 3> data_segnos = {};
  uint32_t valid_node_count = 16;
  Summaries summaries = Summaries::Compact;
  std::vector<uint32_t> sit_journal;            // segment numbers
  std::vector<uint32_t> sit_journal_valid;      // their valid blocks, where given (else 0)
  std::vector<uint32_t> sit_second_copy;        // SIT blocks whose current copy is the second
  std::vector<uint32_t> nat_journal;            // node ids
  std::vector<uint32_t> nat_journal_addresses;  // their block addresses, where given (else 0)
  std::array<uint32_t, 3> node_offsets = {7, 7, 7};
  std::array<uint32_t, 3> data_offsets = {9, 9, 9};
  std::array<uint32_t, 6> alloc_types = {};  // the kernel's order: data logs, then node logs
  // The parent node of each block the data logs' current segments hold, by
  // offset; written where the pack keeps them (Normal forms only).
  std::array<std::vector<uint32_t>, 3> data_summaries;
};

// As mkfs leaves it: the current segments in the middle of the main area,
// their SIT entries in the journal.
CheckpointFields fresh_checkpoint(uint64_t block_count);

// As a resize to block_count leaves it: a new version, the counts and current
// segments moved inside the smaller main area; with drain_journal, the SIT
// journal without entries past the new end (what kernels after 5.10 do).
CheckpointFields resized_checkpoint(const CheckpointFields& before, uint64_t block_count,
                                    bool drain_journal);

// The pack's blocks as one byte string: the checkpoint block, the summary
// blocks, and the checkpoint block again.
std::vector<unsigned char> checkpoint_pack(const CheckpointFields& fields);
// Writes the pack into the image file at path, the one of the two slots that
// its version takes (odd: the first).
void write_checkpoint(const std::string& path, const CheckpointFields& fields);
uint64_t checkpoint_pack_start(uint64_t version);

// Writes SIT entries of segments into the image: valid blocks by segment
// number, into the copy of each SIT block that second_copy names (the
// checkpoint's bitmap must agree). Other entries of a written block are 0.
void write_sit(const std::string& path, const std::vector<std::pair<uint32_t, uint32_t>>& valid,
               const std::vector<uint32_t>& second_copy = {});

// A SIT entry with its log type and the offsets of its valid blocks.
struct SitEntryFields {
  uint32_t segno;
  uint32_t type;
  std::vector<uint32_t> blocks;
};
// Writes whole SIT blocks of such entries (their first copy), other entries 0.
void write_sit_entries(const std::string& path, const std::vector<SitEntryFields>& entries);

// Writes the SSA block of segno: the parent node id of each block by offset.
void write_ssa(const std::string& path, uint32_t segno, const std::vector<uint32_t>& nids);

// Writes NAT entries into the first copy (the checkpoint's bitmap is 0).
struct NatEntryFields {
  uint32_t nid;
  uint32_t ino;
  uint32_t block_address;
};
void write_nat(const std::string& path, const std::vector<NatEntryFields>& entries);

// The first 8 KiB of a device: both superblock copies, identical, with some
// filler in the fields the tool does not read so that a comparison that
// skipped them would be noticed.
std::vector<unsigned char> superblock_area(const SuperblockFields& fields);

// Writes both superblock copies in place, leaving the rest of the image.
void put_superblocks(const std::string& path, const SuperblockFields& fields);

void put_u32(std::vector<unsigned char>& bytes, size_t offset, uint32_t value);
void put_u64(std::vector<unsigned char>& bytes, size_t offset, uint64_t value);
uint64_t get_u64(const std::vector<unsigned char>& bytes, size_t offset);

// Block count stored in each copy of the image file at path.
uint64_t block_count_in_copy(const std::string& path, size_t copy_offset);

// Sets the block count, and the segment and section counts that follow from
// it, of both copies of the image file at path.
void set_block_count(const std::string& path, uint64_t block_count);

std::string uuid_text(const std::array<unsigned char, 16>& uuid);
