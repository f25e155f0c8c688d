/*
 * Checks the CRC helpers and the verdict of check_checkpoint on f2fs checkpoint packs. The fixture
 * writes a superblock image into a scratch directory; a test can then add packs built from
 * CheckpointFields, damage bytes, and call check(), which reads the superblocks first because the
 * checkpoint call needs their SuperblockInfo. A refused pack shows as -1 with EUCLEAN, a device
 * too short to hold packs as -1 with EIO. The table varies a single pack, while later tests cover
 * the choice between two.
 */
#include "f2fs/checkpoint.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "base/crc32.h"
#include "support/f2fs_image.h"
#include "support/scratch_dir.h"

namespace {
constexpr uint64_t BLOCKS = 393216;  // main area: 756 segments
// 393216 blocks are 768 segments of 512, so 12 segments lie outside the main area. Main segment
// numbers run from 0 to 755, and MAIN itself is the first one out of range.
constexpr uint32_t MAIN = 756;

// The kernel's crc32 is the plain reflected CRC-32 without its two
// inversions, so the well-known check value pins it down.
TEST(F2fsCrc32, IsTheReflectedCrcWithoutInversions) {
  const unsigned char text[] = "123456789";
  EXPECT_EQ(~crc32_le(0xFFFFFFFF, text, 9), 0xCBF43926u);
  // Zero bytes give back the seed unchanged, here the one the checkpoint checksum starts from.
  EXPECT_EQ(crc32_le(0xF2F52010, text, 0), 0xF2F52010u);
  EXPECT_EQ(crc32_ieee(text, 9), 0xCBF43926u);  // GPT's, with both inversions
}

// MAIN is written out by hand, so this ties it to what the image helper computes; if the two part,
// the boundary cases below no longer sit on the boundary.
TEST(F2fsLayout, MatchesTheFiguresTheTestsUse) { EXPECT_EQ(main_segments_of(BLOCKS), MAIN); }

// Reads a device image through the real kernel with O_DIRECT, as the tool
// does: superblocks for the layout, then the checkpoint.
class CheckpointReader : public testing::Test {
 protected:
  void SetUp() override {
    SuperblockFields fields;
    fields.block_count = BLOCKS;
    write_file(image(), superblock_area(fields));
  }

  std::string image() const { return dir.file("device"); }

  // errno is cleared just before check_checkpoint and copied out before close(), which could
  // overwrite it. EXPECT is used because ASSERT needs a function that returns void.
  int check(int* error_number) {
    int fd = open(image().c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    SuperblockInfo info;
    EXPECT_EQ(read_superblocks(kernel, fd, &info), 0);
    errno = 0;
    int result = check_checkpoint(kernel, fd, info);
    *error_number = errno;
    close(fd);
    return result;
  }

  // Flips one byte of the image at offset.
  void damage(uint64_t offset) {
    int fd = open(image().c_str(), O_RDWR | O_CLOEXEC);
    unsigned char byte = 0;
    ASSERT_EQ(pread(fd, &byte, 1, static_cast<off_t>(offset)), 1);
    // XOR with a nonzero mask is sure to change the byte, whatever it held. A second call at the
    // same offset would restore it.
    byte ^= 0x40;
    ASSERT_EQ(pwrite(fd, &byte, 1, static_cast<off_t>(offset)), 1);
    close(fd);
  }

  ScratchDir dir;
  LinuxKernel kernel;
};

struct PackCase {
  const char* name;
  std::function<void(CheckpointFields&)> change;
  bool mounts;
};

void PrintTo(const PackCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds only the parameter; TestWithParam would bring in testing::Test a second
// time, beside the one CheckpointReader derives from.
class CheckpointPacks : public CheckpointReader, public testing::WithParamInterface<PackCase> {};

// One pack, written as a kernel would, with one field changed: the verdict is
// what the kernel's mount makes of it, for each way of storing summaries.
TEST_P(CheckpointPacks, AreJudgedAsAMountJudgesThem) {
  using Summaries = CheckpointFields::Summaries;
  for (Summaries summaries : {Summaries::Compact, Summaries::Normal, Summaries::NormalWithNodes}) {
    CheckpointFields fields = fresh_checkpoint(BLOCKS);
    fields.summaries = summaries;
    GetParam().change(fields);
    write_checkpoint(image(), fields);
    int error_number;
    int result = check(&error_number);
    SCOPED_TRACE(static_cast<int>(summaries));
    if (GetParam().mounts) {
      EXPECT_EQ(result, 0) << error_number;
    } else {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(error_number, EUCLEAN);
    }
  }
}

auto unchanged = [](CheckpointFields&) {};

// Several limits are tested from both sides: 6 SIT journal entries mount and 7 do not, segment 755
// mounts and 756 does not. The 39 NAT entries carry the id 7, which is in range, so it is not the
// id that gets them refused.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckpointPacks,
    testing::Values(
        PackCase{"AsMkfsLeavesIt", unchanged, true},
        PackCase{"SitJournalAtTheLastSegment",
                 [](auto& f) {
                   f.sit_journal = {0, MAIN - 1};
                 },
                 true},
        PackCase{"SitJournalPastTheEnd",
                 [](auto& f) {
                   f.sit_journal = {5, MAIN};
                 },
                 false},
        PackCase{"SitJournalFarPastTheEnd", [](auto& f) { f.sit_journal.push_back(1514); }, false},
        PackCase{"SitJournalFull", [](auto& f) { f.sit_journal = {1, 2, 3, 4, 5, 6}; }, true},
        PackCase{"SitJournalOverfull", [](auto& f) { f.sit_journal = {1, 2, 3, 4, 5, 6, 7}; },
                 false},
        PackCase{"NatJournalAtTheLastNode",
                 [](auto& f) {
                   f.nat_journal = {3, NODE_ID_LIMIT - 1};
                 },
                 true},
        PackCase{"NatJournalPastTheNodes",
                 [](auto& f) {
                   f.nat_journal = {3, NODE_ID_LIMIT};
                 },
                 false},
        PackCase{"NatJournalOverfull",
                 [](auto& f) { f.nat_journal = std::vector<uint32_t>(39, 7); }, false},
        PackCase{"UserBlocksJustInside",
                 [](auto& f) {
                   // 756 * 512 is 387072 blocks, so this is 387071, the highest count that mounts;
                   // the next case refuses 387072 itself.
                   f.user_block_count = uint64_t{MAIN} * 512 - 1;
                   f.valid_block_count = 1;
                 },
                 true},
        PackCase{"UserBlocksAsManyAsTheMainArea",
                 [](auto& f) { f.user_block_count = uint64_t{MAIN} * 512; }, false},
        PackCase{"UserBlocksOfTheOldSize",
                 [](auto& f) { f.user_block_count = fresh_checkpoint(655360).user_block_count; },
                 false},
        PackCase{"NoUserBlocks",
                 [](auto& f) {
                   f.user_block_count = 0;
                   // Zeroed as well, so that the case does not also break the rule that valid
                   // blocks may not exceed user blocks.
                   f.valid_block_count = 0;
                 },
                 false},
        PackCase{"MoreValidThanUserBlocks",
                 [](auto& f) { f.valid_block_count = f.user_block_count + 1; }, false},
        PackCase{"NoOverprovision", [](auto& f) { f.overprovision_segments = 0; }, false},
        PackCase{"NoReservedSegments", [](auto& f) { f.reserved_segments = 0; }, false},
        PackCase{"ReservedTakeEverySegment", [](auto& f) { f.reserved_segments = 756; }, false},
        PackCase{"MoreNodesThanIds", [](auto& f) { f.valid_node_count = NODE_ID_LIMIT - 2; },
                 false},
        PackCase{"CurrentNodeSegmentPastTheEnd", [](auto& f) { f.node_segnos[2] = MAIN; }, false},
        PackCase{"CurrentDataSegmentPastTheEnd", [](auto& f) { f.data_segnos[0] = 900; }, false},
        PackCase{"TwoNodeLogsInOneSegment", [](auto& f) { f.node_segnos[1] = f.node_segnos[0]; },
                 false},
        PackCase{"ANodeAndADataLogInOneSegment",
                 [](auto& f) { f.data_segnos[2] = f.node_segnos[1]; }, false},
        PackCase{"CurrentSegmentsAtTheLastSegment",
                 [](auto& f) {
                   // Segments 755, 754 and 753 are in range and differ from one another, as two
                   // logs may not share a segment.
                   f.data_segnos = {MAIN - 1, MAIN - 2, MAIN - 3};
                 },
                 true}),
    [](const testing::TestParamInfo<PackCase>& info) { return info.param.name; });

// Of two valid packs the later version counts, even across wraparound; a
// pack that is not whole (a cut checkpoint write) does not count at all.
TEST_F(CheckpointReader, TakesTheLatestWholePack) {
  CheckpointFields bad = fresh_checkpoint(BLOCKS);
  // Segment MAIN is out of range, so choosing this pack leads to a refusal; the result thus tells
  // which of the two packs was taken.
  bad.sit_journal.push_back(MAIN);
  CheckpointFields good = fresh_checkpoint(BLOCKS);
  struct Case {
    uint64_t good_version, bad_version;
    bool damage_bad_last_block;
    bool mounts;
  };
  // Version 0 follows UINT64_MAX, since the difference 0 - UINT64_MAX wraps to 1. Each pair has
  // one odd and one even version, as f2fs alternates successive checkpoints between its two pack
  // places.
  for (Case c : {Case{2, 1, false, true}, Case{1, 2, false, false}, Case{1, 2, true, true},
                 Case{0, UINT64_MAX, false, true}, Case{UINT64_MAX, 0, false, false}}) {
    // Rewrites the image with superblocks alone, so that the packs of the previous case do not
    // compete with the new ones.
    SetUp();
    good.version = c.good_version;
    bad.version = c.bad_version;
    write_checkpoint(image(), good);
    write_checkpoint(image(), bad);
    // The damage hits byte 8 of the pack's last 4096-byte block. Its first block stays intact, so
    // this case shows that the end of a pack is checked too, and that version 1 is then used in
    // place of 2.
    if (c.damage_bad_last_block)
      damage(checkpoint_pack_start(bad.version) + checkpoint_pack(bad).size() - 4096 + 8);
    int error_number;
    int result = check(&error_number);
    SCOPED_TRACE(c.good_version);
    EXPECT_EQ(result, c.mounts ? 0 : -1);
    if (!c.mounts) {
      EXPECT_EQ(error_number, EUCLEAN);
    }
  }
}

TEST_F(CheckpointReader, RefusesWhenNoPackIsWhole) {
  CheckpointFields first = fresh_checkpoint(BLOCKS);
  CheckpointFields second = first;
  second.version = 2;
  write_checkpoint(image(), first);
  write_checkpoint(image(), second);
  for (uint64_t offset : {checkpoint_pack_start(1) + 100,     // a checksum that fails
                          checkpoint_pack_start(2) + 164}) {  // a checksum out of place
    damage(offset);
  }
  int error_number;
  EXPECT_EQ(check(&error_number), -1);
  EXPECT_EQ(error_number, EUCLEAN);
}

TEST_F(CheckpointReader, SummaryBlockOutsideThePackIsRefused) {
  CheckpointFields fields = fresh_checkpoint(BLOCKS);
  std::vector<unsigned char> pack = checkpoint_pack(fields);
  put_u32(pack, 140, 506);  // cp_pack_start_sum beyond what a segment leaves room for
  // The checksum is made anew after the change, and the first block is then copied over the last.
  // The order matters: the pack is whole again, so the refusal comes from the changed value and
  // not from a failed checksum.
  put_u32(pack, 4092, crc32_le(0xF2F52010, pack.data(), 4092));
  std::copy(pack.begin(), pack.begin() + 4096, pack.end() - 4096);
  write_checkpoint(image(), fields);
  int fd = open(image().c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_EQ(pwrite(fd, pack.data(), pack.size(), static_cast<off_t>(checkpoint_pack_start(1))),
            static_cast<ssize_t>(pack.size()));
  close(fd);
  int error_number;
  EXPECT_EQ(check(&error_number), -1);
  EXPECT_EQ(error_number, EUCLEAN);
}

// SetUp wrote superblocks and no packs, so the read runs past the end of the file. EIO keeps this
// apart from EUCLEAN, the answer to packs that were read and refused.
TEST_F(CheckpointReader, ADeviceThatEndsBeforeThePacksIsAReadError) {
  int error_number;
  EXPECT_EQ(check(&error_number), -1);
  EXPECT_EQ(error_number, EIO);
}
}  // namespace
