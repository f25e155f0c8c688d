#include "commands/probe.h"

#include <cerrno>
#include <cstdio>

#include "base/failure.h"
#include "commands/proven_mount.h"

int run_probe(Kernel& kernel, const char* mount_path, const char* dev_path) {
  ProvenMount mount;
  if (prove_and_report_mount(kernel, mount_path, dev_path, &mount) != EXIT_OK) return EXIT_FAILED;

  if (kernel.resize_filesystem(mount.mount_fd, mount.first.block_count) != 0)
    return report_failure("same-size-probe");

  SuperblockInfo after;
  if (read_superblocks(kernel, mount.dev_fd, &after) != 0 ||
      after.block_count != mount.first.block_count ||
      after.section_blocks != mount.first.section_blocks || !same_uuid(after, mount.first))
    return report_failure_with("probe-readback", EIO);

  (void)std::printf("same_size_probe=OK\n");
  return EXIT_OK;
}
