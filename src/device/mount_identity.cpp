/*
 * Opens a mount and its device, and proves facts about them with a list of checks the caller
 * chooses. The reading checks store their answers in the shared MountIdentity and the comparing
 * ones use only what is stored there, so a list has to put each read before the comparisons that
 * depend on it. The first failure ends the run.
 */
#include "device/mount_identity.h"

#include <fcntl.h>

#include <cerrno>

namespace {
bool passes(Kernel& kernel, IdentityCheck check, MountIdentity* identity) {
  switch (check) {
    case IdentityCheck::None:
      return true;
    case IdentityCheck::StatMount:
      return kernel.file_status(identity->mount_fd, &identity->mount_status) == 0;
    case IdentityCheck::StatDevice:
      return kernel.file_status(identity->dev_fd, &identity->dev_status) == 0;
    case IdentityCheck::StatDisk:
      return kernel.file_status(identity->disk_fd, &identity->disk_status) == 0;
    case IdentityCheck::DeviceIsTheMounted:
      // Needs StatMount and StatDevice to have run before. The type is tested first because a
      // device number of its own means something only for a device node.
      return identity->dev_status.type == FILE_TYPE_BLOCK_DEVICE &&
             identity->dev_status.special_device == identity->mount_status.device;
    case IdentityCheck::DiskIsABlockDevice:
      return identity->disk_status.type == FILE_TYPE_BLOCK_DEVICE;
    case IdentityCheck::ReadFilesystemType:
      return kernel.filesystem_type(identity->mount_fd, &identity->filesystem_type) == 0;
    case IdentityCheck::IsF2fs:
      return identity->filesystem_type == F2FS_MAGIC;
    case IdentityCheck::ReadSpace:
      return kernel.space_status(identity->mount_fd, &identity->space) == 0;
    case IdentityCheck::IsWritable:
      return (identity->space.flags & MOUNT_READ_ONLY_FLAG) == 0;
    case IdentityCheck::ReadDiskSize:
      return kernel.device_size(identity->disk_fd, &identity->disk_bytes) == 0;
    case IdentityCheck::DiskIsThePlannedSize:
      return identity->disk_bytes == identity->planned_disk_bytes;
    case IdentityCheck::ReadDeviceSize:
      return kernel.device_size(identity->dev_fd, &identity->device_bytes) == 0;
    case IdentityCheck::ReadSuperblocks:
      return read_superblocks(kernel, identity->dev_fd, &identity->superblock) == 0;
    case IdentityCheck::FitsTheDevice:
      // The division drops a partial block at the end: a device of 10 and a half blocks holds a
      // filesystem of 10 blocks, not 11.
      return identity->superblock.block_count <= identity->device_bytes / BLOCK_SIZE;
  }
  // Reached only by a value outside the enumeration, which counts as a failed check.
  return false;
}
}  // namespace

int open_mount(Kernel& kernel, const char* path) {
  return kernel.open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
}

int open_mounted_device(Kernel& kernel, const char* path) {
  return kernel.open(path, O_RDONLY | O_DIRECT | O_CLOEXEC, 0);
}

IdentityVerdict check_mount_identity(Kernel& kernel, std::span<const IdentityCheck> checks,
                                     MountIdentity* identity) {
  for (IdentityCheck check : checks)
    if (!passes(kernel, check, identity)) return IdentityVerdict{check, errno};
  return IdentityVerdict{IdentityCheck::None, 0};
}
