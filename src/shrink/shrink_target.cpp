/*
 * Accepts or computes shrink targets that drop whole sections, keep the part section and leave
 * more than the headroom above the used bytes.
 */
#include "shrink/shrink_target.h"

#include <cerrno>

#include "base/parse_block_count.h"
#include "f2fs/superblock.h"

namespace {
// Beyond this, adding the headroom would wrap and a huge usage would look small.
constexpr uint64_t MAX_USED_BYTES = UINT64_MAX - HEADROOM_BYTES;

bool acceptable(uint64_t block_count, uint64_t section_blocks, uint64_t expected, uint64_t target,
                uint64_t used_bytes) {
  if (block_count != expected) return false;
  if (target == 0 || target >= expected) return false;
  // mkfs makes the filesystem as long as its device, rarely a whole number of
  // sections; the kernel keeps the part section beyond its aligned request.
  if ((expected - target) % section_blocks != 0) return false;
  // A target equal to the part section would make resize_request return 0.
  if (target <= expected % section_blocks) return false;
  if (target > MAX_BLOCK_COUNT) return false;
  if (used_bytes > MAX_USED_BYTES) return false;
  return used_bytes + HEADROOM_BYTES < target * BLOCK_SIZE;
}
}  // namespace

uint64_t resize_request(uint64_t expected, uint64_t target, uint64_t section_blocks) {
  // With 512-block sections, expected 1124 and target 612 share a part of 100, so the request is
  // 512.
  return target - expected % section_blocks;
}

uint64_t least_shrink_target(uint64_t block_count, uint64_t section_blocks, uint64_t used_bytes) {
  if (used_bytes > MAX_USED_BYTES) return block_count;
  uint64_t part = block_count % section_blocks;
  // The + 1 matches the strict comparison in acceptable: with nothing used, 262144 blocks only
  // equal the headroom, so 262145 are needed.
  uint64_t least = (used_bytes + HEADROOM_BYTES) / BLOCK_SIZE + 1;
  if (least <= part) return part + section_blocks;
  // Rounds up: part 100, least 262145 and 512-block sections give 512 sections, hence 262244.
  uint64_t sections = (least - part + section_blocks - 1) / section_blocks;
  return part + sections * section_blocks;
}

int check_shrink_target(uint64_t block_count, uint64_t section_blocks, uint64_t expected,
                        uint64_t target, uint64_t used_bytes) {
  if (acceptable(block_count, section_blocks, expected, target, used_bytes)) return 0;
  errno = EINVAL;
  return -1;
}
