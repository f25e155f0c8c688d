#include "commands/probe.h"

#include <cerrno>
#include <cstdio>

#include "base/failure.h"
#include "commands/preamble.h"

int run_probe(Kernel& kernel, const char* mount_path, const char* dev_path) {
  ForegroundContext context;
  if (run_preamble(kernel, mount_path, dev_path, &context) != EXIT_OK) return EXIT_FAILED;

  if (kernel.resize_filesystem(context.mount_fd, context.first.block_count) != 0)
    return report_failure("same-size-probe");

  SuperblockInfo after;
  if (read_superblocks(kernel, context.dev_fd, &after) != 0 ||
      after.block_count != context.first.block_count ||
      after.section_blocks != context.first.section_blocks || !same_uuid(after, context.first))
    return report_failure_with("probe-readback", EIO);

  (void)std::printf("same_size_probe=OK\n");
  return EXIT_OK;
}
