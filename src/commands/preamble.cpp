/*
 * Opens the mount and the device, gathers facts about both and compares them before anything is
 * printed. Each step relies on the ones before it, and the first failure ends the run with its own
 * stage name. The descriptors stay open in the context for the caller, also after a later step has
 * failed.
 */
#include "commands/preamble.h"

#include <fcntl.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "base/failure.h"
#include "volume/used_bytes.h"

namespace {
void print_report(const ForegroundContext& context) {
  char uuid[UUID_TEXT_LENGTH + 1];
  format_uuid(context.first.uuid, uuid);
  (void)std::printf("blocks=%" PRIu64 "\nblock_size=4096\nsection_blocks=%" PRIu64
                    "\nmapped_bytes=%" PRIu64 "\nused_bytes=%" PRIu64 "\nuuid=%s\n",
                    context.first.block_count, context.first.section_blocks, context.mapped_bytes,
                    context.used_bytes, uuid);
}
}  // namespace

int run_preamble(Kernel& kernel, const char* mount_path, const char* dev_path,
                 ForegroundContext* context) {
  context->mount_fd = kernel.open(mount_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (context->mount_fd < 0) return report_failure("open-mount");
  context->dev_fd = kernel.open(dev_path, O_RDONLY | O_DIRECT | O_CLOEXEC, 0);
  if (context->dev_fd < 0) return report_failure("open-decrypted-device");

  FileStatus mount_status;
  FileStatus dev_status;
  uint64_t filesystem_type;
  SpaceStatus space;
  // The || chain stops at the first failing call, so errno still belongs to that call when it is
  // reported.
  if (kernel.file_status(context->mount_fd, &mount_status) != 0 ||
      kernel.file_status(context->dev_fd, &dev_status) != 0 ||
      kernel.filesystem_type(context->mount_fd, &filesystem_type) != 0 ||
      kernel.space_status(context->mount_fd, &space) != 0)
    return report_failure("stat");

  // A filesystem on a block device carries that device's number as its st_dev, which ties the two
  // paths together.
  if (dev_status.type != FILE_TYPE_BLOCK_DEVICE || dev_status.special_device != mount_status.device)
    return report_failure_with("mount-device-identity", EINVAL);
  if (filesystem_type != F2FS_MAGIC || (space.flags & MOUNT_READ_ONLY_FLAG) != 0)
    return report_failure_with("mount-device-identity", EINVAL);

  if (kernel.device_size(context->dev_fd, &context->mapped_bytes) != 0)
    return report_failure("read-superblocks");
  if (read_superblocks(kernel, context->dev_fd, &context->first) != 0)
    return report_failure("read-superblocks");

  // Dividing the device size avoids an overflow in block_count * BLOCK_SIZE. With 4096-byte
  // blocks, 40959 bytes hold 9 whole blocks, so a count of 10 is refused.
  if (context->first.block_count > context->mapped_bytes / BLOCK_SIZE ||
      !used_bytes_of(space, &context->used_bytes))
    return report_failure_with("geometry", EINVAL);

  print_report(*context);
  (void)std::fflush(stdout);
  return EXIT_OK;
}
