/*
 * Loads both copies of a GPT from a disk or from two images, refuses a pair that does not hold
 * together, and builds buffers with one entry's end moved. From a disk, read_gpt_primary must come
 * first: read_gpt_copies relies on the sizes and primary header it leaves in the table. Both
 * sources then pass through regions_of, which fixes where the regions lie, and copies_hold, which
 * checks their bytes. The array accessors, gpt_state and moved_end_regions do no bounds checks and
 * depend on that.
 */
#include "gpt/gpt_table.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {
constexpr uint64_t SMALL_SECTOR_BYTES = 512;
constexpr uint64_t LARGE_SECTOR_BYTES = 4096;
// The protective MBR, the primary header and array, a usable LBA, the backup
// array and header.
constexpr uint64_t LEAST_DISK_SECTORS = 6;

int refuse() {
  errno = EINVAL;
  return -1;
}

// One read of length bytes at offset into fresh memory.
int read_region(Kernel& kernel, int fd, uint64_t offset, uint64_t length, GptRegion* region) {
  auto* bytes = static_cast<unsigned char*>(std::malloc(length));
  if (bytes == nullptr) return -1;
  ssize_t got = kernel.read_at(fd, bytes, length, offset);
  if (got < 0 || static_cast<uint64_t>(got) != length) {
    // A short read sets no errno, so EIO stands in for it; the value is kept aside because free
    // may change errno.
    int saved_errno = got < 0 ? errno : EIO;
    std::free(bytes);
    errno = saved_errno;
    return -1;
  }
  *region = GptRegion{bytes, length, offset};
  return 0;
}

int read_header(Kernel& kernel, int fd, const GptTable& table, uint64_t lba, GptHeader* header) {
  GptRegion sector;
  if (read_region(kernel, fd, lba * table.sector_bytes, table.sector_bytes, &sector) != 0)
    return -1;
  bool valid = parse_gpt_header(sector.bytes, table.sector_bytes, header);
  release_region(&sector);
  return valid ? 0 : refuse();
}

uint64_t backup_header_offset(const GptTable& table) {
  // The tail region begins at the backup array, so the offset counts from there: array at LBA
  // 2015, header at 2047 and 512-byte sectors give 32 * 512 = 16384.
  return (table.last_lba - table.backup.entries_lba) * table.sector_bytes;
}

// The regions that the two headers name; false where they would not lie
// between the disk's ends, one array between its header and the usable LBAs.
bool regions_of(const GptTable& table, uint64_t* head_sectors, uint64_t* tail_lba) {
  const GptHeader& primary = table.primary;
  const GptHeader& backup = table.backup;
  uint64_t array_sectors = gpt_array_sectors(primary, table.sector_bytes);
  if (primary.my_lba != GPT_PRIMARY_LBA || primary.alternate_lba != table.last_lba ||
      backup.my_lba != table.last_lba || backup.alternate_lba != GPT_PRIMARY_LBA)
    return false;
  // Each subtraction follows the comparison that keeps it from wrapping. With 128 entries of 128
  // bytes and 512-byte sectors the array takes 32 sectors, so an array at LBA 2 needs a first
  // usable LBA of at least 34.
  if (primary.entries_lba <= GPT_PRIMARY_LBA || primary.entries_lba > table.last_lba ||
      primary.first_usable_lba < primary.entries_lba ||
      primary.first_usable_lba - primary.entries_lba < array_sectors)
    return false;
  // The array may leave a gap before the backup header but not run into it. The primary's array
  // size serves here because copies_hold later requires the headers to agree.
  if (backup.entries_lba <= primary.last_usable_lba || backup.entries_lba >= table.last_lba ||
      table.last_lba - backup.entries_lba < array_sectors)
    return false;
  *head_sectors = primary.entries_lba + array_sectors;
  *tail_lba = backup.entries_lba;
  return true;
}

bool same_header(const GptHeader& a, const GptHeader& b) {
  return a.header_bytes == b.header_bytes && a.my_lba == b.my_lba &&
         a.alternate_lba == b.alternate_lba && a.first_usable_lba == b.first_usable_lba &&
         a.last_usable_lba == b.last_usable_lba && a.entries_lba == b.entries_lba &&
         a.entry_count == b.entry_count && a.entry_bytes == b.entry_bytes &&
         a.entries_crc == b.entries_crc;
}

// The headers as the regions hold them must be the ones the regions were
// read by, and then hold together.
bool copies_hold(const GptTable& table, uint64_t head_sectors, uint64_t tail_lba) {
  const unsigned char* primary_sector = table.head.bytes + GPT_PRIMARY_LBA * table.sector_bytes;
  const unsigned char* backup_sector = table.tail.bytes + backup_header_offset(table);
  GptHeader primary;
  GptHeader backup;
  if (!parse_gpt_header(primary_sector, table.sector_bytes, &primary) ||
      !parse_gpt_header(backup_sector, table.sector_bytes, &backup))
    return false;
  // From a disk the headers were first read on their own, so a table rewritten before the regions
  // were read shows up here.
  if (!same_header(primary, table.primary) || !same_header(backup, table.backup)) return false;
  uint64_t head_now;
  uint64_t tail_now;
  if (!regions_of(table, &head_now, &tail_now) || head_now != head_sectors || tail_now != tail_lba)
    return false;
  // Order matters: until the headers agree, the backup's own entry count and size might reach past
  // the array sectors that regions_of sized from the primary.
  return gpt_headers_agree(primary_sector, backup_sector, primary.header_bytes) &&
         gpt_array_matches(primary, primary_array(table)) &&
         gpt_array_matches(backup, backup_array(table));
}

int copy_region(const GptRegion& from, GptRegion* to) {
  auto* bytes = static_cast<unsigned char*>(std::malloc(from.length));
  if (bytes == nullptr) return -1;
  std::memcpy(bytes, from.bytes, from.length);
  *to = GptRegion{bytes, from.length, from.offset};
  return 0;
}
}  // namespace

// Clears the table without freeing, so regions it still holds must be released before it is read
// again.
int read_gpt_primary(Kernel& kernel, int disk_fd, GptTable* table) {
  *table = GptTable{};
  if (kernel.sector_size(disk_fd, &table->sector_bytes) != 0 ||
      kernel.device_size(disk_fd, &table->disk_bytes) != 0)
    return -1;
  uint64_t sector = table->sector_bytes;
  if (sector != SMALL_SECTOR_BYTES && sector != LARGE_SECTOR_BYTES) return refuse();
  if (table->disk_bytes % sector != 0 || table->disk_bytes / sector < LEAST_DISK_SECTORS)
    return refuse();
  table->last_lba = table->disk_bytes / sector - 1;
  if (read_header(kernel, disk_fd, *table, GPT_PRIMARY_LBA, &table->primary) != 0) return -1;
  return table->primary.my_lba == GPT_PRIMARY_LBA ? 0 : refuse();
}

int read_gpt_copies(Kernel& kernel, int disk_fd, uint64_t largest_region, GptTable* table) {
  if (table->primary.alternate_lba != table->last_lba) return refuse();
  if (read_header(kernel, disk_fd, *table, table->last_lba, &table->backup) != 0) return -1;
  uint64_t head_sectors;
  uint64_t tail_lba;
  if (!regions_of(*table, &head_sectors, &tail_lba)) return refuse();
  uint64_t sector = table->sector_bytes;
  uint64_t tail_sectors = table->last_lba + 1 - tail_lba;
  // Compared in whole sectors and before the regions are allocated, so a header cannot ask for
  // more memory than the caller allows.
  if (head_sectors > largest_region / sector || tail_sectors > largest_region / sector)
    return refuse();
  // If the tail fails after the head was read, the head stays in the table, as both regions do
  // when the check below refuses; the caller releases them.
  if (read_region(kernel, disk_fd, 0, head_sectors * sector, &table->head) != 0 ||
      read_region(kernel, disk_fd, tail_lba * sector, tail_sectors * sector, &table->tail) != 0)
    return -1;
  return copies_hold(*table, head_sectors, tail_lba) ? 0 : refuse();
}

int gpt_table_of_images(uint64_t sector_bytes, uint64_t disk_bytes, const GptRegion& head,
                        const GptRegion& tail, GptTable* table) {
  *table = GptTable{};
  uint64_t sector = sector_bytes;
  if (sector != SMALL_SECTOR_BYTES && sector != LARGE_SECTOR_BYTES) return refuse();
  if (disk_bytes % sector != 0 || disk_bytes / sector < LEAST_DISK_SECTORS) return refuse();
  // Two head sectors are the least that hold LBA 1. Testing tail.offset against disk_bytes first
  // keeps the subtraction from wrapping, and the equality makes the tail end exactly where the
  // disk does.
  if (head.offset != 0 || head.length < 2 * sector || tail.length < sector ||
      tail.offset % sector != 0 || tail.offset > disk_bytes ||
      disk_bytes - tail.offset != tail.length)
    return refuse();
  table->sector_bytes = sector;
  table->disk_bytes = disk_bytes;
  table->last_lba = disk_bytes / sector - 1;
  if (!parse_gpt_header(head.bytes + GPT_PRIMARY_LBA * sector, sector, &table->primary) ||
      !parse_gpt_header(tail.bytes + tail.length - sector, sector, &table->backup))
    return refuse();
  uint64_t head_sectors;
  uint64_t tail_lba;
  if (!regions_of(*table, &head_sectors, &tail_lba)) return refuse();
  if (head_sectors > head.length / sector || tail_lba < tail.offset / sector) return refuse();
  table->head = GptRegion{head.bytes, head_sectors * sector, 0};
  // A tail image that starts early is trimmed to the backup array: from LBA 2000 with the array at
  // 2015 and 512-byte sectors, 15 * 512 = 7680 bytes are skipped.
  uint64_t skipped = tail_lba * sector - tail.offset;
  table->tail = GptRegion{tail.bytes + skipped, tail.length - skipped, tail_lba * sector};
  return copies_hold(*table, head_sectors, tail_lba) ? 0 : refuse();
}

const unsigned char* primary_array(const GptTable& table) {
  return table.head.bytes + table.primary.entries_lba * table.sector_bytes;
}

const unsigned char* backup_array(const GptTable& table) { return table.tail.bytes; }

int gpt_state(const GptTable& table, uint32_t index, uint64_t new_last, GptState* state) {
  const unsigned char* primary = primary_array(table);
  const unsigned char* backup = backup_array(table);
  if (std::memcmp(primary, backup, gpt_array_bytes(table.primary)) == 0) {
    *state = GptState::Alike;
    return 0;
  }
  // One direction only: a primary that is ahead of the backup matches neither state and is
  // refused.
  if (gpt_arrays_differ_in_end(table.primary, primary, backup, index, new_last)) {
    *state = GptState::BackupMoved;
    return 0;
  }
  return refuse();
}

int moved_end_regions(const GptTable& table, uint32_t index, uint64_t new_last, GptRegion* head,
                      GptRegion* tail) {
  if (copy_region(table.head, head) != 0) return -1;
  // On failure neither output is left allocated; on success the caller owns both.
  if (copy_region(table.tail, tail) != 0) {
    release_region(head);
    return -1;
  }
  uint64_t sector = table.sector_bytes;
  // The head starts at byte 0 of the disk, so an LBA times the sector indexes it directly.
  gpt_move_end(table.primary, head->bytes + GPT_PRIMARY_LBA * sector,
               head->bytes + table.primary.entries_lba * sector, index, new_last);
  gpt_move_end(table.backup, tail->bytes + backup_header_offset(table), tail->bytes, index,
               new_last);
  return 0;
}

void release_region(GptRegion* region) {
  // Clearing the region makes a second release harmless, as free ignores null.
  std::free(region->bytes);
  *region = GptRegion{};
}

void release_gpt_table(GptTable* table) {
  release_region(&table->head);
  release_region(&table->tail);
}
