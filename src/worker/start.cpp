#include "worker/start.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/failure.h"
#include "base/parse_block_count.h"
#include "device/mount_identity.h"
#include "f2fs/superblock.h"
#include "f2fs/used_bytes.h"
#include "shrink/shrink_guard.h"
#include "shrink/shrink_target.h"
#include "worker/image_store.h"
#include "worker/new_table.h"
#include "worker/online_lock.h"
#include "worker/work_dir.h"
#include "worker/worker.h"
#include "worker/worker_files.h"
#include "worker/worker_plan.h"

namespace {
bool parse_values(const StartOperands& operands, uint64_t* disk_bytes, WorkerPlan* plan) {
  if (parse_block_count(operands.expected_blocks, &plan->expected) != 0 ||
      parse_block_count(operands.target_blocks, &plan->target) != 0 ||
      parse_block_count(operands.tail_offset, &plan->tail_offset) != 0 ||
      parse_block_count(operands.disk_bytes, disk_bytes) != 0)
    return false;
  return std::strlen(operands.uuid_hex) == UUID_TEXT_LENGTH && valid_work_dir(operands.work_dir);
}

bool load_images(Kernel& kernel, uint64_t disk_bytes, WorkerPlan* plan) {
  plan->old_first = load_image(kernel, OLD_FIRST_IMAGE);
  plan->old_last = load_image(kernel, OLD_LAST_IMAGE);
  plan->new_first = load_image(kernel, NEW_FIRST_IMAGE);
  plan->new_last = load_image(kernel, NEW_LAST_IMAGE);
  if (is_empty(plan->old_first) || is_empty(plan->old_last) || is_empty(plan->new_first) ||
      is_empty(plan->new_last))
    return false;
  if (plan->old_first.length != plan->new_first.length ||
      plan->old_last.length != plan->new_last.length)
    return false;
  if (plan->tail_offset >= disk_bytes) return false;
  if (plan->tail_offset + plan->old_last.length != disk_bytes) return false;
  return plan->old_first.length < plan->tail_offset;
}

// Opens all three before looking at any result; the errno reported is that of
// the last open that failed.
bool open_devices(Kernel& kernel, const StartOperands& operands, WorkerPlan* plan) {
  int open_errno = 0;
  plan->mount_fd = open_mount(kernel, operands.mount_path);
  if (plan->mount_fd < 0) open_errno = errno;
  plan->dev_fd = open_mounted_device(kernel, operands.dev_path);
  if (plan->dev_fd < 0) open_errno = errno;
  plan->disk_fd = kernel.open(operands.disk_path, O_RDWR | O_CLOEXEC, 0);
  if (plan->disk_fd < 0) open_errno = errno;
  errno = open_errno;
  return open_errno == 0;
}

bool uuid_is(const unsigned char uuid[UUID_BYTES], const char* uuid_hex) {
  char text[UUID_TEXT_LENGTH + 1];
  format_uuid(uuid, text);
  return std::strcmp(text, uuid_hex) == 0;
}

// Each comparison straight after the calls it needs, the disk's beside the
// device's: a comparison that fails before a failing call is reported with
// the errno of the calls so far.
constexpr IdentityCheck CHECKS[] = {
    IdentityCheck::StatMount,
    IdentityCheck::StatDevice,
    IdentityCheck::StatDisk,
    IdentityCheck::DeviceIsTheMounted,
    IdentityCheck::DiskIsABlockDevice,
    IdentityCheck::ReadFilesystemType,
    IdentityCheck::IsF2fs,
    IdentityCheck::ReadSpace,
    IdentityCheck::IsWritable,
    IdentityCheck::ReadDiskSize,
    IdentityCheck::DiskIsThePlannedSize,
    IdentityCheck::ReadDeviceSize,
    IdentityCheck::ReadSuperblocks,
    IdentityCheck::FitsTheDevice,
};
constexpr IdentityCheck CHECKS_AFTER_REJOINING[] = {IdentityCheck::FitsTheDevice};

// A power cut between the kernel's two superblock writes of a resize leaves
// copies that differ in the size alone, which no start would accept again.
// The kernel mounted one of them and is consistent in itself, so it is asked
// to write its own superblock to both places; the tool writes no filesystem
// metadata itself. Only for this start's filesystem and its two sizes.
bool rejoin_superblocks(Kernel& kernel, const char* uuid_hex, const WorkerPlan& plan,
                        MountIdentity* identity) {
  SplitSuperblocks split;
  if (read_split_superblocks(kernel, identity->dev_fd, &split) != 0) return false;
  uint64_t low = std::min(split.first_block_count, split.second_block_count);
  uint64_t high = std::max(split.first_block_count, split.second_block_count);
  if (!uuid_is(split.uuid, uuid_hex) || low != plan.target || high != plan.expected) {
    errno = EINVAL;
    return false;
  }
  if (kernel.rewrite_superblocks(identity->mount_fd) != 0) return false;
  if (read_superblocks(kernel, identity->dev_fd, &identity->superblock) != 0) return false;
  (void)std::printf("superblocks_rejoined=%" PRIu64 "\n", identity->superblock.block_count);
  errno = 0;  // every call has now succeeded, as for copies that agreed at once
  return true;
}

// A failing call leaves its own errno; a failed comparison reports whatever
// errno holds, which is 0 when every call so far has succeeded.
bool prove_identity(Kernel& kernel, const StartOperands& operands, uint64_t disk_bytes,
                    WorkerPlan* plan, SpaceStatus* space) {
  errno = 0;
  if (!open_devices(kernel, operands, plan)) return false;
  MountIdentity identity{};
  identity.mount_fd = plan->mount_fd;
  identity.dev_fd = plan->dev_fd;
  identity.disk_fd = plan->disk_fd;
  identity.planned_disk_bytes = disk_bytes;
  IdentityVerdict verdict = check_mount_identity(kernel, CHECKS, &identity);
  if (verdict.failed == IdentityCheck::ReadSuperblocks && verdict.error_number == EINVAL) {
    if (!rejoin_superblocks(kernel, operands.uuid_hex, *plan, &identity)) return false;
    verdict = check_mount_identity(kernel, CHECKS_AFTER_REJOINING, &identity);
  }
  if (verdict.failed != IdentityCheck::None) {
    errno = verdict.error_number;
    return false;
  }
  plan->current = identity.superblock;
  *space = identity.space;
  if (plan->target >= plan->expected) return false;
  // The filesystem keeps its part section: the target ends in the same one.
  uint64_t section = plan->current.section_blocks;
  return plan->target % section == plan->current.block_count % section;
}

// The regions are read back from the medium, which deals in whole logical
// sectors only: an image that is not could never be verified once written.
bool images_fit_sectors(const WorkerPlan& plan, uint64_t sector_bytes) {
  return sector_bytes != 0 && plan.old_first.length % sector_bytes == 0 &&
         plan.old_last.length % sector_bytes == 0;
}

bool head_is(Kernel& kernel, const WorkerPlan& plan, const ImageBuffer& image) {
  return region_matches(kernel, plan.disk_fd, image, 0);
}

bool tail_is(Kernel& kernel, const WorkerPlan& plan, const ImageBuffer& image) {
  return region_matches(kernel, plan.disk_fd, image, plan.tail_offset);
}

bool state_is_known(Kernel& kernel, const char* uuid_hex, const WorkerPlan& plan) {
  if (!uuid_is(plan.current.uuid, uuid_hex)) return false;
  if (plan.current.block_count != plan.expected && plan.current.block_count != plan.target)
    return false;
  if (!head_is(kernel, plan, plan.old_first) && !head_is(kernel, plan, plan.new_first))
    return false;
  return tail_is(kernel, plan, plan.old_last) || tail_is(kernel, plan, plan.new_last);
}

// Only a disk still wholly at the old table may be shrunk: a new region next
// to an unshrunk filesystem means an earlier run went wrong in a way that a
// retry must not paper over.
bool shrink_is_safe(Kernel& kernel, const WorkerPlan& plan, const SpaceStatus& space) {
  if (!head_is(kernel, plan, plan.old_first) || !tail_is(kernel, plan, plan.old_last)) return false;
  uint64_t used_bytes;
  if (!used_bytes_of(space, &used_bytes)) return false;
  return check_shrink_target(plan.current.block_count, plan.current.section_blocks,
                             plan.current.block_count, plan.target, used_bytes) == 0;
}

// Judged on the device as it is: the start writes nothing, not even a flush,
// and the worker judges again after its own flush, right before its request.
int guard_planned_shrink(Kernel& kernel, const WorkerPlan& plan, const SpaceStatus& space,
                         ShrinkGuard* guard) {
  uint64_t used_bytes;
  if (!used_bytes_of(space, &used_bytes)) used_bytes = 0;
  uint64_t least =
      least_shrink_target(plan.current.block_count, plan.current.section_blocks, used_bytes);
  return guard_shrink(kernel, plan.mount_fd, plan.dev_fd, plan.current, plan.target, least, guard);
}
}  // namespace

StartOperands start_operands(char* const* words) {
  return StartOperands{words[0], words[1], words[2], words[3], words[4],
                       words[5], words[6], words[7], words[8]};
}

int run_start(Kernel& kernel, const StartOperands& operands) {
  uint64_t disk_bytes;
  WorkerPlan plan;
  if (!parse_values(operands, &disk_bytes, &plan))
    return report_failure_with("worker-values", EINVAL);

  plan.lock_fd = acquire_online_lock(kernel);
  if (plan.lock_fd < 0) return report_failure("worker-lock");

  if (enter_work_dir(kernel, operands.work_dir) != 0) return report_failure("worker-directory");

  if (!load_images(kernel, disk_bytes, &plan))
    return report_failure_with("worker-gpt-inputs", EINVAL);

  SpaceStatus space;
  if (!prove_identity(kernel, operands, disk_bytes, &plan, &space))
    return report_failure("worker-identity");
  uint64_t sector_bytes;
  if (kernel.sector_size(plan.disk_fd, &sector_bytes) != 0)
    return report_failure("worker-identity");
  if (!images_fit_sectors(plan, sector_bytes))
    return report_failure_with("worker-gpt-inputs", EINVAL);

  if (!state_is_known(kernel, operands.uuid_hex, plan))
    return report_failure_with("worker-stale-state", EINVAL);

  // Only now is the disk known to hold the old images or the new, so that a
  // table they form is the disk's.
  if (check_new_table(kernel, plan, sector_bytes, disk_bytes) != 0)
    return report_failure_with("worker-gpt-inputs", EINVAL);

  plan.needs_shrink = plan.current.block_count == plan.expected;
  if (plan.needs_shrink && !shrink_is_safe(kernel, plan, space))
    return report_failure_with("worker-target", EINVAL);
  if (plan.needs_shrink) {
    ShrinkGuard guard;
    if (guard_planned_shrink(kernel, plan, space, &guard) != 0)
      return report_failure("worker-target");
    if (!guard.allowed) {
      print_harmless_target(guard);
      return report_failure_with("worker-target", UNFIXED_KERNEL_ERRNO);
    }
  }

  return launch_worker(kernel, plan);
}
