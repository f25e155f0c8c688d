#include "worker/new_table.h"

#include <cerrno>

#include "device/block_sysfs.h"
#include "device/filesystem_place.h"
#include "device/mapping_table.h"
#include "f2fs/superblock.h"
#include "gpt/gpt_cover.h"
#include "gpt/gpt_table.h"

namespace {
int refuse() {
  errno = EINVAL;
  return -1;
}

int table_of(const ImageBuffer& head, const ImageBuffer& tail, const WorkerPlan& plan,
             uint64_t sector_bytes, uint64_t disk_bytes, GptTable* table) {
  return gpt_table_of_images(sector_bytes, disk_bytes, GptRegion{head.bytes, head.length, 0},
                             GptRegion{tail.bytes, tail.length, plan.tail_offset}, table);
}

// The disk whose partitions the kernel knows: DISK itself, or, where DISK is
// a plain (not encrypted) mapping of the whole of one, that one, so that a
// mapping put in front of the disk to swap its table leaves it the same
// disk.
int partitioned_disk(Kernel& kernel, uint64_t disk, uint64_t disk_bytes, uint64_t* whole) {
  MappingTarget target{};
  if (read_mapping_target(kernel, disk, &target) != 0) {
    if (errno != ENXIO) return -1;
    *whole = disk;
    return 0;
  }
  if (target.encrypted || target.offset_sectors != 0 ||
      target.length_sectors != disk_bytes / KERNEL_SECTOR_BYTES)
    return refuse();
  *whole = target.device;
  return 0;
}

// Where BLOCKDEV is a mapping straight onto the disk, not through one of its
// partitions: the partition is the old table's entry that holds the whole
// mapping, the filesystem at the mapping's offset in it.
int place_in_table(Kernel& kernel, uint64_t whole, uint64_t device, const GptTable& table,
                   FilesystemPlace* place) {
  MappingTarget target{};
  if (read_mapping_target(kernel, device, &target) != 0 || target.device != whole) return refuse();
  using Bytes = unsigned __int128;
  Bytes at = Bytes{target.offset_sectors} * KERNEL_SECTOR_BYTES;
  Bytes end = at + Bytes{target.length_sectors} * KERNEL_SECTOR_BYTES;
  for (uint32_t index = 0; index < table.primary.entry_count; ++index) {
    GptEntry entry;
    if (!gpt_entry(table.primary, primary_array(table), index, &entry)) continue;
    Bytes first = Bytes{entry.first_lba} * table.sector_bytes;
    Bytes last = (Bytes{entry.last_lba} + 1) * table.sector_bytes;
    if (at < first || end > last) continue;
    place->partition = uint64_t{index} + 1;
    place->start_sectors = static_cast<uint64_t>(first / KERNEL_SECTOR_BYTES);
    place->size_sectors = static_cast<uint64_t>((last - first) / KERNEL_SECTOR_BYTES);
    place->offset_bytes = static_cast<uint64_t>(at - first);
    return 0;
  }
  return refuse();
}

// The filesystem's bytes on the disk once shrunk, from the kernel's view of
// its partition.
bool filesystem_span(const FilesystemPlace& place, uint64_t target, DiskSpan* span) {
  uint64_t start;
  uint64_t size;
  if (__builtin_mul_overflow(place.start_sectors, KERNEL_SECTOR_BYTES, &start) ||
      __builtin_add_overflow(start, place.offset_bytes, &span->first) ||
      __builtin_mul_overflow(target, BLOCK_SIZE, &size) ||
      __builtin_add_overflow(span->first, size, &span->end))
    return false;
  return true;
}
}  // namespace

int check_new_table(Kernel& kernel, const WorkerPlan& plan, uint64_t sector_bytes,
                    uint64_t disk_bytes) {
  GptTable old_table;
  if (table_of(plan.old_first, plan.old_last, plan, sector_bytes, disk_bytes, &old_table) != 0)
    return 0;
  GptTable new_table;
  if (table_of(plan.new_first, plan.new_last, plan, sector_bytes, disk_bytes, &new_table) != 0)
    return refuse();

  uint64_t disk;
  uint64_t device;
  uint64_t whole = 0;
  FilesystemPlace place;
  if (block_device_number(kernel, plan.disk_fd, &disk) != 0 ||
      block_device_number(kernel, plan.dev_fd, &device) != 0 ||
      partitioned_disk(kernel, disk, disk_bytes, &whole) != 0)
    return refuse();
  if (locate_filesystem(kernel, whole, device, &place) != 0 &&
      place_in_table(kernel, whole, device, old_table, &place) != 0)
    return refuse();
  DiskSpan span;
  if (!filesystem_span(place, plan.target, &span)) return refuse();

  auto index = static_cast<uint32_t>(place.partition - 1);
  GptEntry old_entry;
  if (place.partition > old_table.primary.entry_count ||
      !gpt_entry(old_table.primary, primary_array(old_table), index, &old_entry))
    return refuse();
  unsigned __int128 old_start = static_cast<unsigned __int128>(old_entry.first_lba) * sector_bytes;
  if (old_start != static_cast<unsigned __int128>(place.start_sectors) * KERNEL_SECTOR_BYTES)
    return refuse();
  if (plan.new_first.length > span.first || plan.tail_offset < span.end) return refuse();
  return gpt_covers(new_table, index, old_entry.first_lba, span) ? 0 : refuse();
}
