#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

using Guid = std::array<unsigned char, 16>;

// One entry of a GUID partition table, for crafting disks.
struct GptEntryFields {
  uint32_t slot;  // the entry's index: the partition's number less one
  Guid type;
  Guid guid;
  uint64_t first_lba;
  uint64_t last_lba;
  uint64_t attributes;
  std::u16string name;  // UTF-16, surrogate pairs and all
};

// A whole two-copy table: the primary header at LBA 1 and its array at LBA 2,
// the backup array and header at the end of the disk.
struct GptLayout {
  uint64_t sector_bytes = 512;
  uint64_t disk_bytes = 64 << 20;
  uint32_t entry_count = 128;
  uint32_t entry_bytes = 128;
  Guid disk_guid = {0x5e, 0x11, 0xa0, 0x42, 0x9c, 0x3b, 0x47, 0x21,
                    0x8a, 0x10, 0x33, 0x0f, 0xee, 0x7a, 0x01, 0x99};
  std::vector<GptEntryFields> partitions;
};

// The table's two regions: the head from LBA 0 to the end of the primary
// array, the tail from the backup array to the last byte. Bytes that the
// table leaves unused (the protective MBR's boot code, the rest of each
// header sector, the reserved end of each entry) hold a pattern instead of
// zeros, so that a tool that rewrote them would be seen.
struct GptImage {
  std::vector<unsigned char> head;
  std::vector<unsigned char> tail;
  uint64_t tail_offset;
  uint64_t backup_header_offset;  // within the tail
  uint64_t primary_array_offset;  // within the head
};

GptImage make_gpt(const GptLayout& layout);

// Where an entry's last LBA lies within an array.
uint64_t entry_last_lba_offset(const GptLayout& layout, uint32_t slot);

// Sets the primary's or the backup's CRCs anew after a change to its header
// or array.
void reseal_primary(const GptLayout& layout, GptImage& image);
void reseal_backup(const GptLayout& layout, GptImage& image);

// A sparse disk image of disk_bytes (the layout's, unless given) holding the
// head at byte 0 and the tail at its offset.
void write_gpt_disk(const std::string& path, const GptImage& image, uint64_t disk_bytes);

// The CRC-32 of GPT and zlib, computed by table here, apart from the tool's.
uint32_t reference_crc32(const unsigned char* bytes, size_t length);

void put_le(std::vector<unsigned char>& bytes, uint64_t offset, uint64_t value, int width);
uint64_t get_le(const std::vector<unsigned char>& bytes, uint64_t offset, int width);
