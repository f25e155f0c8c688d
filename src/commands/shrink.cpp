#include "commands/shrink.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "base/failure.h"
#include "base/parse_block_count.h"
#include "commands/proven_mount.h"
#include "f2fs/checkpoint.h"
#include "shrink/shrink_guard.h"
#include "shrink/shrink_target.h"

int run_shrink(Kernel& kernel, const char* mount_path, const char* dev_path,
               const char* expected_text, const char* target_text) {
  ProvenMount mount;
  if (prove_and_report_mount(kernel, mount_path, dev_path, &mount) != EXIT_OK) return EXIT_FAILED;

  uint64_t expected;
  uint64_t target;
  if (parse_block_count(expected_text, &expected) != 0 ||
      parse_block_count(target_text, &target) != 0)
    return report_failure_with("target", EINVAL);
  if (check_shrink_target(mount.first.block_count, mount.first.section_blocks, expected, target,
                          mount.used_bytes) != 0)
    return report_failure("target");

  if (kernel.sync_filesystem(mount.mount_fd) != 0) return report_failure("pre-sync");

  SuperblockInfo before;
  if (read_superblocks(kernel, mount.dev_fd, &before) != 0 || before.block_count != expected ||
      !same_uuid(before, mount.first))
    return report_failure_with("pre-write-identity", EIO);

  // Decided on what the flush has just put on the device, before the kernel
  // is asked: a kernel without the fix may write a filesystem that no kernel
  // mounts, and says so only afterwards.
  ShrinkGuard guard;
  uint64_t least = least_shrink_target(before.block_count, before.section_blocks, mount.used_bytes);
  if (guard_shrink(kernel, mount.mount_fd, mount.dev_fd, before, target, least, &guard) != 0)
    return report_failure_with("pre-write-identity", EIO);
  if (!guard.allowed) {
    print_harmless_target(guard);
    return report_failure_with("target", UNFIXED_KERNEL_ERRNO);
  }

  (void)std::printf("ioctl_begin expected=%" PRIu64 " target=%" PRIu64 "\n", expected, target);
  (void)std::fflush(stdout);

  uint64_t request = resize_request(expected, target, mount.first.section_blocks);
  if (kernel.resize_filesystem(mount.mount_fd, request) != 0) return report_failure("resize-ioctl");
  if (kernel.sync_filesystem(mount.mount_fd) != 0) return report_failure("post-sync");

  SuperblockInfo after;
  if (read_superblocks(kernel, mount.dev_fd, &after) != 0 || after.block_count != target ||
      !same_uuid(after, mount.first))
    return report_failure_with("resize-readback", EIO);
  // A checkpoint that the new superblock does not admit reads back as the
  // right size, yet the next mount refuses it.
  if (check_checkpoint(kernel, mount.dev_fd, after) != 0)
    return report_failure_with("resize-readback", errno == EUCLEAN ? EUCLEAN : EIO);

  (void)std::printf("resize_verified=OK\nblocks=%" PRIu64 "\n", after.block_count);
  (void)kernel.close(mount.dev_fd);
  (void)kernel.close(mount.mount_fd);
  return EXIT_OK;
}
