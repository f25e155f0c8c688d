/*
 * Finds the partition that holds a filesystem and the byte offset within it. The device is either
 * a partition itself, at offset 0, or a mapping whose target must be one. The partition's start,
 * size and parent disk are then read the same way for both cases.
 */
#include "device/filesystem_place.h"

#include <cerrno>

#include "device/block_sysfs.h"
#include "device/mapping_table.h"

namespace {
// The partition attribute is what sets a partition apart from any other
// block device; ENOENT from it means "none", not a failure.
int partition_number(Kernel& kernel, uint64_t device, uint64_t* number) {
  if (read_block_number(kernel, device, "partition", number) == 0) return 0;
  if (errno == ENOENT) errno = EINVAL;
  return -1;
}

int refuse() {
  errno = EINVAL;
  return -1;
}
}  // namespace

int locate_filesystem(Kernel& kernel, uint64_t disk, uint64_t device, FilesystemPlace* place) {
  uint64_t partition = device;
  MappingTarget target{};
  bool mapped = false;
  // ENOENT here only means that the device is no partition, so a mapping is tried next; another
  // errno ends the search.
  if (read_block_number(kernel, device, "partition", &place->partition) != 0) {
    if (errno != ENOENT) return -1;
    if (read_mapping_target(kernel, device, &target) != 0) {
      if (errno == ENXIO) errno = EINVAL;  // neither a partition nor a mapping: a whole disk
      return -1;
    }
    mapped = true;
    partition = target.device;
    if (partition_number(kernel, partition, &place->partition) != 0) return -1;
  }
  uint64_t parent;
  if (read_block_number(kernel, partition, "start", &place->start_sectors) != 0 ||
      read_block_number(kernel, partition, "size", &place->size_sectors) != 0 ||
      read_block_device(kernel, partition, "../dev", &parent) != 0)
    return -1;
  if (parent != disk || place->partition == 0) return refuse();
  place->offset_bytes = 0;
  if (!mapped) return 0;
  // The offset is compared first so that the subtraction cannot wrap: with size 1000 and offset
  // 200, lengths up to 800 pass. The last test keeps the multiplication below within 64 bits.
  if (target.offset_sectors > place->size_sectors ||
      target.length_sectors > place->size_sectors - target.offset_sectors ||
      target.offset_sectors > UINT64_MAX / KERNEL_SECTOR_BYTES)
    return refuse();
  place->offset_bytes = target.offset_sectors * KERNEL_SECTOR_BYTES;
  return 0;
}
