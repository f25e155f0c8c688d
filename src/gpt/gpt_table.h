#pragma once

#include <cstdint>

#include "gpt/gpt.h"
#include "kernel/kernel.h"

// Bytes of the disk and where they lie on it.
struct GptRegion {
  unsigned char* bytes;
  uint64_t length;
  uint64_t offset;
};

// Both copies of a disk's table as read, in the two regions that hold them:
// the head, LBA 0 to the end of the primary entry array, and the tail, the
// backup entry array to the end of the disk, the backup header last.
struct GptTable {
  uint64_t sector_bytes;
  uint64_t disk_bytes;
  uint64_t last_lba;
  GptHeader primary;
  GptHeader backup;
  GptRegion head;
  GptRegion tail;
};

// Reads the disk's logical sector size (512 or 4096) and size, and the
// primary header at LBA 1, which must be a valid header in its place. Where
// it says the backup lies is for the caller to judge. Returns 0, or -1 with
// errno: the call's, EIO for a short read, EINVAL for what is not a table.
int read_gpt_primary(Kernel& kernel, int disk_fd, GptTable* table);

// Then reads the backup header at the last LBA, where the primary says it
// is, and both regions, each no longer than largest_region, and checks the
// two copies: each header and entry array with its CRC, each in its place and
// pointing at the other, the arrays between the headers and the usable LBAs,
// and the headers alike but for their places. The arrays are compared by
// gpt_state. Returns 0, or -1 with errno as read_gpt_primary.
int read_gpt_copies(Kernel& kernel, int disk_fd, uint64_t largest_region, GptTable* table);

// Takes two images of a disk's regions, head from byte 0 and tail ending at
// the disk's end, as a table at sector_bytes (512 or 4096) on a disk of
// disk_bytes: the primary header at LBA 1 of the head, the backup header in
// the tail's last sector, and the regions they name within the images, each
// copy checked as read_gpt_copies checks a disk's. The table's regions point
// into the images, which it does not own: never release it. Returns 0, or -1
// with errno EINVAL.
int gpt_table_of_images(uint64_t sector_bytes, uint64_t disk_bytes, const GptRegion& head,
                        const GptRegion& tail, GptTable* table);

const unsigned char* primary_array(const GptTable& table);
const unsigned char* backup_array(const GptTable& table);

// The two states in which the table is taken: both arrays alike, or the
// backup already ending the entry at index at new_last and alike otherwise,
// as a commit cut between its tail and its head write leaves it. Returns 0,
// or -1 with errno EINVAL for any other.
enum class GptState { Alike, BackupMoved };
int gpt_state(const GptTable& table, uint32_t index, uint64_t new_last, GptState* state);

// The two regions with the entry at index ending at new_last in both copies,
// and the CRCs that cover it; everything else as read. Returns 0, or -1 with
// errno ENOMEM.
int moved_end_regions(const GptTable& table, uint32_t index, uint64_t new_last, GptRegion* head,
                      GptRegion* tail);

void release_region(GptRegion* region);
void release_gpt_table(GptTable* table);
