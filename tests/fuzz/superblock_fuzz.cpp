// The superblock reader over whatever the first 8 KiB of a device may hold.
// Besides surviving any bytes, its verdict must be the one that the on-disk
// format rules give, and an accepted reading must report what the bytes say.
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "fuzz_input.h"
#include "support/kernel_double.h"
#include "volume/superblock.h"

namespace {
constexpr int DEVICE_FD = 1000;  // never opened: the one read is answered here
constexpr size_t AREA = 8192;
constexpr size_t COPIES[2] = {1024, 5120};
constexpr size_t COPY_BYTES = 3072;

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

uint64_t field(const uint8_t* copy, size_t offset, int bytes) {
  uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | copy[offset + i];
  return value;
}

// The format rules, restated: both copies byte for byte equal, the F2FS magic,
// 4096-byte blocks, 512-block segments, 1..65536 segments per section, and a
// block count that is a whole, non-zero number of sections.
bool acceptable(const uint8_t* area) {
  const uint8_t* first = area + COPIES[0];
  for (size_t i = 0; i < COPY_BYTES; ++i)
    if (first[i] != area[COPIES[1] + i]) return false;
  uint64_t segs_per_sec = field(first, 24, 4);
  if (field(first, 0, 4) != 0xF2F52010 || field(first, 16, 4) != 12 || field(first, 20, 4) != 9 ||
      segs_per_sec < 1 || segs_per_sec > 65536)
    return false;
  uint64_t block_count = field(first, 36, 8);
  return block_count != 0 && block_count % (segs_per_sec * 512) == 0;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static DeviceOfInput kernel;
  kernel.data = data;
  kernel.size = size;
  kernel.reads = 0;
  SuperblockInfo info;
  errno = 0;
  int result = read_superblocks(kernel, DEVICE_FD, &info);
  int error_number = errno;
  require(kernel.reads == 1, "not exactly one read");
  bool whole = size >= AREA;
  bool valid = whole && acceptable(data);
  if (result == 0) {
    require(valid, "accepted a reading the format rules refuse");
    require(std::memcmp(data + COPIES[0], data + COPIES[1], COPY_BYTES) == 0,
            "accepted copies that differ");
    const uint8_t* first = data + COPIES[0];
    require(info.block_count == field(first, 36, 8), "block count not the one on disk");
    require(info.section_blocks == field(first, 24, 4) * 512, "section size not the one on disk");
    require(std::memcmp(info.uuid, first + 108, UUID_BYTES) == 0, "UUID not the one on disk");
    return 0;
  }
  require(result == -1, "returned neither 0 nor -1");
  require(!valid, "refused a reading the format rules accept");
  int expected_errno = size == 0 ? ENXIO : !whole ? EIO : EINVAL;
  require(error_number == expected_errno, "errno not the read's, EIO or EINVAL as the case is");
  return 0;
}
