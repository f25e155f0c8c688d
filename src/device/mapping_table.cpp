#include "device/mapping_table.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "base/parse_decimal.h"
#include "device/block_sysfs.h"

namespace {
// struct dm_ioctl, the kernel's ABI: version[3] at 0, data_size at 12,
// data_start at 16, target_count at 20, flags at 28, dev (u64) at 40; 312
// bytes in all. The answer's targets follow at data_start, each a header of
// 40 bytes (sector_start at 0, length at 8, target_type, 16 bytes, at 24)
// and its parameters as a NUL-terminated line.
constexpr size_t VERSION_OFFSET = 0;
constexpr size_t DATA_SIZE_OFFSET = 12;
constexpr size_t DATA_START_OFFSET = 16;
constexpr size_t TARGET_COUNT_OFFSET = 20;
constexpr size_t FLAGS_OFFSET = 28;
constexpr size_t DEV_OFFSET = 40;
constexpr size_t DM_IOCTL_BYTES = 312;
constexpr size_t TARGET_START_OFFSET = 0;
constexpr size_t TARGET_LENGTH_OFFSET = 8;
constexpr size_t TARGET_TYPE_OFFSET = 24;
constexpr size_t TARGET_TYPE_BYTES = 16;
constexpr size_t TARGET_HEADER_BYTES = 40;
constexpr uint32_t INTERFACE_VERSION[3] = {4, 0, 0};  // any 4.x kernel answers it
constexpr uint32_t STATUS_TABLE_FLAG = 1u << 4;       // the table, not the status
constexpr uint32_t BUFFER_FULL_FLAG = 1u << 8;
// Room for one target's line: a crypt line with the longest key is far less.
constexpr size_t REQUEST_BYTES = 16384;

uint32_t field_32(const unsigned char* bytes, size_t offset) {
  uint32_t value;
  std::memcpy(&value, bytes + offset, sizeof value);
  return value;
}

uint64_t field_64(const unsigned char* bytes, size_t offset) {
  uint64_t value;
  std::memcpy(&value, bytes + offset, sizeof value);
  return value;
}

void set_32(unsigned char* bytes, size_t offset, uint32_t value) {
  std::memcpy(bytes + offset, &value, sizeof value);
}

// The next blank-separated word at *cursor, which moves past it.
bool next_word(const char** cursor, const char** word, size_t* length) {
  const char* at = *cursor;
  while (*at == ' ') ++at;
  const char* end = at;
  while (*end != ' ' && *end != '\0') ++end;
  *word = at;
  *length = static_cast<size_t>(end - at);
  *cursor = end;
  return *length != 0;
}

bool skip_words(const char** cursor, int count) {
  const char* word;
  size_t length;
  for (int i = 0; i < count; ++i)
    if (!next_word(cursor, &word, &length)) return false;
  return true;
}

// A device given by path: the device number of the block device there.
int device_of_path(Kernel& kernel, const char* path, uint64_t* device) {
  int fd = kernel.open(path, O_PATH | O_CLOEXEC, 0);
  if (fd < 0) return -1;
  int result = block_device_number(kernel, fd, device);
  int saved_errno = errno;
  (void)kernel.close(fd);
  errno = saved_errno;
  return result;
}

// The one target of the answer, checked against the bounds the answer gives.
bool take_target(const unsigned char* request, MappingTarget* target, TargetPlace* place) {
  uint32_t data_size = field_32(request, DATA_SIZE_OFFSET);
  uint32_t data_start = field_32(request, DATA_START_OFFSET);
  if ((field_32(request, FLAGS_OFFSET) & BUFFER_FULL_FLAG) != 0) return false;
  if (field_32(request, TARGET_COUNT_OFFSET) != 1) return false;
  if (data_size > REQUEST_BYTES || data_start < DM_IOCTL_BYTES || data_start > data_size ||
      data_size - data_start <= TARGET_HEADER_BYTES)
    return false;
  const unsigned char* header = request + data_start;
  char type[TARGET_TYPE_BYTES + 1] = {};
  std::memcpy(type, header + TARGET_TYPE_OFFSET, TARGET_TYPE_BYTES);
  const char* params = reinterpret_cast<const char*>(header + TARGET_HEADER_BYTES);
  if (std::memchr(params, '\0', data_size - data_start - TARGET_HEADER_BYTES) == nullptr)
    return false;
  if (field_64(header, TARGET_START_OFFSET) != 0) return false;
  target->length_sectors = field_64(header, TARGET_LENGTH_OFFSET);
  target->encrypted = std::strcmp(type, "crypt") == 0;
  return parse_target_params(type, params, place);
}
}  // namespace

namespace {
bool is(const char* type, const char* name) { return std::strcmp(type, name) == 0; }

bool same_word(const char* a, size_t a_length, const char* b, size_t b_length) {
  return a_length == b_length && std::memcmp(a, b, a_length) == 0;
}

// A delay target's further legs (writes, then flushes), each DEVICE OFFSET
// DELAY: a leg to another place would put the bytes elsewhere.
bool legs_stay(const char** cursor, const char* device, size_t device_length, const char* offset,
               size_t offset_length) {
  const char* leg_device;
  size_t leg_device_length;
  while (next_word(cursor, &leg_device, &leg_device_length)) {
    const char* leg_offset;
    size_t leg_offset_length;
    if (!next_word(cursor, &leg_offset, &leg_offset_length) || !skip_words(cursor, 1) ||
        !same_word(leg_device, leg_device_length, device, device_length) ||
        !same_word(leg_offset, leg_offset_length, offset, offset_length))
      return false;
  }
  return true;
}
}  // namespace

bool parse_target_params(const char* type, const char* params, TargetPlace* place) {
  const char* cursor = params;
  bool log_writes = is(type, "log-writes");
  if (!is(type, "linear") && !is(type, "crypt") && !is(type, "flakey") && !is(type, "delay") &&
      !log_writes)
    return false;
  if (is(type, "crypt") && !skip_words(&cursor, 3)) return false;  // cipher, key, IV offset
  const char* device;
  size_t device_length;
  if (!next_word(&cursor, &device, &device_length) || device_length >= TARGET_DEVICE_BYTES)
    return false;
  const char* offset = "0";
  size_t offset_length = 1;
  if (log_writes) {
    // The log's device follows; the data lies on DEVICE from its start.
    if (!skip_words(&cursor, 1) || skip_words(&cursor, 1)) return false;
  } else if (!next_word(&cursor, &offset, &offset_length)) {
    return false;
  }
  if (is(type, "linear") && skip_words(&cursor, 1)) return false;
  if (is(type, "flakey") && !skip_words(&cursor, 2)) return false;  // up and down intervals
  if (is(type, "delay") && (!skip_words(&cursor, 1) ||
                            !legs_stay(&cursor, device, device_length, offset, offset_length)))
    return false;
  if (parse_decimal(offset, offset_length, &place->offset_sectors) != 0) return false;
  std::memcpy(place->device, device, device_length);
  place->device[device_length] = '\0';
  return true;
}

int read_mapping_target(Kernel& kernel, uint64_t device, MappingTarget* target) {
  int control = kernel.open(DEVICE_MAPPER_CONTROL, O_RDWR | O_CLOEXEC, 0);
  if (control < 0) {
    if (errno == ENOENT) errno = ENXIO;  // no device-mapper, so no mapping
    return -1;
  }
  alignas(8) unsigned char request[REQUEST_BYTES] = {};
  for (size_t i = 0; i < 3; ++i) set_32(request, VERSION_OFFSET + 4 * i, INTERFACE_VERSION[i]);
  set_32(request, DATA_SIZE_OFFSET, REQUEST_BYTES);
  set_32(request, DATA_START_OFFSET, DM_IOCTL_BYTES);
  set_32(request, FLAGS_OFFSET, STATUS_TABLE_FLAG);
  std::memcpy(request + DEV_OFFSET, &device, sizeof device);
  int result = kernel.device_mapper_table(control, request);
  int saved_errno = errno;
  (void)kernel.close(control);
  TargetPlace place;
  bool taken = result == 0 && take_target(request, target, &place);
  explicit_bzero(request, sizeof request);
  if (result != 0) {
    errno = saved_errno;
    return -1;
  }
  if (!taken) {
    errno = EINVAL;
    return -1;
  }
  target->offset_sectors = place.offset_sectors;
  size_t length = std::strlen(place.device);
  if (parse_device_number(place.device, length, &target->device)) return 0;
  if (place.device[0] != '/') {
    errno = EINVAL;
    return -1;
  }
  return device_of_path(kernel, place.device, &target->device);
}
