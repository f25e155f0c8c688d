// The GUID partition table's on-disk form, one header sector and one entry
// array at a time: what a copy must be to be taken, and the one change the
// tool makes to it.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint64_t GPT_PRIMARY_LBA = 1;
constexpr uint32_t GPT_ENTRY_BYTES = 128;  // the least entry size; larger ones are powers of two

struct GptHeader {
  uint32_t header_bytes;
  uint64_t my_lba;
  uint64_t alternate_lba;
  uint64_t first_usable_lba;
  uint64_t last_usable_lba;
  uint64_t entries_lba;
  uint32_t entry_count;
  uint32_t entry_bytes;
  uint32_t entries_crc;
};

// Takes one header sector (sector_bytes long) when it is a GPT header the
// tool is sure of: the signature, revision 1.0, a header of 92 bytes up to
// the sector, its CRC, at least one entry, entries of a power of two bytes
// from 128 up to the sector, the usable LBAs in order. Fills header.
bool parse_gpt_header(const unsigned char* sector, uint64_t sector_bytes, GptHeader* header);

uint64_t gpt_array_bytes(const GptHeader& header);
uint64_t gpt_array_sectors(const GptHeader& header, uint64_t sector_bytes);

// Whether the array (gpt_array_bytes long, at least) has the header's CRC.
bool gpt_array_matches(const GptHeader& header, const unsigned char* array);

// Whether the two header sectors are copies of one table: alike in their
// first header_bytes but for the fields that name each copy's place and the
// CRCs that follow from them.
bool gpt_headers_agree(const unsigned char* first, const unsigned char* second,
                       uint32_t header_bytes);

// The entry at index (a partition's number less one) when it is in use: a
// type GUID that is not all zeros, first no later than last.
struct GptEntry {
  uint64_t first_lba;
  uint64_t last_lba;
};
bool gpt_entry(const GptHeader& header, const unsigned char* array, uint32_t index,
               GptEntry* entry);
// Whether the entry at index has a type GUID that is not all zeros, whatever
// its LBAs say.
bool gpt_entry_used(const GptHeader& header, const unsigned char* array, uint32_t index);

// Whether second is first with the entry at index ending at last_lba and
// nothing else different.
bool gpt_arrays_differ_in_end(const GptHeader& header, const unsigned char* first,
                              const unsigned char* second, uint32_t index, uint64_t last_lba);

// Ends the entry at index at last_lba, and sets the array's CRC and then the
// header's to match: the three fields a moved end changes in one copy.
void gpt_move_end(const GptHeader& header, unsigned char* header_sector, unsigned char* array,
                  uint32_t index, uint64_t last_lba);
