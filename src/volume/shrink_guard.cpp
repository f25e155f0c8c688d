/*
 * Lets a shrink through at once on a kernel known to carry the fix, and otherwise takes the
 * verdict from the residue read off the device.
 */
#include "volume/shrink_guard.h"

#include <cinttypes>
#include <cstdio>

#include "volume/journal_residue.h"
#include "volume/resize_fix.h"

int guard_shrink(Kernel& kernel, int dev_fd, const SuperblockInfo& current, uint64_t target,
                 uint64_t least_target, ShrinkGuard* guard) {
  *guard = ShrinkGuard{true, true, target};
  if (kernel_has_resize_fix(kernel)) return 0;
  ShrinkResidue residue;
  // On failure guard still holds the permissive values set above, so callers must test the return
  // value before reading allowed.
  if (judge_shrink_residue(kernel, dev_fd, current, target, least_target, &residue) != 0) return -1;
  guard->allowed = residue.target_harmless;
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
