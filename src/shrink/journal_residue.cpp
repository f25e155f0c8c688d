#include "shrink/journal_residue.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "f2fs/checkpoint.h"
#include "f2fs/segment_usage.h"

namespace {
constexpr uint64_t SIT_ENTRIES_PER_BLOCK = 55;  // of 74 bytes each
// A group of dirty entries larger than this never goes into the journal.
constexpr uint32_t JOURNALLED_GROUP_LIMIT = SIT_JOURNAL_CAPACITY;

// What the device says of a segment, as bits: the kernel's first pass empties
// one that holds blocks, moves a current one out, and the journal's entries
// join their SIT block's group when the freeze drains the journal.
enum : unsigned char { HOLDS_BLOCKS = 1, CURRENT = 2, JOURNALLED = 4 };

struct Picture {
  uint64_t main_segments;
  uint64_t segments_per_section;
  uint64_t first_segment;  // the lowest segment that any judged target cuts off
  unsigned char* fate;     // per segment from first_segment on
  uint32_t* holding_from;  // per segment from first_segment on: how many from it on hold blocks
  CheckpointView view;
};

// Fills picture->fate from the SIT's entries of the segments from
// first_segment on, as a mount takes them (the journal holds the newer entry
// of the segments it names, and marks them journalled).
int read_fates(Kernel& kernel, int fd, const SuperblockInfo& superblock, Picture* picture) {
  uint64_t judged = picture->main_segments - picture->first_segment;
  auto* usage = static_cast<SegmentUsage*>(std::calloc(judged + 1, sizeof(SegmentUsage)));
  if (usage == nullptr) return -1;
  if (read_segment_usage(kernel, fd, superblock, picture->view, picture->first_segment,
                         picture->main_segments, usage, nullptr) != 0) {
    int saved = errno;
    std::free(usage);
    errno = saved;
    return -1;
  }
  for (uint64_t i = 0; i < judged; ++i)
    picture->fate[i] = usage[i].valid_blocks != 0 ? HOLDS_BLOCKS : 0;
  std::free(usage);
  const CheckpointView& view = picture->view;
  for (unsigned i = 0; i < view.sit_journal_entries; ++i) {
    uint64_t segno = view.sit_journal[i].segno;
    if (segno >= picture->first_segment && segno < picture->main_segments)
      picture->fate[segno - picture->first_segment] |= JOURNALLED;
  }
  for (uint32_t segno : view.current_segments)
    if (segno >= picture->first_segment && segno < picture->main_segments)
      picture->fate[segno - picture->first_segment] |= CURRENT;
  picture->holding_from[judged] = 0;
  for (uint64_t i = judged; i-- > 0;)
    picture->holding_from[i] =
        picture->holding_from[i + 1] + ((picture->fate[i] & HOLDS_BLOCKS) ? 1 : 0);
  return 0;
}

// Whether the SIT block's segments from first to end (exclusive) make a group
// that the journal might take. A current segment that holds no blocks may or
// may not be written back; the journal's own entries count only when the
// journal is drained, and past the end they are judged only then.
bool group_may_be_journalled(const Picture& picture, uint64_t first, uint64_t end) {
  uint32_t certain = 0;
  uint32_t possible = 0;
  for (uint64_t segno = first; segno < end; ++segno) {
    unsigned char fate = picture.fate[segno - picture.first_segment];
    if (fate & (HOLDS_BLOCKS | JOURNALLED)) ++certain;
    if (fate != 0) ++possible;
  }
  return possible >= 1 && certain <= JOURNALLED_GROUP_LIMIT;
}

// new_end: the number of main segments left. Whole SIT blocks past the block
// that new_end falls in are judged once, from the top: beyond[i] tells whether
// any block from i on (counted from the first judged block) might be taken.
bool harmless_at(const Picture& picture, uint64_t new_end, const bool* beyond) {
  // An entry the journal holds past the end stays unless the freeze drains
  // the journal, which it does when the journal cannot take every dirty entry
  // besides its own: the emptied segments alone are more than it has room for.
  unsigned entries = picture.view.sit_journal_entries;
  uint64_t emptied = picture.holding_from[new_end - picture.first_segment];
  bool drained = entries + emptied > SIT_JOURNAL_CAPACITY;
  for (unsigned i = 0; i < entries; ++i)
    if (picture.view.sit_journal[i].segno >= new_end && !drained) return false;
  uint64_t base = picture.first_segment / SIT_ENTRIES_PER_BLOCK;
  uint64_t index = new_end / SIT_ENTRIES_PER_BLOCK;
  uint64_t block_end = (index + 1) * SIT_ENTRIES_PER_BLOCK;
  if (block_end > picture.main_segments) block_end = picture.main_segments;
  if (new_end < block_end && group_may_be_journalled(picture, new_end, block_end)) return false;
  return !beyond[index + 1 - base];
}

// The main segments that a target leaves, or 0 when it cuts off more sections
// than the main area has.
uint64_t segments_left(const Picture& picture, const SuperblockInfo& superblock, uint64_t target) {
  uint64_t removed_sections = (superblock.block_count - target) / superblock.section_blocks;
  uint64_t sections = picture.main_segments / picture.segments_per_section;
  if (removed_sections >= sections) return 0;
  return (sections - removed_sections) * picture.segments_per_section;
}

int judge(Kernel& kernel, int fd, const SuperblockInfo& superblock, uint64_t target,
          uint64_t least_target, Picture* picture, ShrinkResidue* residue) {
  uint64_t lowest = target < least_target ? target : least_target;
  uint64_t lowest_left = segments_left(*picture, superblock, lowest);
  picture->first_segment = lowest_left / SIT_ENTRIES_PER_BLOCK * SIT_ENTRIES_PER_BLOCK;
  uint64_t judged = picture->main_segments - picture->first_segment;
  picture->fate = static_cast<unsigned char*>(std::calloc(judged + 1, 1));
  picture->holding_from = static_cast<uint32_t*>(std::calloc(judged + 1, sizeof(uint32_t)));
  uint64_t base = picture->first_segment / SIT_ENTRIES_PER_BLOCK;
  uint64_t blocks = (picture->main_segments + SIT_ENTRIES_PER_BLOCK - 1) / SIT_ENTRIES_PER_BLOCK;
  auto* beyond = static_cast<bool*>(std::calloc(blocks - base + 2, sizeof(bool)));
  int result = -1;
  if (picture->fate != nullptr && picture->holding_from != nullptr && beyond != nullptr &&
      read_fates(kernel, fd, superblock, picture) == 0) {
    for (uint64_t index = blocks; index-- > base;) {
      uint64_t first = index * SIT_ENTRIES_PER_BLOCK;
      uint64_t end = first + SIT_ENTRIES_PER_BLOCK;
      if (end > picture->main_segments) end = picture->main_segments;
      beyond[index - base] =
          beyond[index + 1 - base] || group_may_be_journalled(*picture, first, end);
    }
    uint64_t left = segments_left(*picture, superblock, target);
    residue->target_harmless = left != 0 && harmless_at(*picture, left, beyond);
    residue->some_harmless = false;
    for (uint64_t candidate = least_target; candidate < superblock.block_count;
         candidate += superblock.section_blocks) {
      left = segments_left(*picture, superblock, candidate);
      if (left != 0 && harmless_at(*picture, left, beyond)) {
        residue->some_harmless = true;
        residue->least_harmless = candidate;
        break;
      }
    }
    result = 0;
  }
  int saved = errno;
  std::free(beyond);
  std::free(picture->fate);
  std::free(picture->holding_from);
  errno = saved;
  return result;
}
}  // namespace

int judge_shrink_residue(Kernel& kernel, int fd, const SuperblockInfo& superblock, uint64_t target,
                         uint64_t least_target, ShrinkResidue* residue) {
  Picture picture{};
  if (read_checkpoint_view(kernel, fd, superblock, &picture.view) != 0) return -1;
  picture.main_segments = superblock.layout.segment_count_main;
  picture.segments_per_section = superblock.section_blocks / BLOCKS_PER_SEGMENT;
  if (picture.main_segments == 0 || superblock.block_count <= target ||
      (superblock.block_count - target) % superblock.section_blocks != 0) {
    errno = EINVAL;
    return -1;
  }
  if (least_target >= superblock.block_count ||
      (superblock.block_count - least_target) % superblock.section_blocks != 0)
    least_target = target;
  return judge(kernel, fd, superblock, target, least_target, &picture, residue);
}
