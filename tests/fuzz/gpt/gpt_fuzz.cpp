// The GPT reader over whatever a small disk may hold. Besides surviving any
// bytes, it must take exactly the tables that the format rules restated here
// take, hold the disk's own bytes in its two regions, and its moved end must
// change nothing but the entry's last LBA and the two CRCs in each copy,
// giving a table that it takes again with both copies alike.
//
// Input: a flag byte (bit 0: 4096-byte sectors; bit 1: the primary's CRCs
// made right first, bit 2: the backup's, so that the fields behind them are
// reached), the entry's index, the distance of the new end below the entry's
// end (2 bytes), then the disk.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "gpt/gpt_table.h"
#include "support/kernel_double.h"

namespace {
using Bytes = std::vector<unsigned char>;

constexpr int DISK_FD = 1000;  // never opened: every call on it is answered here
constexpr uint64_t LARGEST_REGION = 2097152;

class DiskOfInput final : public KernelDouble {
 public:
  int sector_size(int fd, uint64_t* bytes) override {
    require(fd == DISK_FD, "sector size of another descriptor");
    *bytes = sector;
    return 0;
  }

  int device_size(int fd, uint64_t* bytes) override {
    require(fd == DISK_FD, "size of another descriptor");
    *bytes = disk.size();
    return 0;
  }

  ssize_t read_at(int fd, void* buffer, size_t length, uint64_t offset) override {
    require(fd == DISK_FD, "read of another descriptor");
    require(offset % sector == 0 && length % sector == 0, "read of part of a sector");
    require(offset <= disk.size() && length <= disk.size() - offset, "read past the disk");
    std::memcpy(buffer, disk.data() + offset, length);
    return static_cast<ssize_t>(length);
  }

  uint64_t sector = 512;
  Bytes disk;
};

// The format rules, restated apart from the reader.
uint64_t le(const unsigned char* p, int width) {
  uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

void put(unsigned char* p, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) p[i] = static_cast<unsigned char>(value >> (8 * i));
}

uint32_t crc(const unsigned char* bytes, uint64_t length) {
  uint32_t c = 0xFFFFFFFFu;
  for (uint64_t i = 0; i < length; ++i) {
    c ^= bytes[i];
    for (int k = 0; k < 8; ++k) c = c & 1 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
  }
  return ~c;
}

uint32_t header_crc(const unsigned char* sector, uint64_t header_bytes) {
  Bytes copy(sector, sector + header_bytes);
  put(copy.data() + 16, 0, 4);
  return crc(copy.data(), header_bytes);
}

bool header_holds(const unsigned char* h, uint64_t sector) {
  uint64_t size = le(h + 12, 4);
  uint64_t entry = le(h + 84, 4);
  return std::memcmp(h, "EFI PART", 8) == 0 && le(h + 8, 4) == 0x00010000 && size >= 92 &&
         size <= sector && header_crc(h, size) == le(h + 16, 4) && entry >= 128 &&
         entry <= sector && (entry & (entry - 1)) == 0 && le(h + 80, 4) != 0 &&
         le(h + 40, 8) <= le(h + 48, 8);
}

struct Disk {
  const Bytes& bytes;
  uint64_t sector;
  uint64_t last() const { return bytes.size() / sector - 1; }
  const unsigned char* lba(uint64_t n) const { return bytes.data() + n * sector; }
};

bool primary_holds(const Disk& d) {
  if (d.bytes.size() % d.sector != 0 || d.bytes.size() / d.sector < 6) return false;
  return header_holds(d.lba(1), d.sector) && le(d.lba(1) + 24, 8) == 1;
}

bool place_field(uint64_t i) {
  return (i >= 16 && i < 20) || (i >= 24 && i < 40) || (i >= 72 && i < 80) || (i >= 88 && i < 92);
}

bool copies_hold(const Disk& d) {
  const unsigned char* p = d.lba(1);
  uint64_t last = d.last();
  if (!primary_holds(d) || le(p + 32, 8) != last) return false;
  const unsigned char* b = d.lba(last);
  if (!header_holds(b, d.sector) || le(b + 24, 8) != last || le(b + 32, 8) != 1) return false;
  uint64_t array_bytes = le(p + 80, 4) * le(p + 84, 4);
  uint64_t sectors = (array_bytes + d.sector - 1) / d.sector;
  uint64_t entries = le(p + 72, 8);
  uint64_t backup_entries = le(b + 72, 8);
  if (entries < 2 || entries > last || le(p + 40, 8) < entries || le(p + 40, 8) - entries < sectors)
    return false;
  if (backup_entries <= le(p + 48, 8) || backup_entries >= last || last - backup_entries < sectors)
    return false;
  if (entries + sectors > LARGEST_REGION / d.sector ||
      last + 1 - backup_entries > LARGEST_REGION / d.sector)
    return false;
  for (uint64_t i = 0; i < le(p + 12, 4); ++i)
    if (p[i] != b[i] && !place_field(i)) return false;
  return crc(d.lba(entries), array_bytes) == le(p + 88, 4) &&
         crc(d.lba(backup_entries), array_bytes) == le(b + 88, 4);
}

// The CRCs of the copy whose header is at lba made right, as far as the
// fields that place its parts lie inside the disk.
void reseal(Bytes& disk, uint64_t sector, uint64_t lba) {
  if ((lba + 1) * sector > disk.size()) return;
  unsigned char* h = disk.data() + lba * sector;
  uint64_t entries = le(h + 72, 8);
  uint64_t array_bytes = le(h + 80, 4) * le(h + 84, 4);
  if (entries < disk.size() / sector && array_bytes <= disk.size() - entries * sector)
    put(h + 88, crc(disk.data() + entries * sector, array_bytes), 4);
  uint64_t size = le(h + 12, 4);
  if (size >= 20 && size <= sector) put(h + 16, header_crc(h, size), 4);
}

// Each byte in which after differs from before lies in one of the ranges.
bool differ_only_in(const unsigned char* before, const unsigned char* after, uint64_t length,
                    std::initializer_list<std::pair<uint64_t, uint64_t>> ranges) {
  for (uint64_t i = 0; i < length; ++i) {
    if (before[i] == after[i]) continue;
    bool allowed = false;
    for (auto [from, bytes] : ranges) allowed = allowed || (i >= from && i < from + bytes);
    if (!allowed) return false;
  }
  return true;
}

void check_moved(DiskOfInput& kernel, const GptTable& table, uint32_t index, uint64_t new_last) {
  GptRegion head;
  GptRegion tail;
  require(moved_end_regions(table, index, new_last, &head, &tail) == 0, "no moved regions");
  require(head.length == table.head.length && head.offset == 0 &&
              tail.length == table.tail.length && tail.offset == table.tail.offset,
          "moved regions of another place");
  uint64_t s = table.sector_bytes;
  uint64_t end = uint64_t{index} * table.primary.entry_bytes + 40;
  uint64_t entries = table.primary.entries_lba * s;
  uint64_t backup = (table.last_lba - table.backup.entries_lba) * s;
  require(differ_only_in(table.head.bytes, head.bytes, head.length,
                         {{s + 16, 4}, {s + 88, 4}, {entries + end, 8}}),
          "the head changed beyond the entry's end and the CRCs");
  require(differ_only_in(table.tail.bytes, tail.bytes, tail.length,
                         {{backup + 16, 4}, {backup + 88, 4}, {end, 8}}),
          "the tail changed beyond the entry's end and the CRCs");
  require(le(head.bytes + entries + end, 8) == new_last && le(tail.bytes + end, 8) == new_last,
          "the entry does not end at the new end");

  // The moved table, on the disk, is one the reader takes, both copies alike.
  Bytes saved = kernel.disk;
  std::memcpy(kernel.disk.data(), head.bytes, head.length);
  std::memcpy(kernel.disk.data() + tail.offset, tail.bytes, tail.length);
  require(copies_hold(Disk{kernel.disk, s}), "the moved table breaks the rules");
  GptTable again;
  require(read_gpt_primary(kernel, DISK_FD, &again) == 0 &&
              read_gpt_copies(kernel, DISK_FD, LARGEST_REGION, &again) == 0,
          "the moved table is not taken again");
  GptState state;
  require(gpt_state(again, index, new_last, &state) == 0 && state == GptState::Alike,
          "the moved table's copies are not alike");
  release_gpt_table(&again);
  kernel.disk = saved;
  release_region(&head);
  release_region(&tail);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static DiskOfInput kernel;
  FuzzInput in(data, size);
  uint8_t flags = in.byte();
  uint32_t index = in.byte();
  uint64_t below_end = in.number(2);
  kernel.sector = flags & 1 ? 4096 : 512;
  kernel.disk.assign(in.rest(), in.rest() + in.rest_size());
  Disk disk{kernel.disk, kernel.sector};
  if (kernel.disk.size() >= 2 * kernel.sector && (flags & 2)) reseal(kernel.disk, kernel.sector, 1);
  if (kernel.disk.size() >= 2 * kernel.sector && (flags & 4))
    reseal(kernel.disk, kernel.sector, disk.last());

  GptTable table;
  errno = 0;
  int result = read_gpt_primary(kernel, DISK_FD, &table);
  require(result == 0 || (result == -1 && errno == EINVAL), "primary: neither taken nor EINVAL");
  require((result == 0) == primary_holds(disk), "primary taken against the rules, or refused");
  if (result != 0) return 0;
  if (table.primary.alternate_lba != table.last_lba) return 0;  // the caller's refusal to name

  result = read_gpt_copies(kernel, DISK_FD, LARGEST_REGION, &table);
  require(result == 0 || (result == -1 && errno == EINVAL), "copies: neither taken nor EINVAL");
  require((result == 0) == copies_hold(disk), "copies taken against the rules, or refused");
  if (result != 0) {
    release_gpt_table(&table);
    return 0;
  }
  require(table.head.offset == 0 &&
              std::memcmp(table.head.bytes, kernel.disk.data(), table.head.length) == 0,
          "the head is not the disk's first bytes");
  require(table.tail.offset + table.tail.length == kernel.disk.size() &&
              std::memcmp(table.tail.bytes, kernel.disk.data() + table.tail.offset,
                          table.tail.length) == 0,
          "the tail is not the disk's last bytes");
  require(table.head.length < table.tail.offset, "the regions overlap");

  GptEntry entry;
  if (!gpt_entry(table.primary, primary_array(table), index, &entry) ||
      below_end > entry.last_lba - entry.first_lba) {
    release_gpt_table(&table);
    return 0;
  }
  uint64_t new_last = entry.last_lba - below_end;
  GptState state;
  if (gpt_state(table, index, new_last, &state) == 0) check_moved(kernel, table, index, new_last);
  release_gpt_table(&table);
  return 0;
}
