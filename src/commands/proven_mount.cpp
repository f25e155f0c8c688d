/*
 * Opens the mount and its device, runs the listed identity checks on the pair and copies what they
 * gathered into the caller's ProvenMount. The order in CHECKS decides which failure is reported
 * when several would apply. The report is printed only after the last check has passed, so a
 * refused mount leaves no report on standard output. On success both descriptors stay open for the
 * command that goes on.
 */
#include "commands/proven_mount.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "base/failure.h"
#include "device/mount_identity.h"
#include "f2fs/used_bytes.h"

namespace {
// Every call before any comparison: a call that fails is reported as such
// even where a comparison would have failed too.
constexpr IdentityCheck CHECKS[] = {
    IdentityCheck::StatMount,          IdentityCheck::StatDevice,
    IdentityCheck::ReadFilesystemType, IdentityCheck::ReadSpace,
    IdentityCheck::DeviceIsTheMounted, IdentityCheck::IsF2fs,
    IdentityCheck::IsWritable,         IdentityCheck::ReadDeviceSize,
    IdentityCheck::ReadSuperblocks,    IdentityCheck::FitsTheDevice,
};

// Turns the failed check into a stage name. Failed calls keep the errno saved in the verdict;
// failed comparisons have none of their own and report EINVAL.
int report_identity_failure(const IdentityVerdict& verdict) {
  switch (verdict.failed) {
    case IdentityCheck::StatMount:
    case IdentityCheck::StatDevice:
    case IdentityCheck::ReadFilesystemType:
    case IdentityCheck::ReadSpace:
      return report_failure_with("stat", verdict.error_number);
    case IdentityCheck::ReadDeviceSize:
    case IdentityCheck::ReadSuperblocks:
      return report_failure_with("read-superblocks", verdict.error_number);
    case IdentityCheck::FitsTheDevice:
      return report_failure_with("geometry", EINVAL);
    case IdentityCheck::DeviceIsTheMounted:
    case IdentityCheck::IsF2fs:
    case IdentityCheck::IsWritable:
    default:  // the disk's checks, which are not among CHECKS
      return report_failure_with("mount-device-identity", EINVAL);
  }
}

void print_report(const ProvenMount& mount) {
  char uuid[UUID_TEXT_LENGTH + 1];
  format_uuid(mount.first.uuid, uuid);
  (void)std::printf("blocks=%" PRIu64 "\nblock_size=4096\nsection_blocks=%" PRIu64
                    "\nmapped_bytes=%" PRIu64 "\nused_bytes=%" PRIu64 "\nuuid=%s\n",
                    mount.first.block_count, mount.first.section_blocks, mount.mapped_bytes,
                    mount.used_bytes, uuid);
}
}  // namespace

int prove_and_report_mount(Kernel& kernel, const char* mount_path, const char* dev_path,
                           ProvenMount* mount) {
  mount->mount_fd = open_mount(kernel, mount_path);
  if (mount->mount_fd < 0) return report_failure("open-mount");
  mount->dev_fd = open_mounted_device(kernel, dev_path);
  if (mount->dev_fd < 0) return report_failure("open-decrypted-device");

  MountIdentity identity{};
  identity.mount_fd = mount->mount_fd;
  identity.dev_fd = mount->dev_fd;
  // No disk takes part here, and CHECKS names none of the disk's checks; -1 is no valid
  // descriptor.
  identity.disk_fd = -1;
  IdentityVerdict verdict = check_mount_identity(kernel, CHECKS, &identity);
  if (verdict.failed != IdentityCheck::None) return report_identity_failure(verdict);

  // These fields are copied only once the verdict is None, so a caller must not read them after a
  // failure.
  mount->device = identity.mount_status.device;
  mount->first = identity.superblock;
  mount->mapped_bytes = identity.device_bytes;
  // Shares the "geometry" stage with FitsTheDevice, though it runs after the listed checks.
  if (!used_bytes_of(identity.space, &mount->used_bytes))
    return report_failure_with("geometry", EINVAL);

  print_report(*mount);
  (void)std::fflush(stdout);
  return EXIT_OK;
}
