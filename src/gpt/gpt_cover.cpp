/*
 * Decides whether one partition wholly holds a byte span that no other used entry touches,
 * comparing half-open byte ranges made from inclusive LBAs.
 */
#include "gpt/gpt_cover.h"

#include <cstring>

namespace {
using Bytes = unsigned __int128;  // an LBA times a sector fits, whatever the LBA

Bytes start_of(const GptEntry& entry, uint64_t sector) { return Bytes{entry.first_lba} * sector; }

Bytes end_of(const GptEntry& entry, uint64_t sector) {
  // Widening before the + 1 keeps the largest LBA from wrapping to 0; a last LBA of 2047 at 512
  // bytes ends at 1048576.
  return (Bytes{entry.last_lba} + 1) * sector;
}

bool reaches_into(const GptEntry& entry, uint64_t sector, DiskSpan span) {
  return start_of(entry, sector) < span.end && span.first < end_of(entry, sector);
}
}  // namespace

bool gpt_covers(const GptTable& table, uint32_t index, uint64_t first_lba, DiskSpan span) {
  const GptHeader& header = table.primary;
  const unsigned char* array = primary_array(table);
  uint64_t sector = table.sector_bytes;
  if (span.first >= span.end) return false;
  if (std::memcmp(array, backup_array(table), gpt_array_bytes(header)) != 0) return false;
  GptEntry entry;
  if (!gpt_entry(header, array, index, &entry) || entry.first_lba != first_lba) return false;
  if (start_of(entry, sector) > span.first || end_of(entry, sector) < span.end) return false;
  for (uint32_t other = 0; other < header.entry_count; ++other) {
    // A used entry that gpt_entry rejects has no extent to compare, so it counts as a clash.
    if (other == index || !gpt_entry_used(header, array, other)) continue;
    if (!gpt_entry(header, array, other, &entry) || reaches_into(entry, sector, span)) return false;
  }
  return true;
}
