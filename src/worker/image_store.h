#pragma once

#include <cstdint>

#include "kernel/kernel.h"

constexpr uint64_t SECTOR_BYTES = 512;
constexpr uint64_t MIN_IMAGE_BYTES = 512;
constexpr uint64_t MAX_IMAGE_BYTES = 2097152;
// What a comparison of a region with the disk reads, and a write of one
// writes, at a time: whole sectors, and all the memory either takes beyond the
// image itself.
constexpr uint64_t COMPARE_PIECE_BYTES = 65536;

// One partition-table region as the caller prepared it; {nullptr, 0} stands
// for a failed load.
struct ImageBuffer {
  unsigned char* bytes;
  uint64_t length;
};

// Loads a regular file of whole sectors, 512 bytes to 2 MiB, from the current
// directory; never follows a symbolic link and never blocks on a special file.
ImageBuffer load_image(Kernel& kernel, const char* name);

bool is_empty(const ImageBuffer& image);

// Creates "old-first", "old-last", "new-first" and "new-last" in the current
// directory, each a new file (never over one that exists) of mode 0600 with
// the image's bytes. Returns 0, or -1 with errno set, leaving none of the
// four that it created.
int store_images(Kernel& kernel, const ImageBuffer& old_first, const ImageBuffer& old_last,
                 const ImageBuffer& new_first, const ImageBuffer& new_last);

// True when the disk holds exactly the image's bytes at offset.
bool region_matches(Kernel& kernel, int disk_fd, const ImageBuffer& image, uint64_t offset);

// True when the image was written at offset, flushed to the device and read
// back equal from the medium itself, not from the page cache: a device that
// drops writes and reports success must not pass. The write, too, goes past
// the page cache, and so puts exactly the image's sectors on the medium and
// no byte beside them; the image and offset must be whole logical sectors.
bool write_region(Kernel& kernel, int disk_fd, const ImageBuffer& image, uint64_t offset);
