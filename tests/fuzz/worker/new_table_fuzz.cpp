// The check that a caller's new table keeps the filesystem whole, over tables
// built from the input's entries and then bent byte by byte, with the CRCs
// made right again on request so that the entries behind them are reached.
// Whatever the bytes, a table it takes must, by the rules restated here from
// the raw images, hold the filesystem's span in the entry named, from the
// first LBA named, in both copies alike, with no other entry in use reaching
// into it and none with its LBAs out of order.
//
// Input: a flag byte (bit 0: 4096-byte sectors; bit 1: reseal the primary
// after the flips, bit 2: the backup), the disk's usable sectors (2), the
// entry's index and first LBA (1, 2), the span's first sector, a byte offset
// into it and its length in sectors (2 each), the count of entries (1) and up
// to four entries
// (slot 1, first 2, last 2), then flips (where 2, xor 1; the top bit of where
// picks the tail).
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "gpt/gpt_cover.h"
#include "gpt/gpt_table.h"
#include "support/gpt_image.h"

namespace {
using Bytes = std::vector<unsigned char>;

constexpr uint32_t ENTRIES = 128;
constexpr int MOST_ENTRIES = 4;
constexpr int MOST_FLIPS = 8;
const Guid TYPE = {0xaf, 0x3d, 0xc6, 0x0f, 0x83, 0x84, 0x72, 0x47,
                   0x8e, 0x79, 0x3d, 0x69, 0xd8, 0x47, 0x7d, 0xe4};

uint64_t le(const unsigned char* p, int width) {
  uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

bool used(const unsigned char* entry) {
  for (int i = 0; i < 16; ++i)
    if (entry[i] != 0) return true;
  return false;
}

// The rules, read straight from the images as they are.
void check_taken(const GptImage& image, uint64_t sector, uint32_t index, uint64_t first_lba,
                 DiskSpan span) {
  const unsigned char* primary = image.head.data() + sector;
  const unsigned char* backup = image.tail.data() + image.tail.size() - sector;
  uint64_t count = le(primary + 80, 4);
  uint64_t size = le(primary + 84, 4);
  uint64_t primary_at = le(primary + 72, 8) * sector;
  uint64_t backup_at = le(backup + 72, 8) * sector;
  require(backup_at >= image.tail_offset, "backup array before the tail image");
  uint64_t array_bytes = count * size;
  require(primary_at + array_bytes <= image.head.size(), "primary array past the head image");
  require(backup_at - image.tail_offset + array_bytes <= image.tail.size(),
          "backup array past the tail image");
  const unsigned char* array = image.head.data() + primary_at;
  require(std::memcmp(array, image.tail.data() + (backup_at - image.tail_offset), array_bytes) == 0,
          "taken with copies of other entries");
  require(index < count, "taken for an entry the table lacks");
  for (uint64_t i = 0; i < count; ++i) {
    const unsigned char* entry = array + i * size;
    if (!used(entry)) {
      require(i != index, "taken for an unused entry");
      continue;
    }
    uint64_t first = le(entry + 32, 8);
    uint64_t last = le(entry + 40, 8);
    require(first <= last, "taken beside an entry of LBAs out of order");
    unsigned __int128 start = static_cast<unsigned __int128>(first) * sector;
    unsigned __int128 end = (static_cast<unsigned __int128>(last) + 1) * sector;
    if (i == index) {
      require(first == first_lba, "taken with another first LBA");
      require(start <= span.first && end >= span.end, "taken though it cuts the filesystem");
    } else {
      require(end <= span.first || start >= span.end, "taken with another entry over it");
    }
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  uint8_t flags = in.byte();
  GptLayout layout;
  layout.sector_bytes = (flags & 1) != 0 ? 4096 : 512;
  layout.entry_count = ENTRIES;
  uint64_t sector = layout.sector_bytes;
  uint64_t array_sectors = ENTRIES * GPT_ENTRY_BYTES / sector;
  uint64_t usable = in.number(2) % 4096 + 1;
  layout.disk_bytes = (2 + 2 * array_sectors + 1 + usable) * sector;
  auto index = static_cast<uint32_t>(in.byte() % 8);
  uint64_t first_lba = in.number(2);
  DiskSpan span;
  span.first = in.number(2) * sector + in.number(2) % sector;
  span.end = span.first + in.number(2) * sector;
  int entries = in.byte() % (MOST_ENTRIES + 1);
  for (int i = 0; i < entries; ++i) {
    GptEntryFields entry{};
    entry.slot = in.byte() % 8;
    entry.type = TYPE;
    entry.guid.fill(static_cast<unsigned char>(i + 1));
    entry.first_lba = in.number(2);
    entry.last_lba = in.number(2);
    layout.partitions.push_back(entry);
  }
  GptImage image = make_gpt(layout);
  for (int i = 0; i < MOST_FLIPS && in.rest_size() >= 3; ++i) {
    uint64_t where = in.number(2);
    uint8_t mask = in.byte();
    Bytes& region = (where & 0x8000) != 0 ? image.tail : image.head;
    region[(where & 0x7fff) % region.size()] ^= mask;
  }
  if ((flags & 2) != 0) reseal_primary(layout, image);
  if ((flags & 4) != 0) reseal_backup(layout, image);

  GptTable table;
  if (gpt_table_of_images(
          sector, layout.disk_bytes, GptRegion{image.head.data(), image.head.size(), 0},
          GptRegion{image.tail.data(), image.tail.size(), image.tail_offset}, &table) != 0)
    return 0;
  if (!gpt_covers(table, index, first_lba, span)) return 0;
  check_taken(image, sector, index, first_lba, span);
  return 0;
}
