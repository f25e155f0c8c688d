#pragma once

#include <cstdint>

#include "kernel/kernel.h"

constexpr uint64_t KERNEL_SECTOR_BYTES = 512;  // the unit of sysfs sizes and of mapping tables

// Where a filesystem's device lies on its disk, as the kernel knows it: the
// partition and where inside it the filesystem begins.
struct FilesystemPlace {
  uint64_t partition;      // the partition's number, its table entry's index + 1
  uint64_t start_sectors;  // in KERNEL_SECTOR_BYTES
  uint64_t size_sectors;
  uint64_t offset_bytes;  // 0 for the partition itself
};

// Finds the partition of disk (a device number) that holds device: device
// itself, or, for a device-mapper mapping, what its one target maps onto
// (of the kinds parse_target_params takes), at the offset the table gives, the mapping ending
// inside the partition. Returns 0, or -1 with errno: EINVAL for anything else (a whole disk, a
// partition of another disk, a mapping of a mapping, several targets, another kind of target), else
// the failing call's.
int locate_filesystem(Kernel& kernel, uint64_t disk, uint64_t device, FilesystemPlace* place);
