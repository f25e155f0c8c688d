// The image store against anything that may sit under an image's name and
// against any disk contents and failing calls. The properties are its
// contract: only a regular file of whole sectors, 512 bytes to 2 MiB, loads,
// and loads whole; a region matches exactly when the disk holds the image's
// bytes there; a write counts only when written, flushed and read back equal.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "support/kernel_double.h"
#include "worker/image_store.h"

namespace {
using Bytes = std::vector<unsigned char>;

enum class Trouble {
  None,
  FailedStatus,
  ShortRead,
  FailedRead,
  ShortWrite,
  FailedWrite,
  DroppedWrite,
  FailedSync,
  FailedMediumRead
};

// The double, with one fault at a time that the case arms around a single
// call under test, and a count of the descriptors opened through it.
class FaultyKernel final : public KernelDouble {
 public:
  int open(const char* path, int flags, mode_t mode) override {
    int fd = KernelDouble::open(path, flags, mode);
    if (fd >= 0) ++open_files;
    return fd;
  }

  int close(int fd) override {
    --open_files;
    return KernelDouble::close(fd);
  }

  int file_status(int fd, FileStatus* status) override {
    if (trouble == Trouble::FailedStatus) return fail();
    return KernelDouble::file_status(fd, status);
  }

  ssize_t read(int fd, void* buffer, size_t length) override {
    if (trouble == Trouble::FailedRead) return fail();
    if (trouble == Trouble::ShortRead && length > 0) --length;
    return KernelDouble::read(fd, buffer, length);
  }

  ssize_t read_at(int fd, void* buffer, size_t length, uint64_t offset) override {
    if (trouble == Trouble::FailedRead) return fail();
    if (trouble == Trouble::ShortRead && length > 0) --length;
    return KernelDouble::read_at(fd, buffer, length, offset);
  }

  // Short by a sector, as a direct write can only be.
  ssize_t write_medium_at(int fd, const void* buffer, size_t length, uint64_t offset) override {
    if (trouble == Trouble::FailedWrite) return fail();
    if (trouble == Trouble::DroppedWrite) return static_cast<ssize_t>(length);
    if (trouble == Trouble::ShortWrite && length > 0) length -= SECTOR_BYTES;
    return KernelDouble::write_medium_at(fd, buffer, length, offset);
  }

  // Never a real flush: the scratch disk is a file on whatever /tmp is, where
  // one costs milliseconds, and where the bytes end up is checked directly.
  int sync_file(int) override { return trouble == Trouble::FailedSync ? fail() : 0; }

  ssize_t read_medium_at(int fd, void* buffer, size_t length, uint64_t offset) override {
    if (trouble == Trouble::FailedMediumRead) return fail();
    return KernelDouble::read_medium_at(fd, buffer, length, offset);
  }

  Trouble trouble = Trouble::None;
  int open_files = 0;

 private:
  int fail() {
    errno = EIO;
    return -1;
  }
};

enum class Entry { Regular, LinkToRegular, Directory, Fifo, Missing };

constexpr uint64_t DISK = KernelDouble::DISK_BYTES;
constexpr uint64_t REGION_CHECK_LIMIT = 3 * COMPARE_PIECE_BYTES;
constexpr const char* NAME = "image";
constexpr const char* LINKED = "image.real";

void clear_entries() {
  (void)unlink(NAME);
  (void)rmdir(NAME);
  (void)unlink(LINKED);
}

// A sparse file: the content first, zeros up to the size.
void make_file(const char* name, uint64_t size, const uint8_t* content, size_t content_size) {
  int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  size_t written = content_size < size ? content_size : size;
  require(fd >= 0 && ::write(fd, content, written) == static_cast<ssize_t>(written) &&
              ftruncate(fd, static_cast<off_t>(size)) == 0,
          "setting up the image file");
  ::close(fd);
}

void place_entry(Entry entry, uint64_t size, const uint8_t* content, size_t content_size) {
  clear_entries();
  switch (entry) {
    case Entry::Regular:
      make_file(NAME, size, content, content_size);
      break;
    case Entry::LinkToRegular:
      make_file(LINKED, size, content, content_size);
      require(symlink(LINKED, NAME) == 0, "setting up the link");
      break;
    case Entry::Directory:
      require(mkdir(NAME, 0700) == 0, "setting up the directory");
      break;
    case Entry::Fifo:
      require(mkfifo(NAME, 0600) == 0, "setting up the FIFO");
      break;
    case Entry::Missing:
      break;
  }
}

Bytes disk_bytes(int fd, uint64_t from, uint64_t to) {
  Bytes bytes(to - from);
  require(pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(from)) ==
              static_cast<ssize_t>(bytes.size()),
          "reading the scratch disk");
  return bytes;
}

void check_load(FaultyKernel& kernel, FuzzInput& in, ImageBuffer* image) {
  auto entry = static_cast<Entry>(in.byte() % 5);
  // Scaled down by a shift, so that small files, which cost least, come up
  // most often while every size up to 16 MiB stays within reach.
  uint64_t size = in.number(3);
  size >>= in.byte() % 12;
  Trouble trouble = Trouble::None;
  switch (in.byte() % 4) {
    case 1:
      trouble = Trouble::FailedStatus;
      break;
    case 2:
      trouble = Trouble::ShortRead;
      break;
    case 3:
      trouble = Trouble::FailedRead;
      break;
  }
  const uint8_t* content = in.rest();
  size_t content_size = in.rest_size();
  place_entry(entry, size, content, content_size);

  kernel.trouble = trouble;
  kernel.open_files = 0;
  *image = load_image(kernel, NAME);
  kernel.trouble = Trouble::None;
  require(kernel.open_files == 0, "load left a file open");

  bool whole_sectors = size >= 512 && size <= 2097152 && size % 512 == 0;
  bool loads = entry == Entry::Regular && whole_sectors && trouble == Trouble::None;
  if (!loads) {
    require(image->bytes == nullptr && image->length == 0, "loaded what must be refused");
    return;
  }
  require(image->bytes != nullptr && image->length == size, "refused a valid image");
  size_t head = content_size < size ? content_size : size;
  require(std::memcmp(image->bytes, content, head) == 0, "loaded bytes differ from the file");
  static const Bytes zeros(2097152, 0);
  require(std::memcmp(image->bytes + head, zeros.data(), size - head) == 0,
          "loaded bytes past the file's content");
}

void check_match(FaultyKernel& kernel, int disk_fd, int raw_disk, FuzzInput& in,
                 const ImageBuffer& image) {
  uint64_t length = image.length;
  uint64_t offset;
  if (in.byte() % 2 == 0) {
    offset = in.number(4) % (DISK + 1);
  } else {
    // Near the end of the disk, where a read comes up short.
    auto delta = static_cast<int16_t>(in.number(2));
    uint64_t at_end = DISK - length;
    offset = delta < 0 && static_cast<uint64_t>(-delta) > at_end ? 0 : at_end + delta;
  }
  Bytes window(image.bytes, image.bytes + length);
  uint8_t mode = in.byte() % 3;
  uint64_t position = in.number(3);
  if (mode == 1) window[position % length] ^= static_cast<uint8_t>(position >> 16 | 1);
  if (mode == 2) window.assign(length, static_cast<uint8_t>(position));
  if (offset < DISK) {
    uint64_t inside = DISK - offset < length ? DISK - offset : length;
    require(pwrite(raw_disk, window.data(), inside, static_cast<off_t>(offset)) ==
                static_cast<ssize_t>(inside),
            "setting up the disk");
  }
  kernel.drop_disk_cache();
  Trouble trouble = Trouble::None;
  uint8_t choice = in.byte() % 3;
  if (choice == 1) trouble = Trouble::ShortRead;
  if (choice == 2) trouble = Trouble::FailedRead;

  bool expected = trouble == Trouble::None && offset + length <= DISK &&
                  std::memcmp(window.data(), image.bytes, length) == 0;
  kernel.trouble = trouble;
  bool matches = region_matches(kernel, disk_fd, image, offset);
  kernel.trouble = Trouble::None;
  require(matches == expected, "region_matches disagrees with the disk's bytes");
}

void check_write(FaultyKernel& kernel, int disk_fd, int raw_disk, FuzzInput& in,
                 const ImageBuffer& image) {
  uint64_t length = image.length;
  uint64_t offset = in.number(3) % ((DISK - length) / 512 + 1) * 512;
  static constexpr Trouble TROUBLES[] = {Trouble::None,        Trouble::ShortWrite,
                                         Trouble::FailedWrite, Trouble::DroppedWrite,
                                         Trouble::FailedSync,  Trouble::FailedMediumRead};
  Trouble trouble = TROUBLES[in.byte() % 6];
  // One sector either side, to see that nothing outside the region changes.
  uint64_t from = offset >= 512 ? offset - 512 : 0;
  uint64_t to = offset + length + 512 <= DISK ? offset + length + 512 : DISK;
  Bytes before = disk_bytes(raw_disk, from, to);
  bool held_already = std::memcmp(before.data() + (offset - from), image.bytes, length) == 0;

  kernel.trouble = trouble;
  bool written = write_region(kernel, disk_fd, image, offset);
  kernel.trouble = Trouble::None;

  uint64_t stored = length;
  // The first piece short, and nothing after it.
  if (trouble == Trouble::ShortWrite) stored = std::min(length, COMPARE_PIECE_BYTES) - SECTOR_BYTES;
  if (trouble == Trouble::FailedWrite || trouble == Trouble::DroppedWrite) stored = 0;
  Bytes expected_disk = before;
  std::memcpy(expected_disk.data() + (offset - from), image.bytes, stored);
  bool expected = trouble == Trouble::None || (trouble == Trouble::DroppedWrite && held_already);
  require(written == expected, "write_region's verdict disagrees with what happened");
  require(disk_bytes(raw_disk, from, to) == expected_disk, "disk changed other than written");
}
}  // namespace

// Input: what sits under the image's name (1 byte), its size (3, then 1 for
// its scale), a fault for the load (1), the rest being the file's first bytes.
// The region checks take their fields from the front of that same rest: a
// stand-in image's length (2) and bytes when it is needed, then offset, disk
// contents and faults.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FaultyKernel kernel;
  static int disk_fd = -1;
  static int raw_disk = -1;
  static int own_directory = -1;
  if (disk_fd < 0) {
    disk_fd = kernel.open(KernelDouble::DISK, O_RDWR | O_CLOEXEC, 0);
    raw_disk = ::open(kernel.disk_image().c_str(), O_RDWR | O_CLOEXEC);
    own_directory = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    require(disk_fd >= 0 && raw_disk >= 0 && own_directory >= 0, "opening the scratch disk");
  }
  // Images are loaded from the current directory; the fuzzer's own must be
  // back in place between cases, for the relative paths it was given.
  require(chdir(kernel.work_dir().c_str()) == 0, "entering the work directory");
  kernel.events.clear();

  FuzzInput in(data, size);
  ImageBuffer image;
  check_load(kernel, in, &image);
  // With nothing loaded, or an image longer than a few of the pieces that a
  // comparison reads at a time, a short image of any length stands in for the
  // region checks: past the first pieces their work only repeats itself, and
  // large ones only slow the search.
  Bytes fallback;
  ImageBuffer subject = image;
  if (is_empty(image) || image.length > REGION_CHECK_LIMIT) {
    fallback.resize(in.number(2) % 8192 + 1);
    for (unsigned char& byte : fallback) byte = in.byte();
    subject = ImageBuffer{fallback.data(), fallback.size()};
  }

  check_match(kernel, disk_fd, raw_disk, in, subject);
  // The medium is read in whole sectors, as the images that reach a write come.
  if (subject.length % 512 == 0) check_write(kernel, disk_fd, raw_disk, in, subject);
  std::free(image.bytes);
  require(fchdir(own_directory) == 0, "leaving the work directory");
  return 0;
}
