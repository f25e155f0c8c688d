#include "commands/table_images.h"

#include <fcntl.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "base/failure.h"
#include "base/parse_block_count.h"
#include "device/block_sysfs.h"
#include "device/filesystem_place.h"
#include "device/mount_identity.h"
#include "f2fs/superblock.h"
#include "gpt/gpt_table.h"
#include "worker/image_store.h"
#include "worker/work_dir.h"

namespace {
// The filesystem's size from its superblocks. Copies split by a power cut
// inside a resize are taken too, as the start takes them; the filesystem
// is then at neither size for sure, and may be as large as the larger.
struct FilesystemSize {
  uint64_t largest_blocks;
  bool copies_agree;
};

int read_filesystem_size(Kernel& kernel, int dev_fd, FilesystemSize* size) {
  SuperblockInfo info;
  if (read_superblocks(kernel, dev_fd, &info) == 0) {
    *size = FilesystemSize{info.block_count, true};
    return 0;
  }
  if (errno != EINVAL) return -1;
  SplitSuperblocks split;
  if (read_split_superblocks(kernel, dev_fd, &split) != 0) return -1;
  uint64_t larger = split.first_block_count > split.second_block_count ? split.first_block_count
                                                                       : split.second_block_count;
  *size = FilesystemSize{larger, false};
  return 0;
}

bool at_target(const FilesystemSize& size, uint64_t target) {
  return size.copies_agree && size.largest_blocks == target;
}

// The device number of what fd, the result of an open, holds; the open's
// errno when it failed.
int block_device_of(Kernel& kernel, int fd, uint64_t* device) {
  if (fd < 0) return -1;
  return block_device_number(kernel, fd, device);
}

// The last LBA of a partition from first_lba that holds offset_bytes and then
// target blocks, in whole sectors; false when that does not fit in 64 bits.
bool new_last_lba(uint64_t first_lba, uint64_t offset_bytes, uint64_t target, uint64_t sector,
                  uint64_t* last_lba) {
  uint64_t bytes;
  if (__builtin_add_overflow(offset_bytes, target * BLOCK_SIZE, &bytes)) return false;
  uint64_t sectors = bytes / sector + (bytes % sector != 0);
  return !__builtin_add_overflow(first_lba, sectors - 1, last_lba);
}

// The entry is the kernel's partition: it starts where the kernel's does and
// is as long, or, once a commit has written it and until the next boot, ends
// at the new end inside the kernel's partition.
bool entry_is_the_kernels(const GptEntry& entry, const FilesystemPlace& place, uint64_t sector,
                          uint64_t new_last) {
  unsigned __int128 first = static_cast<unsigned __int128>(entry.first_lba) * sector;
  unsigned __int128 length =
      static_cast<unsigned __int128>(entry.last_lba - entry.first_lba + 1) * sector;
  unsigned __int128 kernel_first =
      static_cast<unsigned __int128>(place.start_sectors) * KERNEL_SECTOR_BYTES;
  unsigned __int128 kernel_length =
      static_cast<unsigned __int128>(place.size_sectors) * KERNEL_SECTOR_BYTES;
  if (first != kernel_first) return false;
  return length == kernel_length || (entry.last_lba == new_last && length < kernel_length);
}

void print_place(const FilesystemPlace& place, const GptEntry& entry, uint64_t new_last,
                 uint64_t sector) {
  (void)std::printf(
      "partition=%" PRIu64 "\nfirst_lba=%" PRIu64 "\nlast_lba=%" PRIu64 "\nnew_last_lba=%" PRIu64
      "\noffset_bytes=%" PRIu64 "\nsector_size=%" PRIu64 "\n",
      place.partition, entry.first_lba, entry.last_lba, new_last, place.offset_bytes, sector);
}

ImageBuffer image_of(const GptRegion& region) { return ImageBuffer{region.bytes, region.length}; }

// What the command reads and makes of the table, released once it is done.
struct TableBuffers {
  GptTable table;
  GptRegion new_head;
  GptRegion new_tail;
};

int make_table_images(Kernel& kernel, const char* disk_path, const char* dev_path,
                      const char* target_text, const char* work_dir, TableBuffers* buffers) {
  uint64_t target;
  if (parse_block_count(target_text, &target) != 0 || !valid_work_dir(work_dir))
    return report_failure_with("table-values", EINVAL);
  if (enter_work_dir(kernel, work_dir) != 0) return report_failure("table-directory");

  int disk_fd = kernel.open(disk_path, O_RDONLY | O_CLOEXEC, 0);
  uint64_t disk;
  if (block_device_of(kernel, disk_fd, &disk) != 0) return report_failure("table-devices");
  int dev_fd = open_mounted_device(kernel, dev_path);
  uint64_t device;
  if (block_device_of(kernel, dev_fd, &device) != 0) return report_failure("table-devices");

  FilesystemPlace place;
  if (locate_filesystem(kernel, disk, device, &place) != 0)
    return report_failure("table-partition");
  FilesystemSize size;
  if (read_filesystem_size(kernel, dev_fd, &size) != 0) return report_failure("read-superblocks");

  GptTable& table = buffers->table;
  if (read_gpt_primary(kernel, disk_fd, &table) != 0) return report_failure("table-gpt");
  if (table.primary.alternate_lba < table.last_lba) {
    // The disk has grown since the table was made; sgdisk moves the backup
    // to the new end, which is the one change this tool will not make.
    (void)std::printf("fix=sgdisk -e %s\n", disk_path);
    return report_failure_with("table-backup-not-at-end", EINVAL);
  }
  if (read_gpt_copies(kernel, disk_fd, MAX_IMAGE_BYTES, &table) != 0)
    return report_failure("table-gpt");

  uint64_t sector = table.sector_bytes;
  GptEntry entry;
  if (place.partition > table.primary.entry_count ||
      !gpt_entry(table.primary, primary_array(table), static_cast<uint32_t>(place.partition - 1),
                 &entry))
    return report_failure_with("table-gpt", EINVAL);
  uint32_t index = static_cast<uint32_t>(place.partition - 1);
  uint64_t new_last;
  if (!new_last_lba(entry.first_lba, place.offset_bytes, target, sector, &new_last))
    return report_failure_with("table-target", EINVAL);
  if (!entry_is_the_kernels(entry, place, sector, new_last))
    return report_failure_with("table-gpt", EINVAL);
  if (new_last > entry.last_lba || target > size.largest_blocks)
    return report_failure_with("table-target", EINVAL);
  GptState state;
  if (gpt_state(table, index, new_last, &state) != 0) return report_failure("table-gpt");

  // A table that already ends the partition there is done only when the
  // filesystem is done too; a backup already moved, only after the shrink.
  bool done = state == GptState::Alike && new_last == entry.last_lba;
  if ((done || state == GptState::BackupMoved) && !at_target(size, target))
    return report_failure_with("table-target", EINVAL);
  if (done) {
    print_place(place, entry, new_last, sector);
    (void)std::printf("nothing_to_do=1\n");
    return EXIT_OK;
  }

  GptRegion& new_head = buffers->new_head;
  GptRegion& new_tail = buffers->new_tail;
  if (moved_end_regions(table, index, new_last, &new_head, &new_tail) != 0)
    return report_failure("table-write");
  if (store_images(kernel, image_of(table.head), image_of(table.tail), image_of(new_head),
                   image_of(new_tail)) != 0)
    return report_failure("table-write");

  print_place(place, entry, new_last, sector);
  (void)std::printf("tail_new=%d\ntail_offset=%" PRIu64 "\ndisk_bytes=%" PRIu64 "\n",
                    state == GptState::BackupMoved ? 1 : 0, table.tail.offset, table.disk_bytes);
  return EXIT_OK;
}
}  // namespace

int run_table_images(Kernel& kernel, const char* disk_path, const char* dev_path,
                     const char* target_text, const char* work_dir) {
  TableBuffers buffers{};
  int status = make_table_images(kernel, disk_path, dev_path, target_text, work_dir, &buffers);
  release_gpt_table(&buffers.table);
  release_region(&buffers.new_head);
  release_region(&buffers.new_tail);
  return status;
}
