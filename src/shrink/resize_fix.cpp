#include "shrink/resize_fix.h"

#include <fcntl.h>

#include <cstring>

namespace {
// The stable releases that took "f2fs: flush SIT journal during filesystem
// resize"; a later release of the same series has it too. No 5.10 has it.
struct FixedSeries {
  unsigned major;
  unsigned minor;
  unsigned first_patch;
};
constexpr FixedSeries RESIZE_FIX_RELEASES[] = {{6, 1, 193}, {6, 12, 117}};

constexpr size_t STATEMENT_LIMIT = 4096;
constexpr uint32_t WRITABLE_BY_OTHERS = 022;

// Reads "MAJOR.MINOR.PATCH" at text; false unless all three are there.
bool parse_release(const char* text, unsigned numbers[3]) {
  for (int i = 0; i < 3; ++i) {
    if (*text < '0' || *text > '9') return false;
    unsigned value = 0;
    while (*text >= '0' && *text <= '9') {
      if (value > 100000) return false;
      value = value * 10 + static_cast<unsigned>(*text++ - '0');
    }
    numbers[i] = value;
    if (i < 2 && *text++ != '.') return false;
  }
  return true;
}

// Debian names its kernels by ABI ("6.1.0-50-arm64") and puts the upstream
// release into the build's version text ("... Debian 6.1.176-1 ...").
bool upstream_release(const KernelRelease& release, unsigned numbers[3]) {
  const char* debian = std::strstr(release.version, "Debian ");
  if (debian != nullptr) return parse_release(debian + std::strlen("Debian "), numbers);
  return parse_release(release.release, numbers);
}

bool release_is_fixed(const KernelRelease& release) {
  unsigned numbers[3];
  if (!upstream_release(release, numbers)) return false;
  for (const FixedSeries& series : RESIZE_FIX_RELEASES)
    if (numbers[0] == series.major && numbers[1] == series.minor &&
        numbers[2] >= series.first_patch)
      return true;
  return false;
}

bool statement_names(Kernel& kernel, const char* release) {
  int fd = kernel.open(RESIZE_FIX_STATEMENT, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0);
  if (fd < 0) return false;
  FileStatus status;
  char text[STATEMENT_LIMIT + 1];
  ssize_t got = -1;
  if (kernel.file_status(fd, &status) == 0 && status.type == FILE_TYPE_REGULAR &&
      status.owner == 0 && (status.permissions & WRITABLE_BY_OTHERS) == 0 &&
      status.size <= STATEMENT_LIMIT)
    got = kernel.read(fd, text, STATEMENT_LIMIT);
  (void)kernel.close(fd);
  if (got < 0) return false;
  text[got] = '\0';
  size_t length = std::strlen(release);
  for (char* line = text; *line != '\0';) {
    char* end = std::strchr(line, '\n');
    size_t line_length = end != nullptr ? static_cast<size_t>(end - line) : std::strlen(line);
    if (length != 0 && line_length == length && std::memcmp(line, release, length) == 0)
      return true;
    if (end == nullptr) break;
    line = end + 1;
  }
  return false;
}
}  // namespace

bool kernel_has_resize_fix(Kernel& kernel) {
  KernelRelease release;
  if (kernel.kernel_release(&release) != 0) return false;
  return release_is_fixed(release) || statement_names(kernel, release.release);
}
