#include "worker/image_store.h"

#include <fcntl.h>

#include <cstdlib>
#include <cstring>

namespace {
constexpr ImageBuffer EMPTY_IMAGE = {nullptr, 0};

bool valid_image_size(uint64_t size) {
  return size >= MIN_IMAGE_BYTES && size <= MAX_IMAGE_BYTES && size % SECTOR_BYTES == 0;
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

bool region_matches(Kernel& kernel, int disk_fd, const ImageBuffer& image, uint64_t offset) {
  auto* scratch = static_cast<unsigned char*>(std::malloc(image.length));
  if (scratch == nullptr) return false;
  ssize_t got = kernel.read_at(disk_fd, scratch, image.length, offset);
  bool matches = got >= 0 && static_cast<uint64_t>(got) == image.length &&
                 std::memcmp(scratch, image.bytes, image.length) == 0;
  std::free(scratch);
  return matches;
}

namespace {
bool medium_matches(Kernel& kernel, int disk_fd, const ImageBuffer& image, uint64_t offset) {
  void* scratch = nullptr;
  if (posix_memalign(&scratch, DIRECT_IO_ALIGNMENT, image.length) != 0) return false;
  ssize_t got = kernel.read_medium_at(disk_fd, scratch, image.length, offset);
  bool matches = got >= 0 && static_cast<uint64_t>(got) == image.length &&
                 std::memcmp(scratch, image.bytes, image.length) == 0;
  std::free(scratch);
  return matches;
}
}  // namespace

bool write_region(Kernel& kernel, int disk_fd, const ImageBuffer& image, uint64_t offset) {
  ssize_t written = kernel.write_at(disk_fd, image.bytes, image.length, offset);
  if (written < 0 || static_cast<uint64_t>(written) != image.length) return false;
  if (kernel.sync_file(disk_fd) != 0) return false;
  return medium_matches(kernel, disk_fd, image, offset);
}
