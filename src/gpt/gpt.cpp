/*
 * Decodes and checks GUID partition table headers and entry arrays held in memory, and moves the
 * end of one partition. parse_gpt_header comes first, because the other functions rely on the
 * entry size and count that it has checked. The array's own checksum is a separate step,
 * gpt_array_matches, which the entry readers do not repeat. gpt_move_end changes only the buffers
 * it is given; reading and writing the disk is left to the caller.
 */
#include "gpt/gpt.h"

#include <cstring>

#include "base/crc32.h"
#include "base/little_endian.h"

namespace {
// The header, little-endian as the whole table.
constexpr size_t SIGNATURE_OFFSET = 0;
constexpr size_t REVISION_OFFSET = 8;
constexpr size_t HEADER_SIZE_OFFSET = 12;
constexpr size_t HEADER_CRC_OFFSET = 16;
constexpr size_t MY_LBA_OFFSET = 24;
constexpr size_t ALTERNATE_LBA_OFFSET = 32;
constexpr size_t FIRST_USABLE_OFFSET = 40;
constexpr size_t LAST_USABLE_OFFSET = 48;
constexpr size_t ENTRIES_LBA_OFFSET = 72;
constexpr size_t ENTRY_COUNT_OFFSET = 80;
constexpr size_t ENTRY_SIZE_OFFSET = 84;
constexpr size_t ENTRIES_CRC_OFFSET = 88;
constexpr uint32_t LEAST_HEADER_BYTES = 92;
constexpr char SIGNATURE[] = "EFI PART";
constexpr uint32_t REVISION_1_0 = 0x00010000;

// An entry: the type GUID at 0, the first and last LBA at 32 and 40.
constexpr size_t TYPE_GUID_BYTES = 16;
constexpr size_t FIRST_LBA_OFFSET = 32;
constexpr size_t LAST_LBA_OFFSET = 40;
constexpr size_t LBA_BYTES = 8;

void put_32(unsigned char* p, uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(value >> (8 * i));
}

void put_64(unsigned char* p, uint64_t value) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(value >> (8 * i));
}

// The header's CRC covers header_bytes with its own field taken as zero.
uint32_t header_crc(const unsigned char* sector, uint32_t header_bytes) {
  static const unsigned char zero[4] = {};
  // The checksum is chained over three pieces, with four zero bytes in place of the stored field,
  // so the sector need not be modified. header_bytes must be at least 20 or the last length would
  // wrap; parse_gpt_header ensures 92.
  uint32_t crc = crc32_le(0xFFFFFFFFu, sector, HEADER_CRC_OFFSET);
  crc = crc32_le(crc, zero, sizeof zero);
  crc = crc32_le(crc, sector + HEADER_CRC_OFFSET + 4, header_bytes - HEADER_CRC_OFFSET - 4);
  return ~crc;
}

bool within(size_t offset, size_t field, size_t bytes) {
  return offset >= field && offset < field + bytes;
}

// The fields in which the primary and the backup header differ by design.
bool place_field(size_t offset) {
  // The entries' checksum is among these, so the headers still agree when only one of the two
  // arrays has had a partition end moved.
  return within(offset, HEADER_CRC_OFFSET, 4) || within(offset, MY_LBA_OFFSET, 8) ||
         within(offset, ALTERNATE_LBA_OFFSET, 8) || within(offset, ENTRIES_LBA_OFFSET, 8) ||
         within(offset, ENTRIES_CRC_OFFSET, 4);
}

size_t end_offset(const GptHeader& header, uint32_t index) {
  // With entries of 128 bytes, index 2 gives 2 * 128 + 40 = 296.
  return size_t{index} * header.entry_bytes + LAST_LBA_OFFSET;
}
}  // namespace

bool parse_gpt_header(const unsigned char* sector, uint64_t sector_bytes, GptHeader* header) {
  // The terminating NUL of the string constant is not part of the signature on disk, hence the -
  // 1.
  if (std::memcmp(sector + SIGNATURE_OFFSET, SIGNATURE, sizeof SIGNATURE - 1) != 0) return false;
  if (little_endian_32(sector + REVISION_OFFSET) != REVISION_1_0) return false;
  uint32_t header_bytes = little_endian_32(sector + HEADER_SIZE_OFFSET);
  // Tested before the checksum, which reads header_bytes from the sector and would run past its
  // end if the field were too large.
  if (header_bytes < LEAST_HEADER_BYTES || header_bytes > sector_bytes) return false;
  if (header_crc(sector, header_bytes) != little_endian_32(sector + HEADER_CRC_OFFSET))
    return false;
  header->header_bytes = header_bytes;
  header->my_lba = little_endian_64(sector + MY_LBA_OFFSET);
  header->alternate_lba = little_endian_64(sector + ALTERNATE_LBA_OFFSET);
  header->first_usable_lba = little_endian_64(sector + FIRST_USABLE_OFFSET);
  header->last_usable_lba = little_endian_64(sector + LAST_USABLE_OFFSET);
  header->entries_lba = little_endian_64(sector + ENTRIES_LBA_OFFSET);
  header->entry_count = little_endian_32(sector + ENTRY_COUNT_OFFSET);
  header->entry_bytes = little_endian_32(sector + ENTRY_SIZE_OFFSET);
  header->entries_crc = little_endian_32(sector + ENTRIES_CRC_OFFSET);
  uint32_t entry_bytes = header->entry_bytes;
  // A power of two shares no bit with the number below it: 128 & 127 is 0, while 192 & 191 leaves
  // 128 and is refused.
  if (entry_bytes < GPT_ENTRY_BYTES || entry_bytes > sector_bytes ||
      (entry_bytes & (entry_bytes - 1)) != 0)
    return false;
  return header->entry_count != 0 && header->first_usable_lba <= header->last_usable_lba;
}

uint64_t gpt_array_bytes(const GptHeader& header) {
  // One factor is widened first, as the product of two 32-bit values may need 64 bits.
  return uint64_t{header.entry_count} * header.entry_bytes;
}

uint64_t gpt_array_sectors(const GptHeader& header, uint64_t sector_bytes) {
  // A partly filled last sector counts as a whole one: 128 entries of 128 bytes take 32 sectors of
  // 512 bytes, and one more entry makes it 33.
  return (gpt_array_bytes(header) + sector_bytes - 1) / sector_bytes;
}

bool gpt_array_matches(const GptHeader& header, const unsigned char* array) {
  return crc32_ieee(array, gpt_array_bytes(header)) == header.entries_crc;
}

bool gpt_headers_agree(const unsigned char* first, const unsigned char* second,
                       uint32_t header_bytes) {
  for (size_t i = 0; i < header_bytes; ++i)
    if (first[i] != second[i] && !place_field(i)) return false;
  return true;
}

bool gpt_entry(const GptHeader& header, const unsigned char* array, uint32_t index,
               GptEntry* entry) {
  if (index >= header.entry_count) return false;
  const unsigned char* bytes = array + size_t{index} * header.entry_bytes;
  static const unsigned char unused[TYPE_GUID_BYTES] = {};
  // An all-zero type GUID marks an unused entry. A false return can also mean an index out of
  // range or a first LBA past the last; gpt_entry_used tells an unused entry from such a reversed
  // one.
  if (std::memcmp(bytes, unused, TYPE_GUID_BYTES) == 0) return false;
  entry->first_lba = little_endian_64(bytes + FIRST_LBA_OFFSET);
  entry->last_lba = little_endian_64(bytes + LAST_LBA_OFFSET);
  return entry->first_lba <= entry->last_lba;
}

bool gpt_entry_used(const GptHeader& header, const unsigned char* array, uint32_t index) {
  if (index >= header.entry_count) return false;
  static const unsigned char unused[TYPE_GUID_BYTES] = {};
  return std::memcmp(array + size_t{index} * header.entry_bytes, unused, TYPE_GUID_BYTES) != 0;
}

bool gpt_arrays_differ_in_end(const GptHeader& header, const unsigned char* first,
                              const unsigned char* second, uint32_t index, uint64_t last_lba) {
  if (index >= header.entry_count) return false;
  size_t end = end_offset(header, index);
  size_t length = gpt_array_bytes(header);
  // Everything before and after the eight bytes of this entry's last LBA must be equal, including
  // the other entries and any padding.
  if (std::memcmp(first, second, end) != 0 ||
      std::memcmp(first + end + LBA_BYTES, second + end + LBA_BYTES, length - end - LBA_BYTES) != 0)
    return false;
  // The order of the arrays matters: the second must already hold last_lba and the first must not,
  // so two arrays that both have the new end give false.
  return little_endian_64(second + end) == last_lba && little_endian_64(first + end) != last_lba;
}

void gpt_move_end(const GptHeader& header, unsigned char* header_sector, unsigned char* array,
                  uint32_t index, uint64_t last_lba) {
  // The order is fixed: the array's checksum covers the new end, and the header's checksum covers
  // the array's. The index is not checked here, so the caller must keep it below entry_count.
  put_64(array + end_offset(header, index), last_lba);
  put_32(header_sector + ENTRIES_CRC_OFFSET, crc32_ieee(array, gpt_array_bytes(header)));
  put_32(header_sector + HEADER_CRC_OFFSET, header_crc(header_sector, header.header_bytes));
}
