#include "commands/shrink.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "base/failure.h"
#include "base/parse_block_count.h"
#include "commands/preamble.h"
#include "volume/checkpoint.h"
#include "volume/shrink_target.h"

int run_shrink(Kernel& kernel, const char* mount_path, const char* dev_path,
               const char* expected_text, const char* target_text) {
  ForegroundContext context;
  if (run_preamble(kernel, mount_path, dev_path, &context) != EXIT_OK) return EXIT_FAILED;

  uint64_t expected;
  uint64_t target;
  if (parse_block_count(expected_text, &expected) != 0 ||
      parse_block_count(target_text, &target) != 0)
    return report_failure_with("target", EINVAL);
  if (check_shrink_target(context.first.block_count, context.first.section_blocks, expected, target,
                          context.used_bytes) != 0)
    return report_failure("target");

  if (kernel.sync_filesystem(context.mount_fd) != 0) return report_failure("pre-sync");

  SuperblockInfo before;
  if (read_superblocks(kernel, context.dev_fd, &before) != 0 || before.block_count != expected ||
      !same_uuid(before, context.first))
    return report_failure_with("pre-write-identity", EIO);

  (void)std::printf("ioctl_begin expected=%" PRIu64 " target=%" PRIu64 "\n", expected, target);
  (void)std::fflush(stdout);

  uint64_t request = resize_request(expected, target, context.first.section_blocks);
  if (kernel.resize_filesystem(context.mount_fd, request) != 0)
    return report_failure("resize-ioctl");
  if (kernel.sync_filesystem(context.mount_fd) != 0) return report_failure("post-sync");

  SuperblockInfo after;
  if (read_superblocks(kernel, context.dev_fd, &after) != 0 || after.block_count != target ||
      !same_uuid(after, context.first))
    return report_failure_with("resize-readback", EIO);
  // A checkpoint that the new superblock does not admit reads back as the
  // right size, yet the next mount refuses it.
  if (check_checkpoint(kernel, context.dev_fd, after) != 0)
    return report_failure_with("resize-readback", errno == EUCLEAN ? EUCLEAN : EIO);

  (void)std::printf("resize_verified=OK\nblocks=%" PRIu64 "\n", after.block_count);
  (void)kernel.close(context.dev_fd);
  (void)kernel.close(context.mount_fd);
  return EXIT_OK;
}
