// The checkpoint checker over a device served from memory: two packs built
// field by field the way a kernel writes them, then bent (fields out of
// range, a last block that does not match, summaries out of place, bytes
// flipped with or without a fresh checksum), on a device that may end early
// or fail a read. Besides surviving, its verdict must be the one the mount's
// rules give (checkpoint_rules.h): which packs are whole, which one is
// taken, whether it fits; EUCLEAN for content the kernel refuses, the read's
// own errno or EIO for a read that fails; the blocks that the mount's way
// reads and no others, never more than six, each a whole aligned block.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <map>
#include <vector>

#include "checkpoint_rules.h"
#include "f2fs/checkpoint.h"
#include "f2fs/superblock.h"
#include "fuzz_input.h"
#include "support/f2fs_image.h"
#include "support/kernel_double.h"

namespace {
using namespace checkpoint_rules;
using Bytes = std::vector<unsigned char>;

constexpr int DEVICE_FD = 1000;  // never opened: every read is answered here
constexpr int MOST_READS = 6;    // two blocks of each pack, two summary blocks

// One of the listed values by the next byte when it is below 128, else a raw
// value of width bytes from the input. Half the bytes choose from the list,
// so that a mutation lands on a boundary value as often as on a raw one.
uint64_t pick(FuzzInput& in, int width, std::initializer_list<uint64_t> choices) {
  uint8_t choice = in.byte();
  if (choice < 128) return choices.begin()[choice % choices.size()];
  return in.number(width);
}

// The device: the blocks written, zeros elsewhere up to its end, which need
// not fall on a block boundary; its read_fails-th block read (from 1) fails.
struct Device {
  std::map<uint64_t, Block> blocks;
  uint64_t bytes = 0;
  int read_fails = 0;
  int read_errno = 0;

  Block contents(uint64_t address) const {
    auto found = blocks.find(address);
    return found == blocks.end() ? Block{} : found->second;
  }

  // How much of the block at address the device holds.
  size_t available(uint64_t address) const {
    if (address > bytes / BLOCK) return 0;
    uint64_t rest = bytes - address * BLOCK;
    return rest < BLOCK ? rest : BLOCK;
  }
};

// The 8 KiB superblock read comes first and is served from the area; after
// it, only block reads of the device.
class MemoryDevice final : public KernelDouble {
 public:
  ssize_t read_at(int fd, void* buffer, size_t length, uint64_t offset) override {
    require(fd == DEVICE_FD, "read of another descriptor");
    require(reinterpret_cast<uintptr_t>(buffer) % DIRECT_IO_ALIGNMENT == 0,
            "buffer unfit for direct I/O");
    if (area != nullptr) {
      require(length == area->size() && offset == 0, "superblock read not 8 KiB at 0");
      std::memcpy(buffer, area->data(), length);
      return static_cast<ssize_t>(length);
    }
    require(length == BLOCK && offset % BLOCK == 0, "read other than one aligned block");
    require(++reads <= MOST_READS, "more than six reads");
    if (reads == device->read_fails) {
      errno = device->read_errno;
      return -1;
    }
    uint64_t address = offset / BLOCK;
    size_t got = device->available(address);
    std::memcpy(buffer, device->contents(address).data(), got);
    return static_cast<ssize_t>(got);
  }

  const Bytes* area = nullptr;
  const Device* device = nullptr;
  int reads = 0;
};

// The superblock's layout fields, at their places in both copies.
MetadataLayout read_layout(FuzzInput& in, SuperblockFields* fields, Bytes* area) {
  fields->block_count = pick(in, 8, {393216, 655360, 1024 * 512, 16 * 512});
  uint64_t count = fields->block_count;
  *area = superblock_area(*fields);
  MetadataLayout l;
  l.segment_count = static_cast<uint32_t>(pick(in, 4, {segment_count_of(count), 11, 12, 0}));
  l.segment_count_ckpt = static_cast<uint32_t>(pick(in, 4, {2, 0, 1}));
  l.segment_count_sit = static_cast<uint32_t>(pick(in, 4, {2, 0, 1}));
  l.segment_count_nat = static_cast<uint32_t>(pick(in, 4, {NAT_SEGMENTS, 0, 1, 2, 3}));
  l.segment_count_ssa = static_cast<uint32_t>(pick(in, 4, {3, 0, 1}));
  l.segment_count_main =
      static_cast<uint32_t>(pick(in, 4, {main_segments_of(count), 0, 1, 64, 30}));
  l.cp_blkaddr = static_cast<uint32_t>(pick(in, 4, {CHECKPOINT_BLKADDR, 0, 1, 512, 0xFFFFFFFF}));
  l.cp_payload = static_cast<uint32_t>(pick(in, 4, {0, 1, 3, 504, 505}));
  l.sit_blkaddr = static_cast<uint32_t>(pick(in, 4, {SIT_BLKADDR, 0, 0xFFFFFFFF}));
  // Where the areas after the SIT begin, which the checkpoint's check does not
  // read: they follow from the counts, so that the input's bytes keep their meaning.
  l.nat_blkaddr = l.sit_blkaddr + l.segment_count_sit * SEGMENT;
  l.ssa_blkaddr = l.nat_blkaddr + l.segment_count_nat * SEGMENT;
  l.main_blkaddr = l.ssa_blkaddr + l.segment_count_ssa * SEGMENT;
  for (size_t copy : {FIRST_SUPERBLOCK, SECOND_SUPERBLOCK}) {
    put_u32(*area, copy + 48, l.segment_count);
    put_u32(*area, copy + 52, l.segment_count_ckpt);
    put_u32(*area, copy + 56, l.segment_count_sit);
    put_u32(*area, copy + 60, l.segment_count_nat);
    put_u32(*area, copy + 64, l.segment_count_ssa);
    put_u32(*area, copy + 68, l.segment_count_main);
    put_u32(*area, copy + 76, l.cp_blkaddr);
    put_u32(*area, copy + 80, l.sit_blkaddr);
    put_u32(*area, copy + 84, l.nat_blkaddr);
    put_u32(*area, copy + 88, l.ssa_blkaddr);
    put_u32(*area, copy + 92, l.main_blkaddr);
    put_u32(*area, copy + 1664, l.cp_payload);
  }
  return l;
}

void set(Bytes& bytes, size_t offset, int width, uint64_t value) {
  set_field(bytes.data(), offset, width, value);
}

Block block_of(const Bytes& bytes, size_t index) {
  Block block;
  std::memcpy(block.data(), bytes.data() + index * BLOCK, BLOCK);
  return block;
}

// A journal's entries: as the test images have them, or chosen one by one.
std::vector<uint32_t> journal_entries(FuzzInput& in, const std::vector<uint32_t>& fresh,
                                      uint64_t limit, unsigned most) {
  switch (in.byte() % 5) {
    case 0:
      return fresh;
    case 1:
      return {};
    case 2:
      return {0, static_cast<uint32_t>(limit - 1)};
    case 3:
      return {5, static_cast<uint32_t>(limit)};
  }
  std::vector<uint32_t> entries(in.byte() % (most + 2));
  for (uint32_t& entry : entries)
    entry = static_cast<uint32_t>(pick(in, 4, {3, limit - 1, limit, limit + 1, 0}));
  return entries;
}

enum class LastBlock { Matches, OtherVersion, BadChecksum, Missing };

// Writes the pack that starts at start into the device.
void write_pack(FuzzInput& in, const MetadataLayout& l, uint64_t block_count, uint64_t start,
                uint64_t default_version, Device& device) {
  if (in.byte() % 8 == 7) return;  // never written: whatever the device held
  CheckpointFields f = fresh_checkpoint(block_count);
  f.version = pick(in, 8,
                   {default_version, default_version + 2, 0, UINT64_MAX, uint64_t{1} << 63,
                    (uint64_t{1} << 63) - 1});
  uint64_t flags = pick(in, 4,
                        {FLAG_COMPACT, 0, FLAG_UMOUNT, FLAG_FASTBOOT, FLAG_COMPACT | FLAG_UMOUNT,
                         FLAG_UMOUNT | FLAG_FASTBOOT});
  bool compact = flags & FLAG_COMPACT;
  uint64_t summaries = compact ? 1 : flags & (FLAG_UMOUNT | FLAG_FASTBOOT) ? 6 : 3;
  f.summaries =
      compact ? CheckpointFields::Summaries::Compact : CheckpointFields::Summaries::Normal;
  uint64_t main = l.segment_count_main;
  uint64_t nodes = node_id_limit(l);
  f.nat_journal = journal_entries(in, f.nat_journal, nodes, NAT_ROOM);
  f.sit_journal = journal_entries(in, f.sit_journal, main, SIT_ROOM);
  Bytes pack = checkpoint_pack(f);
  Bytes cp(pack.begin(), pack.begin() + BLOCK);
  set(cp, FLAGS, 4, flags);
  uint64_t total = pick(in, 4, {summaries + 2, summaries + 1, 2, 3, SEGMENT, SEGMENT + 1});
  set(cp, TOTAL, 4, total);
  set(cp, START_SUM, 4, pick(in, 4, {1, l.cp_payload + 1, l.cp_payload, 505, 506}));
  uint64_t user = pick(in, 8, {f.user_block_count, main * SEGMENT - 1, main * SEGMENT, 0, 1});
  set(cp, USER_BLOCKS, 8, user);
  set(cp, VALID_BLOCKS, 8, pick(in, 8, {f.valid_block_count, user, user + 1, 0}));
  uint64_t others = uint64_t{l.segment_count_ckpt} + l.segment_count_sit + l.segment_count_nat +
                    l.segment_count_ssa;
  set(cp, RESERVED, 4,
      pick(in, 4,
           {f.reserved_segments, 0, l.segment_count - others, l.segment_count - others - 1,
            8 - others, 7 - others}));
  set(cp, OVERPROV, 4, pick(in, 4, {f.overprovision_segments, 0, 1}));
  set(cp, VALID_NODES, 4, pick(in, 4, {f.valid_node_count, nodes - 3, nodes - 2, 0}));
  for (unsigned changes = in.byte() % 4; changes > 0; --changes) {
    uint8_t which = in.byte() % 12;
    size_t log = which % 3;
    if (which < 6)
      set(cp, (which < 3 ? NODE_SEGNOS : DATA_SEGNOS) + 4 * log, 4,
          pick(in, 4, {main - 1, main, 0, main + 1}));
    else
      set(cp, (which < 9 ? NODE_BLKOFFS : DATA_BLKOFFS) + 2 * log, 2,
          pick(in, 2, {SEGMENT - 1, SEGMENT, 0}));
  }
  set(cp, CHECKSUM_AT, 4, pick(in, 4, {BLOCK - 4, 192, 191, BLOCK - 3, BLOCK, 1000}));
  seal(cp.data());

  // The summary blocks as a writer puts them, or a block or two off.
  Block first_summary = block_of(pack, 1);
  Block third_summary = block_of(pack, compact ? 1 : 3);
  if (compact) {
    set_field(first_summary.data(), 0, 2, pick(in, 2, {f.nat_journal.size(), NAT_ROOM + 1}));
    set_field(first_summary.data(), JOURNAL_SIZE, 2,
              pick(in, 2, {f.sit_journal.size(), SIT_ROOM + 1}));
  } else {
    set_field(first_summary.data(), NORMAL_JOURNAL, 2,
              pick(in, 2, {f.nat_journal.size(), NAT_ROOM + 1}));
    set_field(third_summary.data(), NORMAL_JOURNAL, 2,
              pick(in, 2, {f.sit_journal.size(), SIT_ROOM + 1}));
  }
  uint64_t shift = pick(in, 8, {0, 1, UINT64_MAX});
  uint64_t start_sum = field(cp.data(), START_SUM, 4);
  uint64_t logs = flags & (FLAG_UMOUNT | FLAG_FASTBOOT) ? 6 : 3;
  if (compact && start_sum < 2 * SEGMENT) {
    device.blocks[start + start_sum + shift] = first_summary;
  } else if (!compact && total > logs && total <= 2 * SEGMENT) {
    device.blocks[start + total - 1 - logs + shift] = first_summary;
    device.blocks[start + total - 1 - logs + shift + 2] = third_summary;
  }

  Block head;
  std::memcpy(head.data(), cp.data(), BLOCK);
  Block last = head;
  auto ending = static_cast<LastBlock>(in.byte() % 4);
  if (ending == LastBlock::OtherVersion) {
    set_field(last.data(), VERSION, 8, f.version + 1);
    seal(last.data());
  } else if (ending == LastBlock::BadChecksum) {
    last[8] ^= 0x40;
  }
  if (ending != LastBlock::Missing && total >= 1 && total <= 2 * SEGMENT)
    device.blocks[start + total - 1] = last;
  device.blocks[start] = head;
}

// Bytes flipped anywhere in what was written, the checksum kept stale or
// written afresh.
void flip_bytes(FuzzInput& in, Device& device) {
  for (unsigned flips = in.byte() % 4; flips > 0 && !device.blocks.empty(); --flips) {
    auto block = device.blocks.begin();
    std::advance(block, in.byte() % device.blocks.size());
    size_t offset = in.number(2) % BLOCK;
    block->second[offset] ^= static_cast<uint8_t>(in.byte() | 1);
    if (in.byte() % 2 == 1) seal(block->second.data());
  }
}

uint64_t device_bytes(FuzzInput& in, const MetadataLayout& l, const Device& device) {
  // Both packs' segments and every block written near them (a summary
  // shifted below block 0 wraps to the top of the address space).
  uint64_t second = (l.cp_blkaddr + SEGMENT) * BLOCK;
  uint64_t end = second + SEGMENT * BLOCK;
  for (const auto& [address, block] : device.blocks)
    if (address < uint64_t{1} << 36 && (address + 1) * BLOCK > end) end = (address + 1) * BLOCK;
  return pick(in, 8, {end, end - BLOCK, end - BLOCK / 2, second, second + BLOCK, 0});
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemoryDevice kernel;
  FuzzInput in(data, size);
  SuperblockFields fields;
  Bytes area;
  MetadataLayout layout = read_layout(in, &fields, &area);

  Device device;
  for (size_t i = 0; i < 2; ++i) device.blocks[i] = block_of(area, i);
  for (uint64_t p = 0; p < 2; ++p)
    write_pack(in, layout, fields.block_count, layout.cp_blkaddr + p * SEGMENT, 1 + p, device);
  flip_bytes(in, device);
  device.bytes = device_bytes(in, layout, device);
  device.read_fails = in.byte() % 8;  // 0: none
  static const int read_errnos[] = {EIO, ENXIO, EBADMSG};
  device.read_errno = read_errnos[in.byte() % 3];

  kernel.area = &area;
  kernel.device = &device;
  kernel.reads = 0;
  SuperblockInfo info;
  // Superblocks that the reader refuses are the superblock target's concern.
  if (read_superblocks(kernel, DEVICE_FD, &info) != 0) return 0;
  require(std::memcmp(&info.layout, &layout, sizeof layout) == 0, "layout not the one written");
  kernel.area = nullptr;

  errno = 0;
  int result = check_checkpoint(kernel, DEVICE_FD, info);
  int error_number = errno;
  require(result == 0 || result == -1, "returned neither 0 nor -1");

  int model_reads = 0;
  Outcome expected = judge(layout, [&](uint64_t address, Block& out) {
    if (++model_reads == device.read_fails) return device.read_errno;
    out = device.contents(address);
    return device.available(address) < BLOCK ? EIO : 0;
  });
  // Not a block more than the mount's way needs, nor one fewer: a skipped
  // read would be a rule left unchecked.
  require(kernel.reads == model_reads, "read other blocks than the mount's way needs");
  if (expected.error_number == 0) {
    require(result == 0, "refused a checkpoint that a mount takes");
    return 0;
  }
  require(result == -1, "accepted a checkpoint that a mount refuses");
  if (expected.error_number == EUCLEAN)
    require(error_number == EUCLEAN, "a refusal of content without EUCLEAN");
  else
    require(error_number == expected.error_number, "a failed read without its errno or EIO");
  return 0;
}
