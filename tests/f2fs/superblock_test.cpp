/*
 * Checks which f2fs superblock images read_superblocks accepts and what it returns for them. Tests
 * build the bytes with superblock_area, change them where needed, and pass them to read_image,
 * which writes them to a scratch file and reads that; expect_rejected adds the check for -1 and a
 * given errno. EINVAL stands for contents that break a rule, EIO for a device that is too short,
 * and a read that fails keeps its own errno.
 */
#include "f2fs/superblock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "support/f2fs_image.h"
#include "support/scratch_dir.h"

namespace {
// Reads through the real kernel with O_DIRECT, as the tool does on a device.
class SuperblockReader : public testing::Test {
 protected:
  int read_image(const std::vector<unsigned char>& bytes, SuperblockInfo* info) {
    write_file(dir.file("image"), bytes);
    int fd = open(dir.file("image").c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    errno = 0;
    int result = read_superblocks(kernel, fd, info);
    // close() may change errno, and callers such as expect_rejected look at it after this returns.
    int saved = errno;
    close(fd);
    errno = saved;
    return result;
  }

  void expect_rejected(const std::vector<unsigned char>& bytes, int expected_errno) {
    SuperblockInfo info;
    EXPECT_EQ(read_image(bytes, &info), -1);
    EXPECT_EQ(errno, expected_errno);
  }

  ScratchDir dir;
  LinuxKernel kernel;
};

TEST_F(SuperblockReader, ReadsCountSectionAndUuid) {
  SuperblockFields fields;
  fields.block_count = 655360;
  fields.segs_per_sec = 1;
  std::vector<unsigned char> bytes = superblock_area(fields);
  // Fills the image up to 1 MiB with nonzero bytes, so that the file goes on after the superblocks
  // as a device does.
  bytes.resize(1 << 20, 0xee);
  SuperblockInfo info;
  ASSERT_EQ(read_image(bytes, &info), 0);
  EXPECT_EQ(info.block_count, 655360u);
  EXPECT_EQ(info.section_blocks, 512u);
  EXPECT_EQ(std::vector<unsigned char>(info.uuid, info.uuid + 16),
            std::vector<unsigned char>(fields.uuid.begin(), fields.uuid.end()));
  char text[UUID_TEXT_LENGTH + 1];
  format_uuid(info.uuid, text);
  // Two digits for each of the 16 bytes and no dashes; the leading 0 of the first byte, 0a, has to
  // be kept.
  EXPECT_STREQ(text, "0aff123456789abcdef00001807fc35d");
}

TEST_F(SuperblockReader, BlockCountUsesAllEightBytes) {
  SuperblockFields fields;
  fields.segs_per_sec = 2;
  // The high half is 0x123 and the low half 0x400, so reading only four bytes would give 1024.
  fields.block_count = 0x0000012300000400ull;
  SuperblockInfo info;
  ASSERT_EQ(read_image(superblock_area(fields), &info), 0);
  EXPECT_EQ(info.block_count, 0x0000012300000400ull);
  EXPECT_EQ(info.section_blocks, 1024u);
}

TEST_F(SuperblockReader, LargestSectionIsAccepted) {
  SuperblockFields fields;
  // 65536 * 512 is 33554432 blocks, the largest section; the validation table refuses 65537
  // segments.
  fields.segs_per_sec = 65536;
  fields.block_count = 33554432ull * 3;
  SuperblockInfo info;
  ASSERT_EQ(read_image(superblock_area(fields), &info), 0);
  EXPECT_EQ(info.section_blocks, 33554432u);
}

// mkfs makes the filesystem as long as its device: the rest of a disk is
// rarely a whole number of sections, or even of segments.
TEST_F(SuperblockReader, CountsThatEndInAPartSectionAreAccepted) {
  struct Case {
    uint32_t segs_per_sec;
    uint64_t block_count;
  };
  // The counts are 1280 sections and half a segment, three sections of 2048 blocks and one
  // segment, and nine sections of 1024 and a single block.
  for (Case c : {Case{1, 1280 * 512 + 256}, Case{4, 2048 * 3 + 512}, Case{2, 1024 * 9 + 1}}) {
    SuperblockFields fields;
    fields.segs_per_sec = c.segs_per_sec;
    fields.block_count = c.block_count;
    SuperblockInfo info;
    ASSERT_EQ(read_image(superblock_area(fields), &info), 0) << c.block_count;
    EXPECT_EQ(info.block_count, c.block_count);
    EXPECT_EQ(info.section_blocks, c.segs_per_sec * 512u);
  }
}

TEST_F(SuperblockReader, ShortDeviceIsAnIoError) {
  std::vector<unsigned char> bytes = superblock_area(SuperblockFields{});
  // One block has room for the first superblock but not for the second copy. A short read sets no
  // errno, so EIO has to come from read_superblocks itself.
  bytes.resize(4096);
  expect_rejected(bytes, EIO);
  expect_rejected({}, EIO);
}

TEST_F(SuperblockReader, ReadErrorKeepsTheReadsErrno) {
  // On Linux, read() on a directory fails with EISDIR, which cannot be mistaken for the EIO of a
  // short device.
  int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  SuperblockInfo info;
  EXPECT_EQ(read_superblocks(kernel, fd, &info), -1);
  EXPECT_EQ(errno, EISDIR);
  close(fd);
}

struct ValidationCase {
  const char* name;
  std::function<void(std::vector<unsigned char>&)> spoil;
};

void PrintTo(const ValidationCase& c, std::ostream* os) { *os << c.name; }

class SuperblockValidation : public SuperblockReader,
                             public testing::WithParamInterface<ValidationCase> {};

// Each step fails on its own: every other field stays valid.
TEST_P(SuperblockValidation, RejectsWithEinval) {
  std::vector<unsigned char> bytes = superblock_area(SuperblockFields{});
  GetParam().spoil(bytes);
  expect_rejected(bytes, EINVAL);
}

// Writes the value into both copies so that they still agree; the refusal then comes from the
// value and not from a mismatch.
void both(std::vector<unsigned char>& b, size_t field, uint32_t value) {
  put_u32(b, FIRST_SUPERBLOCK + field, value);
  put_u32(b, SECOND_SUPERBLOCK + field, value);
}

void both_count(std::vector<unsigned char>& b, uint64_t value) {
  put_u64(b, FIRST_SUPERBLOCK + 36, value);
  put_u64(b, SECOND_SUPERBLOCK + 36, value);
}

// Offsets 4 and 3071 from the start of a superblock are the ends of the range compared after the
// magic. The fields at 16 and 20 hold powers of two: 13 gives 8192 bytes, 10 gives 1024 blocks.
// The count is 64 bits wide, so it goes through both_count.
INSTANTIATE_TEST_SUITE_P(
    Steps, SuperblockValidation,
    testing::Values(
        ValidationCase{"BadMagicInBoth", [](auto& b) { both(b, 0, 0xF2F52011); }},
        ValidationCase{"SecondMagicDiffers", [](auto& b) { put_u32(b, SECOND_SUPERBLOCK, 0); }},
        ValidationCase{"SecondCopyDiffersInFirstComparedByte",
                       [](auto& b) { b[SECOND_SUPERBLOCK + 4] ^= 1; }},
        ValidationCase{"SecondCopyDiffersInLastComparedByte",
                       [](auto& b) { b[SECOND_SUPERBLOCK + 3071] ^= 0x80; }},
        ValidationCase{"FirstCopyDiffersInLastComparedByte",
                       [](auto& b) { b[FIRST_SUPERBLOCK + 3071] ^= 0x80; }},
        ValidationCase{"SecondCopyHasAnotherBlockCount",
                       [](auto& b) { put_u64(b, SECOND_SUPERBLOCK + 36, 1024); }},
        ValidationCase{"BlockSize8192", [](auto& b) { both(b, 16, 13); }},
        ValidationCase{"Segment1024Blocks", [](auto& b) { both(b, 20, 10); }},
        ValidationCase{"ZeroSegmentsPerSection", [](auto& b) { both(b, 24, 0); }},
        ValidationCase{"TooManySegmentsPerSection", [](auto& b) { both(b, 24, 65537); }},
        ValidationCase{"ZeroBlockCount", [](auto& b) { both_count(b, 0); }}),
    [](const testing::TestParamInfo<ValidationCase>& info) { return info.param.name; });

TEST_F(SuperblockReader, BytesOutsideTheComparedRangeMayDiffer) {
  std::vector<unsigned char> bytes = superblock_area(SuperblockFields{});
  // The values differ from one another, so comparing whole blocks would find a mismatch; the
  // changed bytes all lie in front of a superblock, outside the range that has to agree.
  bytes[0] = 1;
  bytes[FIRST_SUPERBLOCK - 1] = 2;
  bytes[SECOND_SUPERBLOCK - 1] = 3;
  bytes[SECOND_SUPERBLOCK - 1024] = 4;
  SuperblockInfo info;
  EXPECT_EQ(read_image(bytes, &info), 0);
}
}  // namespace
