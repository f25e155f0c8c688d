#include "worker/image_store.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/aligned_memory.h"
#include "worker/worker_files.h"

namespace {
constexpr ImageBuffer EMPTY_IMAGE = {nullptr, 0};
constexpr int IMAGE_COUNT = 4;

bool valid_image_size(uint64_t size) {
  return size >= MIN_IMAGE_BYTES && size <= MAX_IMAGE_BYTES && size % SECTOR_BYTES == 0;
}

enum class ReadSource { PageCache, Medium };

// The region is read a piece at a time into one buffer that suits direct I/O,
// so that a comparison costs a piece of memory, not a second copy of the
// image. Images are whole sectors and lie at whole sectors, so every piece
// does too.
bool region_holds(Kernel& kernel, int disk_fd, const ImageBuffer& image, uint64_t offset,
                  ReadSource source) {
  size_t piece_bytes = static_cast<size_t>(std::min<uint64_t>(image.length, COMPARE_PIECE_BYTES));
  auto* piece = static_cast<unsigned char*>(allocate_aligned(DIRECT_IO_ALIGNMENT, piece_bytes));
  if (piece == nullptr) return false;
  bool matches = true;
  for (uint64_t done = 0; matches && done < image.length; done += piece_bytes) {
    size_t length = static_cast<size_t>(std::min<uint64_t>(piece_bytes, image.length - done));
    ssize_t got = source == ReadSource::Medium
                      ? kernel.read_medium_at(disk_fd, piece, length, offset + done)
                      : kernel.read_at(disk_fd, piece, length, offset + done);
    matches = got >= 0 && static_cast<size_t>(got) == length &&
              std::memcmp(piece, image.bytes + done, length) == 0;
  }
  free_aligned(piece);
  return matches;
}
}  // namespace

ImageBuffer load_image(Kernel& kernel, const char* name) {
  // O_NONBLOCK keeps a FIFO put under an image's name from stalling the open;
  // it changes nothing for the regular file that is accepted.
  int fd = kernel.open(name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0);
  if (fd < 0) return EMPTY_IMAGE;
  FileStatus status;
  if (kernel.file_status(fd, &status) != 0 || status.type != FILE_TYPE_REGULAR ||
      !valid_image_size(status.size)) {
    (void)kernel.close(fd);
    return EMPTY_IMAGE;
  }
  auto* bytes = static_cast<unsigned char*>(std::malloc(status.size));
  if (bytes == nullptr) {
    (void)kernel.close(fd);
    return EMPTY_IMAGE;
  }
  ssize_t got = kernel.read(fd, bytes, status.size);
  (void)kernel.close(fd);
  if (got < 0 || static_cast<uint64_t>(got) != status.size) {
    std::free(bytes);
    return EMPTY_IMAGE;
  }
  return ImageBuffer{bytes, status.size};
}

bool is_empty(const ImageBuffer& image) { return image.bytes == nullptr || image.length == 0; }

int store_images(Kernel& kernel, const ImageBuffer& old_first, const ImageBuffer& old_last,
                 const ImageBuffer& new_first, const ImageBuffer& new_last) {
  const char* names[IMAGE_COUNT] = {OLD_FIRST_IMAGE, OLD_LAST_IMAGE, NEW_FIRST_IMAGE,
                                    NEW_LAST_IMAGE};
  const ImageBuffer* images[IMAGE_COUNT] = {&old_first, &old_last, &new_first, &new_last};
  int fds[IMAGE_COUNT];
  int created = 0;
  // All four are created before any is written, so that one already there
  // stops the whole before a byte is written.
  while (created < IMAGE_COUNT) {
    fds[created] =
        kernel.open(names[created], O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fds[created] < 0) break;
    ++created;
  }
  bool stored = created == IMAGE_COUNT;
  int saved_errno = errno;
  for (int i = 0; i < created; ++i) {
    if (stored) {
      ssize_t written = kernel.write_at(fds[i], images[i]->bytes, images[i]->length, 0);
      if (written < 0 || static_cast<uint64_t>(written) != images[i]->length) {
        saved_errno = written < 0 ? errno : EIO;
        stored = false;
      }
    }
    if (kernel.close(fds[i]) != 0 && stored) {
      saved_errno = errno;
      stored = false;
    }
  }
  if (stored) return 0;
  for (int i = 0; i < created; ++i) (void)kernel.remove(names[i]);
  errno = saved_errno;
  return -1;
}

bool region_matches(Kernel& kernel, int disk_fd, const ImageBuffer& image, uint64_t offset) {
  return region_holds(kernel, disk_fd, image, offset, ReadSource::PageCache);
}

// Each piece goes past the page cache to exactly its own sectors. A buffered
// write would complete the pages it shares with a neighbour (a partition
// that begins right after the entry array or ends right before the backup
// one) from this disk's cache, which may hold what the neighbour's own device
// has since rewritten, and put those stale bytes back.
bool write_region(Kernel& kernel, int disk_fd, const ImageBuffer& image, uint64_t offset) {
  size_t piece_bytes = static_cast<size_t>(std::min<uint64_t>(image.length, COMPARE_PIECE_BYTES));
  auto* piece = static_cast<unsigned char*>(allocate_aligned(DIRECT_IO_ALIGNMENT, piece_bytes));
  if (piece == nullptr) return false;
  bool written = true;
  for (uint64_t done = 0; written && done < image.length; done += piece_bytes) {
    size_t length = static_cast<size_t>(std::min<uint64_t>(piece_bytes, image.length - done));
    std::memcpy(piece, image.bytes + done, length);
    ssize_t put = kernel.write_medium_at(disk_fd, piece, length, offset + done);
    written = put >= 0 && static_cast<size_t>(put) == length;
  }
  free_aligned(piece);
  if (!written) return false;
  if (kernel.sync_file(disk_fd) != 0) return false;
  return region_holds(kernel, disk_fd, image, offset, ReadSource::Medium);
}
