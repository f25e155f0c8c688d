#pragma once

#include <cerrno>
#include <cstdint>

#include "f2fs/superblock.h"
#include "kernel/kernel.h"

// The errno of a shrink refused because this kernel would leave a filesystem
// that no kernel mounts (see journal_residue.h): not EINVAL, which callers
// read as a bad target.
constexpr int UNFIXED_KERNEL_ERRNO = EOPNOTSUPP;

struct ShrinkGuard {
  bool allowed;
  bool some_harmless;       // a target this kernel can take now exists
  uint64_t least_harmless;  // the least such target, when some_harmless
  bool asked_kernel;        // a request for the size the filesystem has was made
};

// Decides, before the kernel is asked, whether it may shrink the filesystem of
// current (mounted at mount_fd, on dev_fd opened with O_DIRECT) to target
// without harm: when the mount runs with checkpoint=disable (the kernel then
// refuses the shrink itself), when the device shows the shrink harmless on any
// kernel, or the kernel shows on this filesystem that it carries the fix, or it
// is known to carry it (resize_fix.h). The least harmless target is sought from
// least_target on. Returns 0 and fills guard, or -1 with errno: the reading's,
// or EIO when the kernel's answer to a request for the size the filesystem
// has changed its superblocks.
int guard_shrink(Kernel& kernel, int mount_fd, int dev_fd, const SuperblockInfo& current,
                 uint64_t target, uint64_t least_target, ShrinkGuard* guard);

// "harmless_target=N", or "harmless_target=none", on standard output.
void print_harmless_target(const ShrinkGuard& guard);
