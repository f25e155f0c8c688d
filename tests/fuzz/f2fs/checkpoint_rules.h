// The rules by which a mount picks and accepts a checkpoint pack, restated
// apart from the checker that the fuzz target judges, so that the two share
// no code: not the checksum, not the field offsets, not the order of checks.
#pragma once

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "f2fs/superblock.h"

namespace checkpoint_rules {
constexpr size_t BLOCK = 4096;
constexpr uint64_t SEGMENT = 512;  // blocks
using Block = std::array<uint8_t, BLOCK>;

// Little-endian, at any alignment.
inline uint64_t field(const uint8_t* bytes, size_t offset, int width) {
  uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = value << 8 | bytes[offset + i];
  return value;
}

inline void set_field(uint8_t* bytes, size_t offset, int width, uint64_t value) {
  for (int i = 0; i < width; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// CRC-32 (reflected 0xEDB88320) by table, where the checker shifts bit by bit;
// F2FS seeds it with its magic and skips the final inversion. Kept out of
// the fuzzer's comparison tracing, which its loop would only slow down.
#if defined(__clang__)
__attribute__((no_sanitize("coverage"), noinline))
#endif
inline uint32_t
crc(uint32_t value, const uint8_t* bytes, size_t length) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  for (size_t i = 0; i < length; ++i) value = table[(value ^ bytes[i]) & 0xFF] ^ (value >> 8);
  return value;
}

// The checksum sits where the block's u32 at 164 says, anywhere from the end
// of the fixed fields (192) to the last word; it covers every other byte.
constexpr size_t CHECKSUM_AT = 164;
inline bool checksum_place_valid(uint64_t at) { return at >= 192 && at <= BLOCK - 4; }

inline uint32_t block_checksum(const uint8_t* block, size_t at) {
  uint32_t value = crc(0xF2F52010, block, at);
  return crc(value, block + at + 4, BLOCK - at - 4);
}

inline bool sealed(const uint8_t* block) {
  uint64_t at = field(block, CHECKSUM_AT, 4);
  return checksum_place_valid(at) && field(block, at, 4) == block_checksum(block, at);
}

// Writes the checksum where the block says it goes, when that place is valid.
inline void seal(uint8_t* block) {
  uint64_t at = field(block, CHECKSUM_AT, 4);
  if (checksum_place_valid(at)) set_field(block, at, 4, block_checksum(block, at));
}

// The checkpoint block's fields.
constexpr size_t VERSION = 0, USER_BLOCKS = 8, VALID_BLOCKS = 16, RESERVED = 24, OVERPROV = 28,
                 NODE_SEGNOS = 36, NODE_BLKOFFS = 68, DATA_SEGNOS = 84, DATA_BLKOFFS = 116,
                 FLAGS = 132, TOTAL = 136, START_SUM = 140, VALID_NODES = 144;
constexpr uint32_t FLAG_UMOUNT = 1, FLAG_COMPACT = 4, FLAG_FASTBOOT = 0x20;

// A journal: a u16 count, then entries that each begin with a u32 number (a
// node id, a segment number). In a compacted summary block the NAT journal
// comes first and the SIT journal right after it; in a normal summary block
// either follows the 512 seven-byte entries.
constexpr size_t JOURNAL_SIZE = BLOCK - 5 - 512 * 7;  // 507
constexpr size_t NORMAL_JOURNAL = 512 * 7;
constexpr size_t NAT_ENTRY = 13, SIT_ENTRY = 78;
constexpr uint64_t NAT_ROOM = (JOURNAL_SIZE - 2) / NAT_ENTRY;  // 38
constexpr uint64_t SIT_ROOM = (JOURNAL_SIZE - 2) / SIT_ENTRY;  // 6

inline bool journal_ok(const uint8_t* journal, size_t entry, uint64_t room, uint64_t limit) {
  uint64_t count = field(journal, 0, 2);
  if (count > room) return false;  // before any entry is looked at: they may lie past the block
  for (uint64_t i = 0; i < count; ++i)
    if (field(journal, 2 + i * entry, 4) >= limit) return false;
  return true;
}

// Node ids run from 0 to one past the last NAT entry of one NAT copy (half
// the NAT segments, 455 entries a block); ids 0 to 2 are the filesystem's own.
inline uint64_t node_id_limit(const MetadataLayout& layout) {
  return uint64_t{layout.segment_count_nat / 2} * SEGMENT * (BLOCK / 9);
}

// Returns 0 with the block in out, or the errno of a failed read (EIO for a
// short one).
using ReadBlock = std::function<int(uint64_t address, Block& out)>;

struct Outcome {
  int error_number;  // 0: a mount takes the checkpoint
};

// The fields of the checkpoint block that do not need another read.
inline bool fields_fit(const uint8_t* cp, const MetadataLayout& l) {
  uint64_t reserved = field(cp, RESERVED, 4);
  uint64_t meta = uint64_t{l.segment_count_ckpt} + l.segment_count_sit + l.segment_count_nat +
                  l.segment_count_ssa + reserved;
  if (!(meta < l.segment_count && meta >= 8)) return false;
  if (reserved == 0 || field(cp, OVERPROV, 4) == 0) return false;
  uint64_t user = field(cp, USER_BLOCKS, 8);
  if (user == 0 || user >= uint64_t{l.segment_count_main} * SEGMENT) return false;
  if (field(cp, VALID_BLOCKS, 8) > user) return false;
  if (field(cp, VALID_NODES, 4) > node_id_limit(l) ||
      node_id_limit(l) - field(cp, VALID_NODES, 4) < 3)
    return false;
  for (size_t segnos : {NODE_SEGNOS, DATA_SEGNOS})
    for (int i = 0; i < 3; ++i)
      if (field(cp, segnos + 4 * i, 4) >= l.segment_count_main) return false;
  // The six current segments are six different ones.
  for (int i = 0; i < 6; ++i)
    for (int j = i + 1; j < 6; ++j)
      if (field(cp, (i < 3 ? NODE_SEGNOS : DATA_SEGNOS) + 4 * (i % 3), 4) ==
          field(cp, (j < 3 ? NODE_SEGNOS : DATA_SEGNOS) + 4 * (j % 3), 4))
        return false;
  for (size_t blkoffs : {NODE_BLKOFFS, DATA_BLKOFFS})
    for (int i = 0; i < 3; ++i)
      if (field(cp, blkoffs + 2 * i, 2) >= SEGMENT) return false;
  uint64_t start_sum = field(cp, START_SUM, 4);
  // Room after the payload, and before the six summary blocks a pack may end with.
  return start_sum >= uint64_t{l.cp_payload} + 1 && start_sum + 1 + 6 <= SEGMENT;
}

// The mount's way: both packs' checkpoint blocks, each followed by its last
// block when the first is sound, then the summaries of the winner, hot data's
// (the NAT journal) before cold data's (the SIT journal). The first failed
// read ends it.
inline Outcome judge(const MetadataLayout& l, const ReadBlock& read) {
  struct Pack {
    uint64_t start;
    Block cp;
    bool whole = false;
  } packs[2];
  Block block;
  for (int p = 0; p < 2; ++p) {
    Pack& pack = packs[p];
    pack.start = l.cp_blkaddr + p * SEGMENT;
    if (int e = read(pack.start, pack.cp)) return {e};
    uint64_t total = field(pack.cp.data(), TOTAL, 4);
    if (!sealed(pack.cp.data()) || total < 3 || total > SEGMENT) continue;
    if (int e = read(pack.start + total - 1, block)) return {e};
    pack.whole = sealed(block.data()) &&
                 field(block.data(), VERSION, 8) == field(pack.cp.data(), VERSION, 8);
  }
  const Pack* chosen;
  if (packs[0].whole && packs[1].whole) {
    uint64_t first = field(packs[0].cp.data(), VERSION, 8);
    uint64_t second = field(packs[1].cp.data(), VERSION, 8);
    // Later by a step of less than half the version space, wrapping around.
    bool second_later = second != first && second - first < (uint64_t{1} << 63);
    chosen = second_later ? &packs[1] : &packs[0];
  } else if (packs[0].whole || packs[1].whole) {
    chosen = packs[0].whole ? &packs[0] : &packs[1];
  } else {
    return {EUCLEAN};
  }
  const uint8_t* cp = chosen->cp.data();
  if (!fields_fit(cp, l)) return {EUCLEAN};
  uint64_t flags = field(cp, FLAGS, 4);
  uint64_t total = field(cp, TOTAL, 4);
  uint64_t nodes = node_id_limit(l), segments = l.segment_count_main;
  if (flags & FLAG_COMPACT) {
    if (int e = read(chosen->start + field(cp, START_SUM, 4), block)) return {e};
    bool ok = journal_ok(block.data(), NAT_ENTRY, NAT_ROOM, nodes) &&
              journal_ok(block.data() + JOURNAL_SIZE, SIT_ENTRY, SIT_ROOM, segments);
    return {ok ? 0 : EUCLEAN};
  }
  uint64_t summaries = flags & (FLAG_UMOUNT | FLAG_FASTBOOT) ? 6 : 3;
  // The summaries and the closing checkpoint block must fit after the first one.
  if (summaries + 1 >= total) return {EUCLEAN};
  uint64_t hot_data = chosen->start + total - 1 - summaries;
  if (int e = read(hot_data, block)) return {e};
  if (!journal_ok(block.data() + NORMAL_JOURNAL, NAT_ENTRY, NAT_ROOM, nodes)) return {EUCLEAN};
  if (int e = read(hot_data + 2, block)) return {e};
  return {journal_ok(block.data() + NORMAL_JOURNAL, SIT_ENTRY, SIT_ROOM, segments) ? 0 : EUCLEAN};
}
}  // namespace checkpoint_rules
