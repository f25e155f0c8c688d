#include "f2fs/mount_options.h"

#include <fcntl.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {
constexpr size_t CHUNK_BYTES = 4096;
// Long enough for every field compared; a longer one cannot match, except an
// option, which is judged by its start.
constexpr size_t FIELD_BYTES = 32;

// One line of the table at a time, read in chunks, so that no length of the
// table or of a line costs memory. A line is "ID PARENT MAJOR:MINOR ROOT POINT
// OPTIONS [TAGS...] - TYPE SOURCE SUPER_OPTIONS"; the fields never hold a raw
// space (the table escapes them).
struct LineScanner {
  const char* device_text;
  unsigned field = 0;      // index of the field being read
  unsigned separator = 0;  // index of the "-" field; 0 until it is read
  char text[FIELD_BYTES + 1] = {};
  size_t length = 0;
  bool device_matches = false;
  bool is_f2fs = false;
  bool option_disables = false;
  bool found = false;
  bool disabled = false;

  // The mount's own options and the filesystem's.
  bool in_options() const { return field == 5 || (separator != 0 && field == separator + 3); }

  void end_option() {
    text[length] = '\0';
    size_t prefix = std::strlen(CHECKPOINT_DISABLED_OPTION);
    if (std::strncmp(text, CHECKPOINT_DISABLED_OPTION, prefix) == 0 &&
        (text[prefix] == '\0' || text[prefix] == ':'))
      option_disables = true;
    length = 0;
  }

  void end_field() {
    text[length] = '\0';
    if (in_options())
      end_option();
    else if (field == 2)
      device_matches = std::strcmp(text, device_text) == 0;
    else if (separator == 0 && field > 5 && std::strcmp(text, "-") == 0)
      separator = field;
    else if (separator != 0 && field == separator + 1)
      is_f2fs = std::strcmp(text, "f2fs") == 0;
    length = 0;
    ++field;
  }

  void end_line() {
    end_field();
    if (device_matches && is_f2fs) {
      found = true;
      if (option_disables) disabled = true;
    }
    field = separator = 0;
    device_matches = is_f2fs = option_disables = false;
  }

  void take(char c) {
    if (c == '\n')
      end_line();
    else if (c == ' ')
      end_field();
    else if (c == ',' && in_options())
      end_option();
    else if (length < FIELD_BYTES)
      text[length++] = c;
  }
};
}  // namespace

int checkpoint_disabled(Kernel& kernel, uint64_t device, bool* disabled) {
  char device_text[2 * FIELD_BYTES];
  (void)std::snprintf(device_text, sizeof device_text, "%u:%u", major(device), minor(device));
  int fd = kernel.open(MOUNT_TABLE_PATH, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return -1;
  LineScanner scanner;
  scanner.device_text = device_text;
  char chunk[CHUNK_BYTES];
  ssize_t got;
  while ((got = kernel.read(fd, chunk, sizeof chunk)) > 0)
    for (ssize_t i = 0; i < got; ++i) scanner.take(chunk[i]);
  int saved_errno = errno;
  (void)kernel.close(fd);
  if (got < 0) {
    errno = saved_errno;
    return -1;
  }
  if (scanner.field != 0 || scanner.length != 0) scanner.end_line();  // no final newline
  if (!scanner.found) {
    errno = ENOENT;
    return -1;
  }
  *disabled = scanner.disabled;
  return 0;
}
