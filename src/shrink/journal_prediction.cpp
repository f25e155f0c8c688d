#include "shrink/journal_prediction.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/aligned_memory.h"
#include "base/little_endian.h"
#include "f2fs/node_table.h"
#include "f2fs/segment_usage.h"

namespace {
constexpr uint64_t SIT_ENTRIES_PER_BLOCK = 55;
constexpr unsigned LOGS = 6;  // in the kernel's order: hot, warm, cold data; hot, warm, cold node
constexpr unsigned HOT_DATA = 0;
constexpr unsigned COLD_DATA = 2;
constexpr unsigned HOT_NODE = 3;
constexpr unsigned WARM_NODE = 4;
constexpr unsigned COLD_NODE = 5;
constexpr uint32_t BLKZONED_FEATURE = 0x2;
constexpr uint32_t NO_SEGMENT = UINT32_MAX;

struct Log {
  uint32_t segno;
  uint32_t offset;  // the next block it writes
  bool holes;       // fills the holes of a used segment (slack space recycling)
};

// A node whose data blocks the first pass moves: the kernel dirties it in
// memory and writes it at the freeze's checkpoint, unless moving the node
// itself wrote it after that.
struct Dnode {
  uint32_t nid;
  uint32_t ino;
  uint32_t address;
  bool dirty;
};

struct Simulation {
  Kernel& kernel;
  int fd;
  const SuperblockInfo& superblock;
  const CheckpointView& view;
  const AllocationOptions& options;
  uint64_t main_segments;
  uint64_t per_section;
  uint64_t sections_left;
  uint64_t start;  // the first segment cut off
  SegmentUsage* usage = nullptr;
  unsigned char* maps = nullptr;     // valid maps from start on
  unsigned char* in_use = nullptr;   // a segment that holds blocks, is a log's, or was emptied
  unsigned char* dirty = nullptr;    // SIT-dirty at the freeze's checkpoint
  unsigned char* summary = nullptr;  // a segment's summary entries
  unsigned char* block = nullptr;    // BLOCK_SIZE, aligned
  unsigned char log_maps[LOGS][SEGMENT_MAP_BYTES] = {};
  Log logs[LOGS] = {};
  Dnode* dnodes = nullptr;
  uint64_t dnode_count = 0;
  uint64_t sections_taken = 0;
  const char* uncertain = nullptr;
};

void doubt(Simulation& sim, const char* reason) {
  if (sim.uncertain == nullptr) sim.uncertain = reason;
}

bool map_bit(const unsigned char* map, uint64_t index) { return version_bit(map, index); }

uint32_t view_index(unsigned log) { return log < HOT_NODE ? 3 + log : log - HOT_NODE; }

bool section_free(const Simulation& sim, uint64_t section) {
  for (uint64_t segno = section * sim.per_section; segno < (section + 1) * sim.per_section; ++segno)
    if (sim.in_use[segno]) return false;
  return true;
}

// get_new_segment: the first free section from the hint's below the bound,
// else the lowest one; NO_SEGMENT when none is free.
uint32_t free_section_segment(const Simulation& sim, uint64_t hint_section, uint64_t bound) {
  for (uint64_t section = hint_section; section < bound; ++section)
    if (section_free(sim, section)) return static_cast<uint32_t>(section * sim.per_section);
  for (uint64_t section = 0; section < bound && section < hint_section; ++section)
    if (section_free(sim, section)) return static_cast<uint32_t>(section * sim.per_section);
  return NO_SEGMENT;
}

void take_segment(Simulation& sim, unsigned log, uint32_t segno) {
  sim.in_use[segno] = 1;
  sim.dirty[segno] = 1;  // reset_curseg sets its type
  sim.logs[log] = Log{segno, 0, false};
  sim.usage[segno].type = static_cast<uint8_t>(log);
  if (segno % sim.per_section == 0) ++sim.sections_taken;
}

// The log is full: the next free segment of its section, else a new section
// by the hint rule of __get_next_segno.
int move_on(Simulation& sim, unsigned log, uint64_t bound) {
  uint32_t current = sim.logs[log].segno;
  for (uint64_t segno = current + 1; segno % sim.per_section != 0; ++segno)
    if (!sim.in_use[segno]) {
      take_segment(sim, log, static_cast<uint32_t>(segno));
      return 0;
    }
  uint64_t hint = current;
  if (sim.per_section == 1 && (log == HOT_DATA || log >= HOT_NODE || sim.options.reuse)) hint = 0;
  uint32_t segno = free_section_segment(sim, hint / sim.per_section, bound);
  if (segno == NO_SEGMENT) {
    doubt(sim, "no free section for a log");
    return -1;
  }
  take_segment(sim, log, segno);
  return 0;
}

uint32_t next_slot(const Simulation& sim, unsigned log, uint32_t from) {
  if (!sim.logs[log].holes) return from;
  while (from < BLOCKS_PER_SEGMENT && map_bit(sim.log_maps[log], from)) ++from;
  return from;
}

// f2fs_allocate_data_block: one block into the log; its address in address.
int place_block(Simulation& sim, unsigned log, uint64_t bound, uint32_t* address) {
  Log& current = sim.logs[log];
  uint32_t offset = next_slot(sim, log, current.offset);
  if (offset >= BLOCKS_PER_SEGMENT) {
    doubt(sim, "a log without room");
    return -1;
  }
  sim.dirty[current.segno] = 1;
  *address = static_cast<uint32_t>(sim.superblock.layout.main_blkaddr +
                                   uint64_t{current.segno} * BLOCKS_PER_SEGMENT + offset);
  if (current.holes)
    sim.log_maps[log][offset / 8] |= static_cast<unsigned char>(0x80 >> (offset % 8));
  current.offset = next_slot(sim, log, offset + 1);
  if (current.offset < BLOCKS_PER_SEGMENT) return 0;
  return move_on(sim, log, bound);
}

int read_block(Simulation& sim, uint64_t address) {
  return read_metadata_block(sim.kernel, sim.fd, sim.block, address);
}

// The summary entries of a data segment: the checkpoint pack's for a data
// log's current segment, the SSA's block for any other.
int read_summary(Simulation& sim, uint64_t segno) {
  for (unsigned log = HOT_DATA; log <= COLD_DATA; ++log)
    if (sim.view.current_segments[view_index(log)] == segno)
      return read_current_data_summary(sim.kernel, sim.fd, sim.view, log, sim.summary);
  if (read_block(sim, sim.superblock.layout.ssa_blkaddr + segno) != 0) return -1;
  std::memcpy(sim.summary, sim.block, BLOCKS_PER_SEGMENT * SUMMARY_ENTRY_BYTES);
  return 0;
}

const unsigned char* map_of(const Simulation& sim, uint64_t segno) {
  return sim.maps + (segno - sim.start) * SEGMENT_MAP_BYTES;
}

bool data_section(const Simulation& sim, uint64_t segno) {
  return sim.usage[segno / sim.per_section * sim.per_section].type < HOT_NODE;
}

Dnode* find_dnode(Simulation& sim, uint32_t nid) {
  for (uint64_t i = 0; i < sim.dnode_count; ++i)
    if (sim.dnodes[i].nid == nid) return &sim.dnodes[i];
  return nullptr;
}

// The parents of every data block that the first pass moves, with their
// places before it.
int collect_dnodes(Simulation& sim, NodeTable* table) {
  for (uint64_t segno = sim.start; segno < sim.main_segments; ++segno) {
    if (sim.usage[segno].valid_blocks == 0 || !data_section(sim, segno)) continue;
    if (read_summary(sim, segno) != 0) return -1;
    for (uint32_t offset = 0; offset < BLOCKS_PER_SEGMENT; ++offset) {
      if (!map_bit(map_of(sim, segno), offset)) continue;
      uint32_t nid = little_endian_32(sim.summary + offset * SUMMARY_ENTRY_BYTES);
      if (find_dnode(sim, nid) != nullptr) continue;
      Dnode& dnode = sim.dnodes[sim.dnode_count++];
      dnode = Dnode{nid, 0, 0, false};
      if (look_up_node(table, nid, &dnode.ino, &dnode.address) != 0) return -1;
    }
  }
  return 0;
}

// Pass 1: the logs out of the removed range, then every section of it
// upward, each valid block in summary order into its log.
int first_pass(Simulation& sim) {
  for (unsigned log = 0; log < LOGS; ++log) {
    if (sim.logs[log].segno < sim.start) continue;
    uint32_t segno = free_section_segment(sim, 0, sim.sections_left);
    if (segno == NO_SEGMENT) {
      doubt(sim, "no free section below the new end for a log");
      return -1;
    }
    take_segment(sim, log, segno);
  }
  for (uint64_t segno = sim.start; segno < sim.main_segments; ++segno) {
    if (sim.usage[segno].valid_blocks == 0) continue;
    sim.dirty[segno] = 1;
    bool data = data_section(sim, segno);
    unsigned log = data ? COLD_DATA : sim.usage[segno].type;
    if (!data && log > COLD_NODE) {
      doubt(sim, "a segment of no known type in the removed range");
      return -1;
    }
    if (data && read_summary(sim, segno) != 0) return -1;
    for (uint32_t offset = 0; offset < BLOCKS_PER_SEGMENT; ++offset) {
      if (!map_bit(map_of(sim, segno), offset)) continue;
      uint32_t old_address = static_cast<uint32_t>(sim.superblock.layout.main_blkaddr +
                                                   segno * BLOCKS_PER_SEGMENT + offset);
      uint32_t address;
      if (place_block(sim, log, sim.sections_left, &address) != 0) return -1;
      if (data) {
        Dnode* dnode =
            find_dnode(sim, little_endian_32(sim.summary + offset * SUMMARY_ENTRY_BYTES));
        if (dnode != nullptr) dnode->dirty = true;
        continue;
      }
      for (uint64_t i = 0; i < sim.dnode_count; ++i)
        if (sim.dnodes[i].address == old_address) {
          sim.dnodes[i].address = address;
          sim.dnodes[i].dirty = false;
        }
    }
  }
  return 0;
}

int by_nid(const void* a, const void* b) {
  uint32_t x = static_cast<const Dnode*>(a)->nid;
  uint32_t y = static_cast<const Dnode*>(b)->nid;
  return x < y ? -1 : x > y;
}

// The freeze's checkpoint writes the dirty dnodes: directories' to the hot
// node log, then files' to the warm one, each in node id order
// (f2fs_sync_node_pages), the whole main area allocatable again.
int rewrite_dnodes(Simulation& sim) {
  std::qsort(sim.dnodes, sim.dnode_count, sizeof(Dnode), by_nid);
  uint64_t bound = sim.main_segments / sim.per_section;
  uint64_t main_start = sim.superblock.layout.main_blkaddr;
  const unsigned order[] = {HOT_NODE, WARM_NODE};
  for (unsigned log : order) {
    for (uint64_t i = 0; i < sim.dnode_count; ++i) {
      Dnode& dnode = sim.dnodes[i];
      if (!dnode.dirty) continue;
      if (dnode.address < main_start ||
          dnode.address >= main_start + sim.main_segments * BLOCKS_PER_SEGMENT) {
        doubt(sim, "a moved block's node outside the main area");
        return -1;
      }
      uint64_t segno = (dnode.address - main_start) / BLOCKS_PER_SEGMENT;
      unsigned type = sim.usage[segno].type;
      if (type != HOT_NODE && type != WARM_NODE) {
        doubt(sim, "a moved block's node in a segment of neither dnode log");
        return -1;
      }
      if (type != log) continue;
      sim.dirty[segno] = 1;
      uint32_t address;
      if (place_block(sim, log, bound, &address) != 0) return -1;
    }
  }
  return 0;
}

// f2fs_need_SSR during the passes: free sections (never more than at the
// start, less each one taken) at most the dirty nodes', dentries' and inode
// metadata's sections plus twice the reserved ones. The dirty nodes are at
// most the rewritten dnodes and their inodes; moved dentries are written at
// once, counted as one section.
bool slack_recycling_possible(const Simulation& sim, uint64_t free_sections) {
  if (sim.options.lfs) return false;
  uint64_t section_blocks = sim.superblock.section_blocks;
  uint64_t nodes = 2 * sim.dnode_count;
  uint64_t threshold = (nodes + section_blocks - 1) / section_blocks + 2 +
                       (sim.dnode_count + section_blocks - 1) / section_blocks +
                       2 * (sim.view.reserved_segments / sim.per_section);
  return free_sections - sim.sections_taken <= threshold;
}

struct SitSet {
  uint64_t block;
  unsigned count;
};

// add_sit_entry with adjust_sit_entry_set: the list stays in ascending count,
// a set that reaches a count standing before those that had it already.
void add_sit_entry(SitSet* sets, unsigned* set_count, uint64_t segno) {
  uint64_t block = segno / SIT_ENTRIES_PER_BLOCK;
  unsigned at = 0;
  while (at < *set_count && sets[at].block != block) ++at;
  if (at == *set_count) {
    std::memmove(sets + 1, sets, *set_count * sizeof(SitSet));
    sets[0] = SitSet{block, 1};
    ++*set_count;
    return;
  }
  SitSet moved{block, sets[at].count + 1};
  unsigned to = at + 1;
  while (to < *set_count && sets[to].count < moved.count) ++to;
  std::memmove(sets + at, sets + at + 1, (to - at - 1) * sizeof(SitSet));
  sets[to - 1] = moved;
}

bool journalled(const JournalPrediction& prediction, uint32_t segno) {
  for (unsigned i = 0; i < prediction.entries; ++i)
    if (prediction.segnos[i] == segno) return true;
  return false;
}

// f2fs_flush_sit_entries at the freeze (to_journal): the dirty sets in list
// order into the journal while each fits, the rest to the SIT blocks; when the
// journal cannot take every dirty entry it is drained into the sets first.
int flush(Simulation& sim, JournalPrediction* prediction) {
  const CheckpointView& view = sim.view;
  prediction->entries = view.sit_journal_entries;
  for (unsigned i = 0; i < view.sit_journal_entries; ++i)
    prediction->segnos[i] = view.sit_journal[i].segno;
  unsigned dirty = 0;
  for (uint64_t segno = 0; segno < sim.main_segments; ++segno) dirty += sim.dirty[segno];
  prediction->dirty_segments = dirty;
  if (dirty == 0) return 0;
  auto* sets = static_cast<SitSet*>(std::calloc(dirty + SIT_JOURNAL_CAPACITY, sizeof(SitSet)));
  if (sets == nullptr) return -1;
  unsigned set_count = 0;
  for (uint64_t segno = 0; segno < sim.main_segments; ++segno)
    if (sim.dirty[segno]) add_sit_entry(sets, &set_count, segno);
  prediction->drained = dirty > SIT_JOURNAL_CAPACITY - view.sit_journal_entries;
  if (prediction->drained) {
    for (unsigned i = 0; i < view.sit_journal_entries; ++i) {
      uint32_t segno = view.sit_journal[i].segno;
      if (segno >= sim.main_segments || sim.dirty[segno]) continue;
      sim.dirty[segno] = 1;
      add_sit_entry(sets, &set_count, segno);
    }
    prediction->entries = 0;
  }
  for (unsigned i = 0; i < set_count; ++i) {
    unsigned room = SIT_JOURNAL_CAPACITY - prediction->entries;
    if (sets[i].count > room) break;
    uint64_t first = sets[i].block * SIT_ENTRIES_PER_BLOCK;
    for (uint64_t segno = first; segno < first + SIT_ENTRIES_PER_BLOCK && segno < sim.main_segments;
         ++segno)
      if (sim.dirty[segno] && !journalled(*prediction, static_cast<uint32_t>(segno)))
        prediction->segnos[prediction->entries++] = static_cast<uint32_t>(segno);
  }
  std::free(sets);
  return 0;
}

void doubt_the_setting(Simulation& sim) {
  const SuperblockInfo& superblock = sim.superblock;
  if (!sim.options.known) doubt(sim, "the mount's allocation options are unknown");
  if (sim.options.other) doubt(sim, "an allocation option the prediction does not follow");
  if (superblock.features & BLKZONED_FEATURE) doubt(sim, "a zoned device");
  if (superblock.more_devices) doubt(sim, "more than one device");
  if (superblock.sections_per_zone != 1) doubt(sim, "zones of more than one section");
}

uint64_t count_free_sections(const Simulation& sim) {
  uint64_t count = 0;
  for (uint64_t section = 0; section < sim.main_segments / sim.per_section; ++section)
    count += section_free(sim, section);
  return count;
}

int simulate(Simulation& sim, JournalPrediction* prediction) {
  for (uint64_t segno = 0; segno < sim.main_segments; ++segno)
    sim.in_use[segno] = sim.usage[segno].valid_blocks != 0;
  for (unsigned log = 0; log < LOGS; ++log) {
    uint32_t index = view_index(log);
    uint32_t segno = sim.view.current_segments[index];
    sim.in_use[segno] = 1;
    sim.logs[log] =
        Log{segno, sim.view.current_offsets[index], sim.view.current_alloc_types[index] != 0};
    std::memset(sim.log_maps[log], 0, SEGMENT_MAP_BYTES);
    if (sim.logs[log].holes &&
        read_segment_usage(sim.kernel, sim.fd, sim.superblock, sim.view, segno, segno + 1,
                           &sim.usage[segno], sim.log_maps[log]) != 0)
      return -1;
  }
  uint64_t free_sections = count_free_sections(sim);
  NodeTable table;
  if (open_node_table(sim.kernel, sim.fd, sim.superblock, sim.view, &table) != 0) return -1;
  int collected = collect_dnodes(sim, &table);
  close_node_table(&table);
  if (collected != 0) return -1;
  if (first_pass(sim) != 0 || rewrite_dnodes(sim) != 0) return sim.uncertain != nullptr ? 0 : -1;
  if (slack_recycling_possible(sim, free_sections))
    doubt(sim, "slack space recycling may choose the logs' segments");
  for (const Log& log : sim.logs)
    if (log.segno >= sim.start) doubt(sim, "a log past the new end after the freeze");
  return flush(sim, prediction);
}

int predict(Simulation& sim, JournalPrediction* prediction) {
  uint64_t m = sim.main_segments;
  uint64_t past = m - sim.start;
  uint64_t data_blocks = 0;
  sim.usage = static_cast<SegmentUsage*>(std::calloc(m, sizeof(SegmentUsage)));
  sim.maps = static_cast<unsigned char*>(std::calloc(past + 1, SEGMENT_MAP_BYTES));
  sim.in_use = static_cast<unsigned char*>(std::calloc(m, 1));
  sim.dirty = static_cast<unsigned char*>(std::calloc(m, 1));
  sim.summary = static_cast<unsigned char*>(std::malloc(BLOCKS_PER_SEGMENT * SUMMARY_ENTRY_BYTES));
  sim.block = static_cast<unsigned char*>(allocate_aligned(DIRECT_IO_ALIGNMENT, BLOCK_SIZE));
  int result = -1;
  if (sim.usage != nullptr && sim.maps != nullptr && sim.in_use != nullptr &&
      sim.dirty != nullptr && sim.summary != nullptr && sim.block != nullptr &&
      read_segment_usage(sim.kernel, sim.fd, sim.superblock, sim.view, 0, m, sim.usage, nullptr) ==
          0 &&
      read_segment_usage(sim.kernel, sim.fd, sim.superblock, sim.view, sim.start, m,
                         sim.usage + sim.start, sim.maps) == 0) {
    for (uint64_t segno = sim.start; segno < m; ++segno)
      data_blocks += sim.usage[segno].valid_blocks;
    sim.dnodes = static_cast<Dnode*>(std::calloc(data_blocks + 1, sizeof(Dnode)));
    if (sim.dnodes != nullptr) result = simulate(sim, prediction);
  }
  int saved = errno;
  std::free(sim.dnodes);
  std::free(sim.usage);
  std::free(sim.maps);
  std::free(sim.in_use);
  std::free(sim.dirty);
  std::free(sim.summary);
  if (sim.block != nullptr) free_aligned(sim.block);
  errno = saved;
  return result;
}
}  // namespace

int predict_shrink_journal(Kernel& kernel, int fd, const SuperblockInfo& superblock,
                           uint64_t target, const AllocationOptions& options,
                           JournalPrediction* prediction) {
  *prediction = JournalPrediction{};
  CheckpointView view;
  if (read_checkpoint_view(kernel, fd, superblock, &view) != 0) return -1;
  uint64_t main_segments = superblock.layout.segment_count_main;
  uint64_t per_section = superblock.section_blocks / BLOCKS_PER_SEGMENT;
  if (main_segments == 0 || target > superblock.block_count ||
      (superblock.block_count - target) % superblock.section_blocks != 0) {
    errno = EINVAL;
    return -1;
  }
  uint64_t removed = (superblock.block_count - target) / superblock.section_blocks;
  uint64_t sections = main_segments / per_section;
  if (removed >= sections) {
    errno = EINVAL;
    return -1;
  }
  Simulation sim{kernel,
                 fd,
                 superblock,
                 view,
                 options,
                 main_segments,
                 per_section,
                 sections - removed,
                 (sections - removed) * per_section};
  doubt_the_setting(sim);
  if (predict(sim, prediction) != 0) return -1;
  for (unsigned i = 0; i < prediction->entries; ++i)
    if (prediction->segnos[i] >= sim.start) prediction->past_end = true;
  prediction->uncertain = sim.uncertain != nullptr;
  prediction->uncertain_reason = sim.uncertain;
  return 0;
}
