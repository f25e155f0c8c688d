#include "commands/probe.h"

#include <cerrno>
#include <cstdio>

#include "base/failure.h"
#include "commands/proven_mount.h"
#include "f2fs/mount_options.h"

namespace {
// With checkpoints disabled the kernel refuses every real resize, while it may
// still answer a same-size request with success; the probe answers for the
// shrink, so it refuses as the kernel would refuse that.
int refuse_if_checkpoint_disabled(Kernel& kernel, uint64_t device) {
  bool disabled;
  if (checkpoint_disabled(kernel, device, &disabled) != 0) return -1;
  if (!disabled) return 0;
  errno = EINVAL;
  return -1;
}
}  // namespace

int run_probe(Kernel& kernel, const char* mount_path, const char* dev_path) {
  ProvenMount mount;
  if (prove_and_report_mount(kernel, mount_path, dev_path, &mount) != EXIT_OK) return EXIT_FAILED;

  if (refuse_if_checkpoint_disabled(kernel, mount.device) != 0)
    return report_failure("same-size-probe");
  // The kernel takes whole sections only: a filesystem that ends in a part
  // section is asked for the sections it holds, which leaves its size as it is.
  uint64_t whole_sections =
      mount.first.block_count - mount.first.block_count % mount.first.section_blocks;
  if (kernel.resize_filesystem(mount.mount_fd, whole_sections) != 0)
    return report_failure("same-size-probe");

  SuperblockInfo after;
  if (read_superblocks(kernel, mount.dev_fd, &after) != 0 ||
      after.block_count != mount.first.block_count ||
      after.section_blocks != mount.first.section_blocks || !same_uuid(after, mount.first))
    return report_failure_with("probe-readback", EIO);

  (void)std::printf("same_size_probe=OK\n");
  return EXIT_OK;
}
