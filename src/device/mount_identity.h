#pragma once

#include <cstdint>
#include <span>

#include "f2fs/superblock.h"
#include "kernel/kernel.h"

// What proves a block device to be the one under a writable F2FS mount, and a
// disk beside it to be the size its caller planned for: each check a call, or
// a comparison of what the calls before it returned. Each caller runs them in
// an order of its own, which decides what it reports when more than one would
// fail.
enum class IdentityCheck {
  None,
  StatMount,
  StatDevice,
  StatDisk,
  DeviceIsTheMounted,  // a block device, and the one the mount lives on
  DiskIsABlockDevice,
  ReadFilesystemType,
  IsF2fs,
  ReadSpace,
  IsWritable,
  ReadDiskSize,
  DiskIsThePlannedSize,
  ReadDeviceSize,
  ReadSuperblocks,
  FitsTheDevice,  // the filesystem ends within its device
};

// The descriptors and the disk's planned size come from the caller; the
// checks fill in the rest as they read it.
struct MountIdentity {
  int mount_fd;
  int dev_fd;
  int disk_fd;
  uint64_t planned_disk_bytes;
  FileStatus mount_status;
  FileStatus dev_status;
  FileStatus disk_status;
  uint64_t filesystem_type;
  SpaceStatus space;
  uint64_t disk_bytes;
  uint64_t device_bytes;
  SuperblockInfo superblock;
};

struct IdentityVerdict {
  IdentityCheck failed;  // None when every check passed
  int error_number;      // errno as the failed check left it
};

// The mount is opened as a directory, the device for direct I/O, which the
// superblock reads need. Each returns the descriptor or -1.
int open_mount(Kernel& kernel, const char* path);
int open_mounted_device(Kernel& kernel, const char* path);

// Runs the checks in the order given until one fails. A failed call leaves
// its own errno; a failed comparison leaves errno as the calls before it did.
IdentityVerdict check_mount_identity(Kernel& kernel, std::span<const IdentityCheck> checks,
                                     MountIdentity* identity);
