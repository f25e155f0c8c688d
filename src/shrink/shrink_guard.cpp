#include "shrink/shrink_guard.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "f2fs/checkpoint.h"
#include "f2fs/mount_options.h"
#include "shrink/journal_residue.h"
#include "shrink/resize_fix.h"

namespace {
// The frozen pass of a resize and its last checkpoint; any more means that
// something else wrote meanwhile, and a journal emptied by that proves nothing.
constexpr uint64_t CHECKPOINTS_OF_A_FLOOR_REQUEST = 2;

// A filesystem that ends in a part section answers a request for its whole
// sections through the kernel's whole path, frozen pass and checkpoints
// included, and keeps its size. A kernel with the fix empties the SIT journal
// there; one without leaves it as it was. Returns 0 and sets fixed, or -1
// with errno when the request changed what the superblocks say.
int floor_request_shows_fix(Kernel& kernel, int mount_fd, int dev_fd, const SuperblockInfo& current,
                            bool* fixed, bool* asked) {
  *fixed = false;
  uint64_t part = current.block_count % current.section_blocks;
  CheckpointView before;
  if (part == 0 || read_checkpoint_view(kernel, dev_fd, current, &before) != 0 ||
      before.sit_journal_entries == 0)
    return 0;
  *asked = true;
  // Refused, the request changed nothing and showed nothing.
  if (kernel.resize_filesystem(mount_fd, current.block_count - part) != 0) return 0;
  SuperblockInfo after;
  if (read_superblocks(kernel, dev_fd, &after) != 0 || after.block_count != current.block_count ||
      !same_uuid(after, current)) {
    errno = EIO;
    return -1;
  }
  CheckpointView now;
  if (read_checkpoint_view(kernel, dev_fd, after, &now) != 0) return -1;
  *fixed = now.version - before.version == CHECKPOINTS_OF_A_FLOOR_REQUEST &&
           now.sit_journal_entries == 0;
  return 0;
}

// Under checkpoint=disable every kernel refuses a real shrink before it changes
// anything, so its own answer is the one the caller must see. A table that
// cannot be read proves nothing, and the judgement goes on.
bool mount_refuses_shrinks(Kernel& kernel, int mount_fd) {
  FileStatus mount;
  bool disabled = false;
  return kernel.file_status(mount_fd, &mount) == 0 &&
         checkpoint_disabled(kernel, mount.device, &disabled) == 0 && disabled;
}
}  // namespace

int guard_shrink(Kernel& kernel, int mount_fd, int dev_fd, const SuperblockInfo& current,
                 uint64_t target, uint64_t least_target, ShrinkGuard* guard) {
  *guard = ShrinkGuard{true, true, target, false};
  // A kernel known to carry the fix is asked as before, whatever the
  // judgement could make of the device.
  bool vouched = kernel_has_resize_fix(kernel);
  ShrinkResidue residue;
  if (judge_shrink_residue(kernel, dev_fd, current, target, least_target, &residue) != 0)
    return vouched ? 0 : -1;
  if (residue.target_harmless || vouched || mount_refuses_shrinks(kernel, mount_fd)) return 0;
  bool shown = false;
  if (floor_request_shows_fix(kernel, mount_fd, dev_fd, current, &shown, &guard->asked_kernel) != 0)
    return -1;
  if (shown) return 0;
  guard->allowed = false;
  guard->some_harmless = residue.some_harmless;
  guard->least_harmless = residue.some_harmless ? residue.least_harmless : 0;
  return 0;
}

void print_harmless_target(const ShrinkGuard& guard) {
  if (guard.some_harmless)
    (void)std::printf("harmless_target=%" PRIu64 "\n", guard.least_harmless);
  else
    (void)std::printf("harmless_target=none\n");
}
