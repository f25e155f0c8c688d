#include "worker/image_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "support/kernel_double.h"

namespace {
using Role = KernelDouble::Role;
using Op = KernelDouble::Op;

std::vector<unsigned char> pattern(size_t length, unsigned seed) {
  std::vector<unsigned char> bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>((i * 131 + seed) >> 3);
  return bytes;
}

std::vector<unsigned char> contents(const ImageBuffer& image) {
  return std::vector<unsigned char>(image.bytes, image.bytes + image.length);
}

class ImageStore : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(chdir(kernel.work_dir().c_str()), 0); }
  std::string in_work_dir(const char* name) { return kernel.work_dir() + "/" + name; }
  int open_disk() { return kernel.open(KernelDouble::DISK, O_RDWR | O_CLOEXEC, 0); }
  KernelDouble kernel;
};

class ImageSizes : public ImageStore,
                   public testing::WithParamInterface<std::pair<size_t, bool>> {};

TEST_P(ImageSizes, AcceptWholeSectorsFrom512BytesTo2MiB) {
  auto [size, accepted] = GetParam();
  std::vector<unsigned char> bytes = pattern(size, 1);
  write_file(in_work_dir("old-first"), bytes);
  ImageBuffer image = load_image(kernel, "old-first");
  EXPECT_EQ(is_empty(image), !accepted);
  if (accepted) {
    EXPECT_EQ(contents(image), bytes);
  }
  std::free(image.bytes);
}

INSTANTIATE_TEST_SUITE_P(Bounds, ImageSizes,
                         testing::Values(std::pair<size_t, bool>{0, false}, std::pair{511, false},
                                         std::pair{512, true}, std::pair{1000, false},
                                         std::pair{17408, true}, std::pair{2097152, true},
                                         std::pair{2097153, false}, std::pair{2097664, false}));

TEST_F(ImageStore, RefusesAnythingButARegularFile) {
  write_file(in_work_dir("valid"), pattern(1024, 2));
  ASSERT_EQ(symlink("valid", in_work_dir("link").c_str()), 0);
  ASSERT_EQ(mkfifo(in_work_dir("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(in_work_dir("dir").c_str(), 0700), 0);
  ASSERT_FALSE(is_empty(load_image(kernel, "valid")));
  // The FIFO has no writer: an open that could block would hang the test here.
  // A device of a valid size, as a node the double reports as a block device.
  kernel.nodes["device"] = {in_work_dir("valid"), Role::Disk, FILE_TYPE_BLOCK_DEVICE, 5, 0x800};
  for (const char* name : {"link", "fifo", "dir", "missing", "device"})
    EXPECT_TRUE(is_empty(load_image(kernel, name))) << name;
}

TEST_F(ImageStore, RegionMatchesOnlyTheExactBytes) {
  std::vector<unsigned char> bytes = pattern(16896, 3);
  uint64_t tail = KernelDouble::DISK_BYTES - bytes.size();
  int disk = open_disk();
  ASSERT_EQ(pwrite(disk, bytes.data(), bytes.size(), static_cast<off_t>(tail)),
            ssize_t(bytes.size()));
  ImageBuffer image{bytes.data(), bytes.size()};
  EXPECT_TRUE(region_matches(kernel, disk, image, tail));
  EXPECT_FALSE(region_matches(kernel, disk, image, tail - 512));
  EXPECT_FALSE(region_matches(kernel, disk, image, tail + 512));  // short read at the end
  std::vector<unsigned char> last_differs = bytes;
  last_differs.back() ^= 1;
  EXPECT_FALSE(
      region_matches(kernel, disk, ImageBuffer{last_differs.data(), last_differs.size()}, tail));
  kernel.fail(Op::ReadAt, Role::Disk, EIO);
  EXPECT_FALSE(region_matches(kernel, disk, image, tail));
}

TEST_F(ImageStore, WriteRegionWritesFlushesAndVerifies) {
  std::vector<unsigned char> bytes = pattern(17408, 4);
  int disk = open_disk();
  EXPECT_TRUE(write_region(kernel, disk, ImageBuffer{bytes.data(), bytes.size()}, 0));
  std::vector<unsigned char> disk_bytes = read_bytes(kernel.disk_image());
  EXPECT_EQ(std::vector<unsigned char>(disk_bytes.begin(), disk_bytes.begin() + 17408), bytes);
  EXPECT_EQ(disk_bytes[17408], 0);
}

// A disk that drops writes shows the dropped image neither on the medium nor
// in the cache: the write went past the cache, which it emptied over the
// region.
TEST_F(ImageStore, WriteRegionIsNotFooledByADiskThatDropsWrites) {
  std::vector<unsigned char> bytes = pattern(16896, 6);
  uint64_t tail = KernelDouble::DISK_BYTES - bytes.size();  // not page-aligned
  ImageBuffer image{bytes.data(), bytes.size()};
  int disk = open_disk();
  kernel.disk_drops_writes = true;
  EXPECT_FALSE(write_region(kernel, disk, image, tail));
  EXPECT_FALSE(region_matches(kernel, disk, image, tail));
  kernel.disk_drops_writes = false;
  EXPECT_TRUE(write_region(kernel, disk, image, tail));
}

// A region that shares its first or last page with a neighbour, such as a
// partition that begins right after the entry array and whose filesystem
// has its first superblock copy in that page.
struct NeighbourCase {
  const char* name;
  uint64_t region_offset;
  uint64_t region_bytes;
  uint64_t neighbour_offset;  // in the region's first or last page, outside the region
};

void PrintTo(const NeighbourCase& c, std::ostream* os) { *os << c.name; }

constexpr uint64_t NEIGHBOUR_BYTES = 512;

class Neighbours : public testing::TestWithParam<NeighbourCase> {
 protected:
  // The old region and the neighbour's old bytes on the disk, read through
  // the disk's cache as the start reads them; then the neighbour's own
  // device writes its new bytes straight to the medium.
  int arrange(KernelDouble& kernel, const std::vector<unsigned char>& neighbour) {
    const NeighbourCase& c = GetParam();
    put(kernel, c.region_offset, pattern(c.region_bytes, 8));
    put(kernel, c.neighbour_offset, pattern(NEIGHBOUR_BYTES, 9));
    int disk = kernel.open(KernelDouble::DISK, O_RDWR | O_CLOEXEC, 0);
    std::vector<unsigned char> old = pattern(c.region_bytes, 8);
    EXPECT_TRUE(region_matches(kernel, disk, ImageBuffer{old.data(), old.size()}, c.region_offset));
    EXPECT_TRUE(kernel.disk_page_cached(c.neighbour_offset / KernelDouble::PAGE_BYTES));
    put(kernel, c.neighbour_offset, neighbour);
    return disk;
  }
  static void put(KernelDouble& kernel, uint64_t offset, const std::vector<unsigned char>& bytes) {
    int raw = open(kernel.disk_image().c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_EQ(pwrite(raw, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
              ssize_t(bytes.size()));
    close(raw);
  }
  static std::vector<unsigned char> on_medium(KernelDouble& kernel, uint64_t offset,
                                              uint64_t length) {
    std::vector<unsigned char> bytes = read_bytes(kernel.disk_image());
    return std::vector<unsigned char>(bytes.begin() + static_cast<long>(offset),
                                      bytes.begin() + static_cast<long>(offset + length));
  }
};

// What the double shows of a buffered write and a flush: the shared page is
// written back whole, the neighbour's part from the stale cache.
TEST_P(Neighbours, BufferedWritePutsTheirOldBytesBack) {
  const NeighbourCase& c = GetParam();
  KernelDouble kernel;
  std::vector<unsigned char> neighbour = pattern(NEIGHBOUR_BYTES, 10);
  int disk = arrange(kernel, neighbour);
  std::vector<unsigned char> image = pattern(c.region_bytes, 11);
  ASSERT_EQ(kernel.write_at(disk, image.data(), image.size(), c.region_offset),
            ssize_t(image.size()));
  ASSERT_EQ(kernel.sync_file(disk), 0);
  EXPECT_EQ(on_medium(kernel, c.region_offset, c.region_bytes), image);
  EXPECT_EQ(on_medium(kernel, c.neighbour_offset, NEIGHBOUR_BYTES), pattern(NEIGHBOUR_BYTES, 9));
}

TEST_P(Neighbours, WriteRegionLeavesTheirBytes) {
  const NeighbourCase& c = GetParam();
  KernelDouble kernel;
  std::vector<unsigned char> neighbour = pattern(NEIGHBOUR_BYTES, 10);
  int disk = arrange(kernel, neighbour);
  std::vector<unsigned char> image = pattern(c.region_bytes, 11);
  EXPECT_TRUE(write_region(kernel, disk, ImageBuffer{image.data(), image.size()}, c.region_offset));
  EXPECT_EQ(on_medium(kernel, c.region_offset, c.region_bytes), image);
  EXPECT_EQ(on_medium(kernel, c.neighbour_offset, NEIGHBOUR_BYTES), neighbour);
  // And what the disk's cache shows of it afterwards is the medium's.
  std::vector<unsigned char> seen(NEIGHBOUR_BYTES);
  EXPECT_EQ(kernel.read_at(disk, seen.data(), seen.size(), c.neighbour_offset),
            ssize_t(NEIGHBOUR_BYTES));
  EXPECT_EQ(seen, neighbour);
}

constexpr uint64_t TAIL_REGION = 16896;
constexpr uint64_t TAIL_REGION_OFFSET = KernelDouble::DISK_BYTES - TAIL_REGION;

INSTANTIATE_TEST_SUITE_P(
    Pages, Neighbours,
    testing::Values(
        // LBA 34: the first superblock copy of a filesystem there is at 18432.
        NeighbourCase{"PartitionAtLba34", 0, 17408, 34 * 512 + 1024},
        NeighbourCase{"PartitionAtLba39", 0, 17408, 39 * 512},
        NeighbourCase{"PartitionEndingBeforeTheBackupArray", TAIL_REGION_OFFSET, TAIL_REGION,
                      TAIL_REGION_OFFSET - NEIGHBOUR_BYTES}),
    [](const testing::TestParamInfo<NeighbourCase>& info) { return info.param.name; });

// The double, noting the length and offset of every read of the disk.
class ReadRecorder final : public KernelDouble {
 public:
  struct Read {
    size_t length;
    uint64_t offset;
  };
  ssize_t read_at(int fd, void* buffer, size_t length, uint64_t offset) override {
    reads.push_back({length, offset});
    return KernelDouble::read_at(fd, buffer, length, offset);
  }
  ssize_t read_medium_at(int fd, void* buffer, size_t length, uint64_t offset) override {
    reads.push_back({length, offset});
    return KernelDouble::read_medium_at(fd, buffer, length, offset);
  }
  std::vector<Read> reads;
};

// A region longer than three pieces, so that it ends in a short one, at a
// sector that is not a page.
constexpr size_t LONG_REGION = 3 * COMPARE_PIECE_BYTES + 1536;
constexpr uint64_t LONG_REGION_OFFSET = KernelDouble::DISK_BYTES - LONG_REGION;

struct PieceCase {
  const char* name;
  std::optional<size_t> differing_byte;  // none: the disk holds the image
};

void PrintTo(const PieceCase& c, std::ostream* os) { *os << c.name; }

class LongRegions : public testing::TestWithParam<PieceCase> {
 protected:
  // Puts the image on the disk, with the case's byte changed, and returns the image.
  std::vector<unsigned char> arrange_disk() {
    std::vector<unsigned char> image = pattern(LONG_REGION, 7);
    std::vector<unsigned char> on_disk = image;
    if (GetParam().differing_byte) on_disk[*GetParam().differing_byte] ^= 0x40;
    int raw = open(kernel.disk_image().c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_EQ(pwrite(raw, on_disk.data(), on_disk.size(), static_cast<off_t>(LONG_REGION_OFFSET)),
              ssize_t(on_disk.size()));
    close(raw);
    return image;
  }
  // Every read takes a piece at most, and together they cover the region once, in order.
  void expect_pieces_cover_the_region() {
    uint64_t next = LONG_REGION_OFFSET;
    for (const ReadRecorder::Read& read : kernel.reads) {
      EXPECT_LE(read.length, COMPARE_PIECE_BYTES);
      EXPECT_EQ(read.offset, next);
      next += read.length;
    }
    if (!GetParam().differing_byte) {
      EXPECT_EQ(next, LONG_REGION_OFFSET + LONG_REGION);
    }
  }
  bool holds() const { return !GetParam().differing_byte; }
  ReadRecorder kernel;
};

TEST_P(LongRegions, MatchIsReadInPiecesAndSeesEveryByte) {
  std::vector<unsigned char> image = arrange_disk();
  int disk = kernel.open(KernelDouble::DISK, O_RDWR | O_CLOEXEC, 0);
  EXPECT_EQ(
      region_matches(kernel, disk, ImageBuffer{image.data(), image.size()}, LONG_REGION_OFFSET),
      holds());
  expect_pieces_cover_the_region();
}

// A disk that drops the write still holds what was there: the medium read
// back in pieces must find the one byte that differs wherever it lies.
TEST_P(LongRegions, WriteIsVerifiedInPiecesAndSeesEveryByte) {
  std::vector<unsigned char> image = arrange_disk();
  int disk = kernel.open(KernelDouble::DISK, O_RDWR | O_CLOEXEC, 0);
  kernel.disk_drops_writes = true;
  EXPECT_EQ(write_region(kernel, disk, ImageBuffer{image.data(), image.size()}, LONG_REGION_OFFSET),
            holds());
  expect_pieces_cover_the_region();
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, LongRegions,
    testing::Values(PieceCase{"Holds", std::nullopt}, PieceCase{"DiffersInItsFirstByte", 0},
                    PieceCase{"DiffersAtTheEndOfTheFirstPiece", COMPARE_PIECE_BYTES - 1},
                    PieceCase{"DiffersAtTheStartOfTheSecondPiece", COMPARE_PIECE_BYTES},
                    PieceCase{"DiffersInTheLastPieceOnly", LONG_REGION - 1}),
    [](const testing::TestParamInfo<PieceCase>& info) { return info.param.name; });

TEST_F(ImageStore, WriteRegionFailsOnEachStep) {
  std::vector<unsigned char> bytes = pattern(512, 5);
  ImageBuffer image{bytes.data(), bytes.size()};
  for (Op op : {Op::WriteMediumAt, Op::SyncFile, Op::ReadMediumAt}) {
    KernelDouble k;
    int disk = k.open(KernelDouble::DISK, O_RDWR | O_CLOEXEC, 0);
    k.fail(op, Role::Disk, EIO);
    EXPECT_FALSE(write_region(k, disk, image, 4096)) << int(op);
  }
}
}  // namespace
