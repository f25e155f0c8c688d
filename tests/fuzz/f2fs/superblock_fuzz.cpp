// The superblock readers over whatever the first 8 KiB of a device may hold.
// Besides surviving any bytes, their verdicts must be the ones that the
// on-disk format rules give, and an accepted reading must report what the
// bytes say: both copies alike for a reading, alike but for the resize fields
// for a pair split by a power cut.
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "f2fs/superblock.h"
#include "fuzz_input.h"
#include "superblock_rules.h"
#include "support/kernel_double.h"

namespace {
constexpr int DEVICE_FD = 1000;  // never opened: the one read is answered here
constexpr size_t AREA = 8192;

// A device whose first bytes are the fuzz input: a shorter input is a shorter
// device, and an empty one a device that cannot be read at all.
class DeviceOfInput final : public KernelDouble {
 public:
  ssize_t read_at(int fd, void* buffer, size_t length, uint64_t offset) override {
    ++reads;
    require(fd == DEVICE_FD && length == AREA && offset == 0,
            "read other than 8 KiB at the start of the device");
    require(reinterpret_cast<uintptr_t>(buffer) % DIRECT_IO_ALIGNMENT == 0,
            "buffer unfit for direct I/O");
    if (size == 0) {
      errno = ENXIO;
      return -1;
    }
    size_t got = size < length ? size : length;
    std::memcpy(buffer, data, got);
    return static_cast<ssize_t>(got);
  }

  const uint8_t* data = nullptr;
  size_t size = 0;
  int reads = 0;
};

// errno after a refusal: the read's own, EIO for a short one, EINVAL for bytes
// that break the rules.
int refusal_errno(size_t size) { return size == 0 ? ENXIO : size < AREA ? EIO : EINVAL; }

// Calls read with the device, and returns its result with errno kept.
template <typename Read>
int read_once(DeviceOfInput& kernel, Read read, int* error_number) {
  kernel.reads = 0;
  errno = 0;
  int result = read();
  *error_number = errno;
  require(kernel.reads == 1, "not exactly one read");
  require(result == 0 || result == -1, "returned neither 0 nor -1");
  return result;
}

void check_reading(DeviceOfInput& kernel, const uint8_t* data, size_t size) {
  SuperblockInfo info;
  int error_number;
  int result = read_once(
      kernel, [&] { return read_superblocks(kernel, DEVICE_FD, &info); }, &error_number);
  bool valid = size >= AREA && agreeing_pair(data);
  if (result != 0) {
    require(!valid, "refused a reading the format rules accept");
    require(error_number == refusal_errno(size), "errno not the read's, EIO or EINVAL");
    return;
  }
  require(valid, "accepted a reading the format rules refuse");
  require(std::memcmp(data + FIRST_COPY_OFFSET, data + SECOND_COPY_OFFSET, COPY_BYTES) == 0,
          "accepted copies that differ");
  const uint8_t* first = data + FIRST_COPY_OFFSET;
  require(info.block_count == copy_field(first, 36, 8), "block count not the one on disk");
  require(info.section_blocks == copy_field(first, 24, 4) * 512, "section size not on disk");
  require(std::memcmp(info.uuid, first + 108, UUID_BYTES) == 0, "UUID not the one on disk");
}

void check_split(DeviceOfInput& kernel, const uint8_t* data, size_t size) {
  SplitSuperblocks split;
  int error_number;
  int result = read_once(
      kernel, [&] { return read_split_superblocks(kernel, DEVICE_FD, &split); }, &error_number);
  bool valid = size >= AREA && split_pair(data);
  if (result != 0) {
    require(!valid, "refused a split pair the format rules accept");
    require(error_number == refusal_errno(size), "errno not the read's, EIO or EINVAL");
    return;
  }
  require(valid, "took for a split pair what is none");
  require(split.first_block_count == copy_field(data + FIRST_COPY_OFFSET, 36, 8) &&
              split.second_block_count == copy_field(data + SECOND_COPY_OFFSET, 36, 8),
          "split block counts not the ones on disk");
  require(std::memcmp(split.uuid, data + FIRST_COPY_OFFSET + 108, UUID_BYTES) == 0,
          "split UUID not the one on disk");
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static DeviceOfInput kernel;
  kernel.data = data;
  kernel.size = size;
  check_reading(kernel, data, size);
  check_split(kernel, data, size);
  return 0;
}
