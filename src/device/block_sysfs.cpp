/*
 * Builds an attribute's path from a device number, reads its one line and parses that strictly as
 * a decimal or a MAJOR:MINOR pair. Both readers share read_attribute, which hands on a length
 * instead of a terminated string, so the parsers must stay within that length. Text that does not
 * parse becomes EINVAL, which callers can tell from the errno of a failed open or read.
 */
#include "device/block_sysfs.h"

#include <fcntl.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/parse_decimal.h"

namespace {
// Longer than any number or device number the kernel writes there.
constexpr size_t ATTRIBUTE_BYTES = 64;
constexpr size_t PATH_BYTES = 128;
// Larger numbers are refused before makedev, so the casts to unsigned below lose nothing.
constexpr uint64_t LARGEST_MAJOR = 0xFFF;  // 12 bits, as the kernel's dev_t has
constexpr uint64_t LARGEST_MINOR = 0xFFFFF;

// The attribute's text without its newline; length is what the buffer holds.
int read_attribute(Kernel& kernel, uint64_t device, const char* attribute, char* text,
                   size_t* length) {
  char path[PATH_BYTES];
  int written = std::snprintf(path, sizeof path, "%s/%u:%u/%s", SYSFS_BLOCK_DIR, major(device),
                              minor(device), attribute);
  // snprintf returns the length it wanted, so a result of PATH_BYTES or more means the path was
  // cut short.
  if (written < 0 || static_cast<size_t>(written) >= sizeof path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int fd = kernel.open(path, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return -1;
  ssize_t got = kernel.read(fd, text, ATTRIBUTE_BYTES);
  // The close may change errno, so the read's value is kept across it.
  int saved_errno = errno;
  (void)kernel.close(fd);
  if (got < 0) {
    errno = saved_errno;
    return -1;
  }
  size_t used = static_cast<size_t>(got);
  // A full buffer may hold only part of the line, so it is refused even if it ends in a newline.
  // "8:3\n" gives 4 bytes and a length of 3.
  if (used == ATTRIBUTE_BYTES || used == 0 || text[used - 1] != '\n') {
    errno = EINVAL;
    return -1;
  }
  *length = used - 1;
  return 0;
}
}  // namespace

bool parse_device_number(const char* text, size_t length, uint64_t* device) {
  const char* colon = static_cast<const char*>(std::memchr(text, ':', length));
  if (colon == nullptr) return false;
  // For "259:12" the major takes 3 characters and the minor 6 - 3 - 1 = 2. An empty side, as in
  // "8:", fails in parse_decimal.
  size_t major_length = static_cast<size_t>(colon - text);
  uint64_t major_number;
  uint64_t minor_number;
  if (parse_decimal(text, major_length, &major_number) != 0 ||
      parse_decimal(colon + 1, length - major_length - 1, &minor_number) != 0)
    return false;
  if (major_number > LARGEST_MAJOR || minor_number > LARGEST_MINOR) return false;
  *device = makedev(static_cast<unsigned>(major_number), static_cast<unsigned>(minor_number));
  return true;
}

int read_block_number(Kernel& kernel, uint64_t device, const char* attribute, uint64_t* value) {
  char text[ATTRIBUTE_BYTES];
  size_t length;
  if (read_attribute(kernel, device, attribute, text, &length) != 0) return -1;
  if (parse_decimal(text, length, value) == 0) return 0;
  errno = EINVAL;
  return -1;
}

int read_block_device(Kernel& kernel, uint64_t device, const char* attribute, uint64_t* value) {
  char text[ATTRIBUTE_BYTES];
  size_t length;
  if (read_attribute(kernel, device, attribute, text, &length) != 0) return -1;
  if (parse_device_number(text, length, value)) return 0;
  errno = EINVAL;
  return -1;
}

int block_device_number(Kernel& kernel, int fd, uint64_t* device) {
  FileStatus status;
  if (kernel.file_status(fd, &status) != 0) return -1;
  if (status.type != FILE_TYPE_BLOCK_DEVICE) {
    errno = EINVAL;
    return -1;
  }
  *device = status.special_device;
  return 0;
}
