/*
 * Builds both copies of a GUID partition table in memory and writes them to a disk file. make_gpt
 * lays out a head region (protective MBR, primary header, entries) and a tail region (entries,
 * backup header), then seals both with checksums. A test that edits a region afterwards must call
 * the matching reseal function if the checksums are to hold again.
 */
#include "support/gpt_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace {
constexpr uint64_t HEADER_BYTES = 92;

// The value depends only on the offset, so a moved or altered byte can be noticed.
unsigned char filler(uint64_t i) { return static_cast<unsigned char>(0xA5 ^ (i * 7)); }

void fill(std::vector<unsigned char>& bytes, uint64_t from, uint64_t to) {
  for (uint64_t i = from; i < to; ++i) bytes[i] = filler(i);
}

// Rounds up to whole sectors: 128 entries of 128 bytes take 32 sectors of 512 bytes, or 4 of 4096.
uint64_t array_sectors(const GptLayout& layout) {
  uint64_t bytes = uint64_t{layout.entry_count} * layout.entry_bytes;
  return (bytes + layout.sector_bytes - 1) / layout.sector_bytes;
}

uint64_t last_lba(const GptLayout& layout) { return layout.disk_bytes / layout.sector_bytes - 1; }

// Partitions go to their slot number, not their list position, and unused slots stay zero. Names
// are cut at 36 UTF-16 units.
std::vector<unsigned char> entry_array(const GptLayout& layout) {
  std::vector<unsigned char> array(array_sectors(layout) * layout.sector_bytes, 0);
  for (const GptEntryFields& p : layout.partitions) {
    uint64_t at = uint64_t{p.slot} * layout.entry_bytes;
    std::copy(p.type.begin(), p.type.end(), array.begin() + static_cast<long>(at));
    std::copy(p.guid.begin(), p.guid.end(), array.begin() + static_cast<long>(at + 16));
    put_le(array, at + 32, p.first_lba, 8);
    put_le(array, at + 40, p.last_lba, 8);
    put_le(array, at + 48, p.attributes, 8);
    for (size_t i = 0; i < p.name.size() && i < 36; ++i)
      put_le(array, at + 56 + 2 * i, p.name[i], 2);
    // Entries larger than 128 bytes get filler in the extra part; at 128 this does nothing.
    fill(array, at + 128, at + layout.entry_bytes);
  }
  return array;
}

// The header sector of one copy, its CRCs left for reseal.
std::vector<unsigned char> header_sector(const GptLayout& layout, uint64_t my_lba,
                                         uint64_t alternate_lba, uint64_t entries_lba) {
  std::vector<unsigned char> sector(layout.sector_bytes, 0);
  const char signature[] = "EFI PART";
  std::copy(signature, signature + 8, sector.begin());
  put_le(sector, 8, 0x00010000, 4);
  put_le(sector, 12, HEADER_BYTES, 4);
  put_le(sector, 24, my_lba, 8);
  put_le(sector, 32, alternate_lba, 8);
  // First and last usable sector, the same in both copies. With a 32-sector array they are 34 and
  // last - 33, which leaves room for the backup array and header.
  put_le(sector, 40, 2 + array_sectors(layout), 8);
  put_le(sector, 48, last_lba(layout) - array_sectors(layout) - 1, 8);
  std::copy(layout.disk_guid.begin(), layout.disk_guid.end(), sector.begin() + 56);
  put_le(sector, 72, entries_lba, 8);
  put_le(sector, 80, layout.entry_count, 4);
  put_le(sector, 84, layout.entry_bytes, 4);
  fill(sector, HEADER_BYTES, layout.sector_bytes);
  return sector;
}

// The array's checksum is stored inside the header, so it must be set before the header's own.
// That one is computed with its field at zero, over 92 bytes only; the filler behind them is not
// covered.
void reseal(const GptLayout& layout, std::vector<unsigned char>& region, uint64_t header,
            uint64_t array) {
  uint64_t array_bytes = uint64_t{layout.entry_count} * layout.entry_bytes;
  put_le(region, header + 88, reference_crc32(region.data() + array, array_bytes), 4);
  put_le(region, header + 16, 0, 4);
  put_le(region, header + 16, reference_crc32(region.data() + header, HEADER_BYTES), 4);
}
}  // namespace

uint32_t reference_crc32(const unsigned char* bytes, size_t length) {
  static uint32_t table[256];
  // Entry 1 of a finished table is not zero, so a zero there means the table has yet to be built.
  if (table[1] == 0) {
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[n] = c;
    }
  }
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; ++i) c = table[(c ^ bytes[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void put_le(std::vector<unsigned char>& bytes, uint64_t offset, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) bytes[offset + i] = static_cast<unsigned char>(value >> (8 * i));
}

uint64_t get_le(const std::vector<unsigned char>& bytes, uint64_t offset, int width) {
  uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = value << 8 | bytes[offset + i];
  return value;
}

// Relative to the start of the array: add primary_array_offset in the head; in the tail the array
// starts at 0.
uint64_t entry_last_lba_offset(const GptLayout& layout, uint32_t slot) {
  return uint64_t{slot} * layout.entry_bytes + 40;
}

GptImage make_gpt(const GptLayout& layout) {
  const uint64_t sector = layout.sector_bytes;
  const uint64_t sectors = array_sectors(layout);
  const uint64_t last = last_lba(layout);
  std::vector<unsigned char> array = entry_array(layout);
  GptImage image;
  image.primary_array_offset = 2 * sector;
  image.head.assign((2 + sectors) * sector, 0);
  // The protective MBR: boot code as a pattern, one partition of type 0xEE.
  fill(image.head, 0, 440);
  fill(image.head, 512, sector);
  image.head[446 + 4] = 0xEE;
  put_le(image.head, 446 + 8, 1, 4);
  // The size leaves out the MBR's own sector, so it equals the last sector's number, capped at
  // what 32 bits hold.
  put_le(image.head, 446 + 12, last > 0xFFFFFFFF ? 0xFFFFFFFF : last, 4);
  image.head[510] = 0x55;
  image.head[511] = 0xAA;
  std::vector<unsigned char> primary = header_sector(layout, 1, last, 2);
  std::copy(primary.begin(), primary.end(), image.head.begin() + static_cast<long>(sector));
  std::copy(array.begin(), array.end(), image.head.begin() + static_cast<long>(2 * sector));

  // The backup is mirrored, with its array before its header. On a disk of 2097152 sectors with a
  // 32-sector array, the array starts at 2097119 and the header is the last sector, 2097151.
  uint64_t backup_entries = last - sectors;
  image.tail_offset = backup_entries * sector;
  image.backup_header_offset = sectors * sector;
  image.tail.assign((sectors + 1) * sector, 0);
  std::copy(array.begin(), array.end(), image.tail.begin());
  std::vector<unsigned char> backup = header_sector(layout, last, 1, backup_entries);
  std::copy(backup.begin(), backup.end(),
            image.tail.begin() + static_cast<long>(image.backup_header_offset));
  reseal_primary(layout, image);
  reseal_backup(layout, image);
  return image;
}

void reseal_primary(const GptLayout& layout, GptImage& image) {
  reseal(layout, image.head, layout.sector_bytes, image.primary_array_offset);
}

void reseal_backup(const GptLayout& layout, GptImage& image) {
  reseal(layout, image.tail, image.backup_header_offset, 0);
}

// Truncating and then extending the file makes everything between the two regions read as zero.
// disk_bytes should equal the layout's size, or the backup header will not be in the last sector.
void write_gpt_disk(const std::string& path, const GptImage& image, uint64_t disk_bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(disk_bytes)) != 0 ||
      pwrite(fd, image.head.data(), image.head.size(), 0) !=
          static_cast<ssize_t>(image.head.size()) ||
      pwrite(fd, image.tail.data(), image.tail.size(), static_cast<off_t>(image.tail_offset)) !=
          static_cast<ssize_t>(image.tail.size()))
    std::abort();
  ::close(fd);
}
