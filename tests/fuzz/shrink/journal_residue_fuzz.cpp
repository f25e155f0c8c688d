// The judgement of a shrink on a kernel without the fix of the resize's SIT
// journal, over a device served from memory: a checkpoint with current
// segments and a SIT journal, SIT blocks in either copy (the other copy
// holding stale entries), sections of one to four segments, a part section,
// and a target and a least target. Whatever it reads, a shrink it calls
// harmless must be one that such a kernel's flush, played here with every
// choice open to it (which emptied current segments it writes back, in which
// order it takes groups of equal size), ends without a journal entry past the
// new end; and the least harmless target it names must be one too, a whole
// number of sections below the size, from the least target on.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "f2fs/superblock.h"
#include "fuzz_input.h"
#include "shrink/journal_residue.h"
#include "support/f2fs_image.h"
#include "support/kernel_double.h"

namespace {
using Bytes = std::vector<unsigned char>;

constexpr int DEVICE_FD = 1000;  // never opened: every read is answered here
constexpr uint32_t PER_SIT_BLOCK = 55;
constexpr unsigned JOURNAL_ROOM = 6;

class MemoryDevice final : public KernelDouble {
 public:
  std::map<uint64_t, Bytes> blocks;  // block address -> 4096 bytes; others read as zeros

  ssize_t read_at(int fd, void* buffer, size_t length, uint64_t offset) override {
    require(fd == DEVICE_FD, "read of another descriptor");
    require(length == 4096 && offset % 4096 == 0, "a read that is not one aligned block");
    auto found = blocks.find(offset / 4096);
    if (found == blocks.end())
      std::memset(buffer, 0, length);
    else
      std::memcpy(buffer, found->second.data(), length);
    return static_cast<ssize_t>(length);
  }

  Bytes& block(uint64_t address) {
    Bytes& bytes = blocks[address];
    bytes.resize(4096, 0);
    return bytes;
  }
};

struct Case {
  uint32_t segs_per_sec;
  uint32_t main_segments;
  uint64_t block_count;
  std::vector<uint32_t> valid;  // per main segment, as the device holds it now
  uint32_t current[6];
  std::vector<std::pair<uint32_t, uint32_t>> journal;  // segment, valid blocks
};

void put16(Bytes& b, size_t at, uint32_t v) {
  b[at] = static_cast<unsigned char>(v);
  b[at + 1] = static_cast<unsigned char>(v >> 8);
}

// Lays the case out on the device: the pack through the test's own builder,
// each SIT block in the copy that its bit names, the other copy stale.
void lay_out(FuzzInput& in, const Case& c, MemoryDevice& device) {
  CheckpointFields fields = fresh_checkpoint(c.block_count);
  fields.summaries =
      in.byte() & 1 ? CheckpointFields::Summaries::Compact : CheckpointFields::Summaries::Normal;
  for (int i = 0; i < 3; ++i) {
    fields.node_segnos[i] = c.current[i];
    fields.data_segnos[i] = c.current[3 + i];
  }
  fields.sit_journal.clear();
  for (auto [segno, valid] : c.journal) {
    fields.sit_journal.push_back(segno);
    fields.sit_journal_valid.push_back(valid);
  }
  uint32_t sit_blocks = (c.main_segments + PER_SIT_BLOCK - 1) / PER_SIT_BLOCK;
  for (uint32_t index = 0; index < sit_blocks; ++index)
    if (in.byte() & 1) fields.sit_second_copy.push_back(index);
  Bytes pack = checkpoint_pack(fields);
  uint64_t start = checkpoint_pack_start(fields.version) / 4096;
  for (size_t i = 0; i * 4096 < pack.size(); ++i)
    device.block(start + i).assign(pack.begin() + i * 4096, pack.begin() + (i + 1) * 4096);
  std::set<uint32_t> second(fields.sit_second_copy.begin(), fields.sit_second_copy.end());
  for (uint32_t index = 0; index < sit_blocks; ++index) {
    bool in_second = second.count(index) > 0;
    Bytes& live = device.block(SIT_BLKADDR + index + (in_second ? SIT_BLOCKS_PER_COPY : 0));
    Bytes& stale = device.block(SIT_BLKADDR + index + (in_second ? 0 : SIT_BLOCKS_PER_COPY));
    for (uint32_t k = 0; k < PER_SIT_BLOCK; ++k) {
      uint32_t segno = index * PER_SIT_BLOCK + k;
      uint32_t valid = segno < c.main_segments ? c.valid[segno] : 0;
      // The type bits above the count must not be taken for blocks.
      put16(live, k * 74, valid | (static_cast<uint32_t>(in.byte() & 7) << 10));
      put16(stale, k * 74, valid == 0 ? 1 + (segno % 500) : 0);
    }
  }
}

Case read_case(FuzzInput& in) {
  Case c;
  static constexpr uint32_t SECTIONS[] = {1, 2, 4};
  c.segs_per_sec = SECTIONS[in.byte() % 3];
  // At least 64 segments: the pack's reserved segments must fit beside the metadata.
  uint32_t sections =
      64 / c.segs_per_sec + static_cast<uint32_t>(in.number(2) % (1500 / c.segs_per_sec));
  c.main_segments = sections * c.segs_per_sec;
  // The metadata ahead of the main area is the test layout's 12 segments.
  uint64_t part = c.segs_per_sec > 1 ? in.number(2) % (c.segs_per_sec * 512) : 0;
  c.block_count = uint64_t{c.main_segments + METADATA_SEGMENTS + 1} * 512 + part;
  c.valid.assign(c.main_segments, 0);
  // Runs of segments with data, some dense and some sparse.
  unsigned runs = in.byte() % 12;
  for (unsigned r = 0; r < runs; ++r) {
    uint32_t first = static_cast<uint32_t>(in.number(2) % c.main_segments);
    uint32_t length = 1 + in.byte() % 80;
    uint32_t stride = 1 + in.byte() % 4;
    for (uint32_t segno = first; segno < c.main_segments && segno < first + length * stride;
         segno += stride)
      c.valid[segno] = 1 + static_cast<uint32_t>(in.number(2) % 512);
  }
  std::set<uint32_t> taken;
  for (uint32_t& segno : c.current) {
    segno = static_cast<uint32_t>(in.number(2) % c.main_segments);
    while (!taken.insert(segno).second) segno = (segno + 1) % c.main_segments;
  }
  unsigned entries = in.byte() % (JOURNAL_ROOM + 1);
  std::set<uint32_t> journalled;
  for (unsigned i = 0; i < entries; ++i) {
    uint32_t segno = static_cast<uint32_t>(in.number(2) % c.main_segments);
    if (!journalled.insert(segno).second) continue;
    uint32_t valid = in.byte() & 1 ? c.valid[segno] : static_cast<uint32_t>(in.number(2) % 512);
    c.journal.push_back({segno, valid});
  }
  return c;
}

// What the device says of each segment: the journal's entry over the SIT's.
std::vector<uint32_t> effective_valid(const Case& c) {
  std::vector<uint32_t> valid = c.valid;
  for (auto [segno, count] : c.journal) valid[segno] = count;
  return valid;
}

// Plays the freeze's flush of a kernel without the fix, with `written` the
// dirty entries past the new end, and tells whether the journal it leaves
// names a segment from new_end on. The frozen pass finds nothing dirty and
// keeps that journal.
bool flush_leaves_residue(const Case& c, const std::set<uint32_t>& written, uint32_t new_end) {
  std::set<uint32_t> journal;
  for (auto [segno, count] : c.journal) journal.insert(segno);
  std::set<uint32_t> dirty = written;
  if (journal.size() + dirty.size() <= JOURNAL_ROOM) {
    journal.insert(dirty.begin(), dirty.end());
  } else {
    dirty.insert(journal.begin(), journal.end());
    journal.clear();
    std::map<uint32_t, std::vector<uint32_t>> groups;
    for (uint32_t segno : dirty) groups[segno / PER_SIT_BLOCK].push_back(segno);
    // Smallest first; among equals, those with entries past the end first,
    // the order that is worst for the filesystem.
    std::vector<std::vector<uint32_t>> order;
    for (auto& [index, group] : groups) order.push_back(group);
    auto past = [new_end](const std::vector<uint32_t>& g) { return g.back() >= new_end; };
    std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
      if (a.size() != b.size()) return a.size() < b.size();
      return past(a) && !past(b);
    });
    for (const auto& group : order) {
      if (journal.size() + group.size() > JOURNAL_ROOM) break;
      journal.insert(group.begin(), group.end());
    }
  }
  return !journal.empty() && *journal.rbegin() >= new_end;
}

// No segment from the new end on holds data, is a current segment or is named
// by the journal: no kernel can leave anything behind there.
bool nothing_past_the_end(const Case& c, uint64_t target) {
  uint64_t removed = (c.block_count - target) / (uint64_t{c.segs_per_sec} * 512);
  uint32_t new_end = static_cast<uint32_t>(c.main_segments - removed * c.segs_per_sec);
  std::vector<uint32_t> valid = effective_valid(c);
  for (uint32_t segno = new_end; segno < c.main_segments; ++segno)
    if (valid[segno] != 0) return false;
  for (uint32_t segno : c.current)
    if (segno >= new_end) return false;
  for (auto [segno, count] : c.journal)
    if (segno >= new_end) return false;
  return true;
}

// Every choice of which emptied current segments the kernel writes back.
bool some_flush_leaves_residue(const Case& c, uint64_t target) {
  uint64_t removed = (c.block_count - target) / (uint64_t{c.segs_per_sec} * 512);
  uint32_t new_end = static_cast<uint32_t>(c.main_segments - removed * c.segs_per_sec);
  std::vector<uint32_t> valid = effective_valid(c);
  std::set<uint32_t> certain;
  for (uint32_t segno = new_end; segno < c.main_segments; ++segno)
    if (valid[segno] != 0) certain.insert(segno);
  std::vector<uint32_t> maybe;
  for (uint32_t segno : c.current)
    if (segno >= new_end && valid[segno] == 0) maybe.push_back(segno);
  for (unsigned mask = 0; mask < (1u << maybe.size()); ++mask) {
    std::set<uint32_t> written = certain;
    for (size_t i = 0; i < maybe.size(); ++i)
      if (mask & (1u << i)) written.insert(maybe[i]);
    if (flush_leaves_residue(c, written, new_end)) return true;
  }
  return false;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemoryDevice device;
  device.blocks.clear();
  FuzzInput in(data, size);
  Case c = read_case(in);
  lay_out(in, c, device);

  SuperblockInfo superblock{};
  superblock.block_count = c.block_count;
  superblock.section_blocks = uint64_t{c.segs_per_sec} * 512;
  MetadataLayout& layout = superblock.layout;
  layout.segment_count = segment_count_of(c.block_count);
  layout.segment_count_ckpt = 2;
  layout.segment_count_sit = 2;
  layout.segment_count_nat = NAT_SEGMENTS;
  layout.segment_count_ssa = 3;
  layout.segment_count_main = c.main_segments;
  layout.cp_blkaddr = CHECKPOINT_BLKADDR;
  layout.sit_blkaddr = SIT_BLKADDR;
  layout.cp_payload = 0;

  uint64_t section = superblock.section_blocks;
  uint64_t sections = c.main_segments / c.segs_per_sec;
  uint64_t removed = 1 + in.number(2) % (sections - 1);
  uint64_t least_removed = 1 + in.number(2) % (sections - 1);
  uint64_t target = c.block_count - removed * section;
  uint64_t least = c.block_count - least_removed * section;

  ShrinkResidue residue{};
  errno = 0;
  int result = judge_shrink_residue(device, DEVICE_FD, superblock, target, least, &residue);
  // The pack is whole and fits, every read succeeds: a judgement is owed.
  require(result == 0, "no judgement of a readable device");
  if (residue.target_harmless)
    require(!some_flush_leaves_residue(c, target), "a shrink called harmless leaves residue");
  else
    require(!nothing_past_the_end(c, target), "a shrink that cuts off nothing called harmful");
  if (residue.some_harmless) {
    uint64_t h = residue.least_harmless;
    require(h >= least && h < c.block_count && (c.block_count - h) % section == 0,
            "the least harmless target is not a target from the least one on");
    require(!some_flush_leaves_residue(c, h), "the least harmless target leaves residue");
  }
  return 0;
}
