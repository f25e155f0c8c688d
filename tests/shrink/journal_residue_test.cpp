#include "shrink/journal_residue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <utility>
#include <vector>

#include "support/f2fs_image.h"
#include "support/scratch_dir.h"

namespace {
constexpr uint64_t BLOCKS = 393216;  // main area: 756 segments, SIT blocks of 55 from 0
constexpr uint64_t SEGMENT = 512;
// Leaves 500 main segments: segment 500 is the first cut off, inside SIT
// block 9 (segments 495-549).
constexpr uint64_t TARGET = BLOCKS - 256 * SEGMENT;

// What the device holds: a checkpoint, and SIT entries with valid blocks.
struct Device {
  CheckpointFields checkpoint;
  std::vector<std::pair<uint32_t, uint32_t>> sit;  // segment, valid blocks
  std::vector<uint32_t> sit_second_copy;
  std::vector<std::pair<uint32_t, uint32_t>> stale_sit;  // in the first copy, whatever the bitmap
  uint32_t segs_per_sec = 1;
  uint64_t block_count = BLOCKS;
};

// A filesystem in use: its logs low in the main area, the journal empty.
Device settled() {
  Device device;
  device.checkpoint = fresh_checkpoint(BLOCKS);
  device.checkpoint.sit_journal.clear();
  for (uint32_t i = 0; i < 3; ++i) {
    device.checkpoint.node_segnos[i] = 20 + i;
    device.checkpoint.data_segnos[i] = 30 + i;
  }
  for (uint32_t segno = 0; segno < 40; ++segno) device.sit.push_back({segno, 512});
  return device;
}

class Residue : public testing::Test {
 protected:
  std::string image() const { return dir.file("device"); }

  void write(const Device& device) {
    SuperblockFields fields;
    fields.block_count = device.block_count;
    fields.segs_per_sec = device.segs_per_sec;
    write_file(image(), superblock_area(fields));
    CheckpointFields checkpoint = device.checkpoint;
    checkpoint.sit_second_copy = device.sit_second_copy;
    write_checkpoint(image(), checkpoint);
    if (!device.stale_sit.empty()) write_sit(image(), device.stale_sit);
    write_sit(image(), device.sit, device.sit_second_copy);
  }

  int judge(uint64_t target, uint64_t least, ShrinkResidue* residue, int* error_number) {
    int fd = open(image().c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    SuperblockInfo info;
    EXPECT_EQ(read_superblocks(kernel, fd, &info), 0);
    errno = 0;
    int result = judge_shrink_residue(kernel, fd, info, target, least, residue);
    *error_number = errno;
    close(fd);
    return result;
  }

  ScratchDir dir;
  LinuxKernel kernel;
};

struct ResidueCase {
  const char* name;
  std::function<void(Device&)> change;
  bool harmless;
};

void PrintTo(const ResidueCase& c, std::ostream* os) { *os << c.name; }

class ResidueCases : public Residue, public testing::WithParamInterface<ResidueCase> {};

// The shrink to TARGET, judged for a kernel without the fix: harmless only
// when no SIT block past the new end holds a group the journal could take,
// and the journal names nothing past it.
TEST_P(ResidueCases, FollowTheJournalsRules) {
  Device device = settled();
  GetParam().change(device);
  write(device);
  ShrinkResidue residue{};
  int error_number;
  ASSERT_EQ(judge(TARGET, TARGET, &residue, &error_number), 0) << error_number;
  EXPECT_EQ(residue.target_harmless, GetParam().harmless);
  if (GetParam().harmless) {
    EXPECT_TRUE(residue.some_harmless);
  }
}

void add_valid(Device& device, uint32_t first, uint32_t count, uint32_t blocks = 100) {
  for (uint32_t segno = first; segno < first + count; ++segno)
    device.sit.push_back({segno, blocks});
}

INSTANTIATE_TEST_SUITE_P(
    Shrinks, ResidueCases,
    testing::Values(
        ResidueCase{"NothingPastTheEnd", [](Device&) {}, true},
        // As mkfs leaves it: the logs' entries in the journal, here past the end.
        ResidueCase{"FreshLogsPastTheEnd",
                    [](Device& d) {
                      d.checkpoint = fresh_checkpoint(BLOCKS);
                      for (uint32_t& segno : d.checkpoint.sit_journal) segno += 300;
                      for (uint32_t i = 0; i < 3; ++i) {
                        d.checkpoint.node_segnos[i] += 300;
                        d.checkpoint.data_segnos[i] += 300;
                      }
                    },
                    false},
        ResidueCase{"OneSegmentWithDataPastTheEnd", [](Device& d) { add_valid(d, 600, 1); }, false},
        ResidueCase{"SixInOneSitBlock", [](Device& d) { add_valid(d, 605, 6); }, false},
        ResidueCase{"SevenInOneSitBlock", [](Device& d) { add_valid(d, 605, 7); }, true},
        ResidueCase{"DenseBlocksAndOneSparse",
                    [](Device& d) {
                      add_valid(d, 550, 55);
                      add_valid(d, 605, 55);
                      add_valid(d, 700, 1);
                    },
                    false},
        ResidueCase{"EveryBlockDense", [](Device& d) { add_valid(d, 500, 256); }, true},
        ResidueCase{"AnEmptyCurrentSegmentAlone",
                    [](Device& d) { d.checkpoint.data_segnos[2] = 640; }, false},
        // A current segment may or may not be written back: six certain and
        // one possible entry could make a group of six.
        ResidueCase{"SixAndAnEmptyCurrentSegment",
                    [](Device& d) {
                      add_valid(d, 605, 6);
                      d.checkpoint.data_segnos[2] = 611;
                    },
                    false},
        ResidueCase{"SevenAndAnEmptyCurrentSegment",
                    [](Device& d) {
                      add_valid(d, 605, 7);
                      d.checkpoint.data_segnos[2] = 612;
                    },
                    true},
        // Only what lies past the end counts in the SIT block the end cuts.
        ResidueCase{"FullBelowTheEndInItsBlockOnePast", [](Device& d) { add_valid(d, 495, 6); },
                    false},
        ResidueCase{"FullBelowTheEndInItsBlockNonePast", [](Device& d) { add_valid(d, 495, 5); },
                    true},
        ResidueCase{"JournalEntryBelowTheEnd",
                    [](Device& d) {
                      d.checkpoint.sit_journal = {10, 499};
                      d.checkpoint.sit_journal_valid = {5, 0};
                    },
                    true},
        ResidueCase{"JournalEntryPastTheEndWithoutBlocks",
                    [](Device& d) { d.checkpoint.sit_journal = {500}; }, false},
        // More entries to write than the journal has room for: the freeze
        // drains it, and its entries join their SIT block's group.
        ResidueCase{"JournalDrainedIntoADenseGroup",
                    [](Device& d) {
                      d.checkpoint.sit_journal = {550, 551};
                      add_valid(d, 552, 7);
                    },
                    true},
        ResidueCase{"JournalDrainedIntoAGroupOfItsOwn",
                    [](Device& d) {
                      d.checkpoint.sit_journal = {700};
                      add_valid(d, 550, 7);
                    },
                    false},
        // Five entries and one emptied segment fit: nothing is drained.
        ResidueCase{"JournalThatTakesEveryDirtyEntryStays",
                    [](Device& d) {
                      d.checkpoint.sit_journal = {10, 11, 12, 13, 560};
                      add_valid(d, 10, 1);
                      d.sit.push_back({560, 0});
                      add_valid(d, 600, 1, 3);
                    },
                    false},
        // The journal holds the newer entry of the segments it names.
        ResidueCase{"JournalSaysEmptiedSinceTheSit",
                    [](Device& d) {
                      add_valid(d, 600, 1);
                      d.checkpoint.sit_journal = {600};
                      d.checkpoint.sit_journal_valid = {0};
                    },
                    false},
        ResidueCase{"SecondCopyHoldsTheData",
                    [](Device& d) {
                      d.sit_second_copy = {11};
                      add_valid(d, 610, 2);
                    },
                    false},
        ResidueCase{"FirstCopyIgnoredWhenTheBitmapNamesTheSecond",
                    [](Device& d) {
                      d.sit_second_copy = {11};
                      d.sit.push_back({610, 0});
                      d.stale_sit = {{610, 100}, {611, 100}};
                    },
                    true}),
    [](const testing::TestParamInfo<ResidueCase>& info) { return std::string(info.param.name); });

TEST_F(Residue, NamesTheLeastTargetThatLeavesNoGroupBehind) {
  Device device = settled();
  add_valid(device, 600, 1);
  write(device);
  ShrinkResidue residue{};
  int error_number;
  uint64_t least = BLOCKS - 700 * SEGMENT;
  ASSERT_EQ(judge(TARGET, least, &residue, &error_number), 0);
  EXPECT_FALSE(residue.target_harmless);
  ASSERT_TRUE(residue.some_harmless);
  // 601 main segments keep segment 600; every smaller area cuts it off alone.
  EXPECT_EQ(residue.least_harmless, BLOCKS - (756 - 601) * SEGMENT);
}

TEST_F(Residue, LeastTargetBelowTheAskedOne) {
  Device device = settled();
  add_valid(device, 495, 11);  // block 9: the asked end cuts off six of them
  write(device);
  ShrinkResidue residue{};
  int error_number;
  ASSERT_EQ(judge(TARGET, BLOCKS - 720 * SEGMENT, &residue, &error_number), 0);
  EXPECT_FALSE(residue.target_harmless);
  ASSERT_TRUE(residue.some_harmless);
  // Below 40 main segments block 0 loses up to six of its forty; from 40 on
  // block 9 goes whole, a group of eleven, which no journal takes.
  EXPECT_EQ(residue.least_harmless, BLOCKS - (756 - 40) * SEGMENT);
}

TEST_F(Residue, NoneWhenEveryTargetLeavesAGroup) {
  Device device = settled();
  add_valid(device, 755, 1);  // the last segment: every shrink cuts it off
  write(device);
  ShrinkResidue residue{};
  int error_number;
  ASSERT_EQ(judge(TARGET, BLOCKS - 700 * SEGMENT, &residue, &error_number), 0);
  EXPECT_FALSE(residue.target_harmless);
  EXPECT_FALSE(residue.some_harmless);
}

// Sections of two segments: the end moves by whole sections, and a part
// section past the last whole one stays.
TEST_F(Residue, CountsWholeSectionsOfTheMainArea) {
  Device device = settled();
  device.segs_per_sec = 2;
  device.block_count = BLOCKS + 256;
  add_valid(device, 600, 1);
  write(device);
  ShrinkResidue residue{};
  int error_number;
  uint64_t target = BLOCKS + 256 - 256 * SEGMENT;
  ASSERT_EQ(judge(target, BLOCKS + 256 - 700 * SEGMENT, &residue, &error_number), 0);
  EXPECT_FALSE(residue.target_harmless);
  ASSERT_TRUE(residue.some_harmless);
  EXPECT_EQ(residue.least_harmless, BLOCKS + 256 - (756 - 602) * SEGMENT);
}

TEST_F(Residue, RefusesMetadataItCannotPlace) {
  Device device = settled();
  write(device);
  ShrinkResidue residue{};
  int error_number;
  // The SIT area ends before the device: a short read.
  ASSERT_EQ(truncate(image().c_str(), (SIT_BLKADDR + 5) * 4096), 0);
  EXPECT_EQ(judge(TARGET, TARGET, &residue, &error_number), -1);
  EXPECT_EQ(error_number, EIO);
  // A checkpoint that no mount takes.
  write(device);
  int fd = open(image().c_str(), O_WRONLY | O_CLOEXEC);
  unsigned char zeros[4096] = {};
  ASSERT_EQ(pwrite(fd, zeros, sizeof zeros, CHECKPOINT_BLKADDR * 4096), 4096);
  close(fd);
  EXPECT_EQ(judge(TARGET, TARGET, &residue, &error_number), -1);
  EXPECT_EQ(error_number, EUCLEAN);
}
}  // namespace
