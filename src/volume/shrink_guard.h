#pragma once

#include <cerrno>
#include <cstdint>

#include "kernel/kernel.h"
#include "volume/superblock.h"

// The errno of a shrink refused because this kernel would leave a filesystem
// that no kernel mounts (see journal_residue.h): not EINVAL, which callers
// read as a bad target.
constexpr int UNFIXED_KERNEL_ERRNO = EOPNOTSUPP;

struct ShrinkGuard {
  bool allowed;
  bool some_harmless;       // a target this kernel can take now exists
  uint64_t least_harmless;  // the least such target, when some_harmless
};

// Decides, before the kernel is asked, whether it may shrink the filesystem of
// current (on dev_fd, opened with O_DIRECT) to target without harm: always on
// a kernel known to carry the fix, otherwise as the device shows it now. The
// least harmless target is sought from least_target on. Returns 0 and fills
// guard, or -1 with the reading's errno.
int guard_shrink(Kernel& kernel, int dev_fd, const SuperblockInfo& current, uint64_t target,
                 uint64_t least_target, ShrinkGuard* guard);

// "harmless_target=N", or "harmless_target=none", on standard output.
void print_harmless_target(const ShrinkGuard& guard);
