/*
 * Checks predict_shrink_journal against metadata images written for each test. A case edits a
 * settled layout, the fixture writes it to a scratch file, reads the superblock back, turns the
 * wanted end in main segments into a target in blocks and asks for the prediction. The cases
 * require the exact SIT journal, order included, and whether it names a segment at or past the new
 * end. A last test covers unknown options and a target that is refused. The image has to be
 * written before predict() opens it.
 */
#include "shrink/journal_prediction.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <vector>

#include "support/f2fs_image.h"
#include "support/scratch_dir.h"

namespace {
constexpr uint64_t SEGMENT = 512;
constexpr uint64_t BLOCKS = (1000 + 12) * SEGMENT;  // 1000 main segments
constexpr uint64_t END = 700;                       // the first segment cut off
constexpr unsigned HOT_DATA = 0, COLD_DATA = 2, HOT_NODE = 3, WARM_NODE = 4;

uint32_t address(uint32_t segno, uint32_t offset) {
  return MAIN_BLKADDR + segno * static_cast<uint32_t>(SEGMENT) + offset;
}

// A layout: the segments that hold blocks (their type, how many from offset
// 0, each data block's parent node), the nodes' places, the checkpoint.
struct Layout {
  uint64_t block_count = BLOCKS;
  uint64_t new_end = END;
  bool reuse = false;  // a volume past 16 GiB: alloc_mode=default
  CheckpointFields checkpoint;
  std::map<uint32_t, SitEntryFields> sit;
  std::map<uint32_t, std::vector<uint32_t>> parents;  // data segment: nid per block
  std::vector<NatEntryFields> nat;

  // Replaces what the layout had for segno, so a case can thin out one of the full segments of
  // settled(): hold(40, WARM_NODE, 10) leaves offsets 0 to 9 valid instead of 512.
  void hold(uint32_t segno, uint32_t type, uint32_t count) {
    SitEntryFields entry{segno, type, {}};
    for (uint32_t i = 0; i < count; ++i) entry.blocks.push_back(i);
    sit[segno] = entry;
  }
  // count data blocks in segno, each of the file whose dnode is nid
  void data(uint32_t segno, uint32_t count, uint32_t nid) {
    hold(segno, COLD_DATA, count);
    parents[segno].assign(count, nid);
  }
  // Adds the NAT entry only. The case must also hold() the segment with a count above offset, or
  // the entry would point at a block that the SIT calls invalid.
  void node(uint32_t nid, uint32_t segno, uint32_t offset) {
    nat.push_back({nid, nid, address(segno, offset)});
  }
};

// Below the end in use: segments 0-11 and 13-49 full of warm data, the logs
// at 20-25, an empty journal; segment 12 and 50 on are free.
Layout settled() {
  Layout layout;
  layout.checkpoint = fresh_checkpoint(BLOCKS);
  layout.checkpoint.sit_journal.clear();
  layout.checkpoint.nat_journal.clear();
  layout.checkpoint.summaries = CheckpointFields::Summaries::NormalWithNodes;
  // Only the segment numbers change; the offsets stay as fresh_checkpoint() sets them, so a case
  // that depends on the room left in a log sets its offset too.
  layout.checkpoint.data_segnos = {20, 21, 22};
  layout.checkpoint.node_segnos = {23, 24, 25};
  for (uint32_t segno = 0; segno < 50; ++segno)
    if (segno != 12) layout.hold(segno, 1, 512);
  return layout;
}

// change edits a new settled() layout, so cases do not affect each other. journal lists the
// expected segments slot by slot. past_end is true when one of them is at or above new_end: 756 is
// past an end of 700 but not past one of 800.
struct PredictionCase {
  const char* name;
  std::function<void(Layout&)> change;
  std::vector<uint32_t> journal;
  bool past_end;
};

void PrintTo(const PredictionCase& c, std::ostream* os) { *os << c.name; }

class Predictions : public testing::TestWithParam<PredictionCase> {
 protected:
  std::string image() const { return dir.file("device"); }

  void write(const Layout& layout) {
    SuperblockFields fields;
    fields.block_count = layout.block_count;
    write_file(image(), superblock_area(fields));
    // the metadata whole, as a device holds it
    ASSERT_EQ(truncate(image().c_str(), static_cast<off_t>(MAIN_BLKADDR) * 4096), 0);
    // The truncate ended the file where the main area begins, and its unwritten ranges read as
    // zeros; the writers from here on fill in the metadata.
    write_checkpoint(image(), layout.checkpoint);
    std::vector<SitEntryFields> entries;
    for (const auto& [segno, entry] : layout.sit) entries.push_back(entry);
    write_sit_entries(image(), entries);
    for (const auto& [segno, nids] : layout.parents) write_ssa(image(), segno, nids);
    write_nat(image(), layout.nat);
  }

  int predict(const Layout& layout, JournalPrediction* prediction) {
    int fd = open(image().c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    SuperblockInfo info;
    EXPECT_EQ(read_superblocks(kernel, fd, &info), 0);
    // The end is counted in main segments, the target in blocks of the whole device. With 518144
    // blocks, 1000 main segments and an end of 700, the target is 518144 - 300 * 512 = 364544.
    uint64_t target =
        info.block_count - (main_segments_of(info.block_count) - layout.new_end) * SEGMENT;
    // The first flag is set here but left unset in UnknownOptionsMakeItUncertain, where the
    // prediction is uncertain.
    AllocationOptions options{true, layout.reuse, false, false};
    int result = predict_shrink_journal(kernel, fd, info, target, options, prediction);
    close(fd);
    return result;
  }

  ScratchDir dir;
  LinuxKernel kernel;
};

// The journal that the freeze's checkpoint leaves, exactly, in its order.
TEST_P(Predictions, LeaveTheJournalOfTheFreeze) {
  Layout layout = settled();
  GetParam().change(layout);
  write(layout);
  JournalPrediction prediction;
  ASSERT_EQ(predict(layout, &prediction), 0) << errno;
  EXPECT_FALSE(prediction.uncertain) << prediction.uncertain_reason;
  // Only the first prediction.entries elements of segnos count. Comparing vectors checks their
  // number and order too.
  std::vector<uint32_t> journal(prediction.segnos, prediction.segnos + prediction.entries);
  EXPECT_EQ(journal, GetParam().journal);
  EXPECT_EQ(prediction.past_end, GetParam().past_end);
}

// A SIT block covers 55 segments, and the dirty segments of one block form a set; the journal has
// six slots. Block 0 is segments 0 to 54, and block 12, segments 660 to 714, is the one that an
// end of 700 cuts. If the dirty entries do not all fit beside those in the journal, the journal is
// drained into the sets. Smaller sets are placed first.
INSTANTIATE_TEST_SUITE_P(
    Shrinks, Predictions,
    testing::Values(PredictionCase{"NothingToMove",
                                   [](Layout& l) {
                                     l.checkpoint.sit_journal = {3, 4};
                                     l.checkpoint.sit_journal_valid = {512, 512};
                                   },
                                   {3, 4},
                                   false},
                    // An empty log past the end is not dirtied; its new segment is.
                    PredictionCase{"EmptyLogPastTheEnd",
                                   [](Layout& l) {
                                     // No block is held in 900, so nothing leaves it. The log
                                     // needs a place below the end and gets 12, the gap in
                                     // settled(). Beside three entries a fourth fits, so nothing
                                     // is drained.
                                     l.checkpoint.node_segnos[2] = 900;
                                     l.checkpoint.sit_journal = {3, 4, 5};
                                     l.checkpoint.sit_journal_valid = {512, 512, 512};
                                   },
                                   {3, 4, 5, 12},
                                   false},
                    // Sets that fill the journal first keep a past-end set out.
                    PredictionCase{"OrderOfTheSetList",
                                   [](Layout& l) {
                                     // The 100 blocks of 801 to 805 go to log 30, and their dnode
                                     // 77 goes from 40 to 41: three dirty segments in block 0.
                                     // Drained from the journal, 800 joins the other five in SIT
                                     // block 14 (770 to 824). The set of three goes first and
                                     // leaves three slots, too few for six.
                                     l.checkpoint.sit_journal = {800};
                                     l.checkpoint.data_segnos[2] = 30;
                                     l.checkpoint.data_offsets[2] = 100;
                                     l.checkpoint.node_segnos[1] = 41;
                                     l.hold(40, WARM_NODE, 10);
                                     l.node(77, 40, 5);
                                     for (uint32_t segno = 801; segno <= 805; ++segno)
                                       l.data(segno, 20, 77);
                                   },
                                   {30, 40, 41},
                                   false},
                    // The dirty segments below the end count in the SIT block it cuts.
                    PredictionCase{"StraddlingSetIsTheWholeBlock",
                                   [](Layout& l) {
                                     l.checkpoint.sit_journal = {10};
                                     l.checkpoint.data_segnos[2] = 695;
                                     l.checkpoint.data_offsets[2] = 500;
                                     l.checkpoint.node_segnos[1] = 20;
                                     l.checkpoint.data_segnos[0] = 26;
                                     l.hold(695, COLD_DATA, 500);
                                     // Each of these five dnodes is the parent of a block in 700
                                     // or 701, so moving the data dirties 690 to 694. With 695,
                                     // 700 and 701 the set has at least eight segments, too many
                                     // for the journal. If 700 and 701 alone counted, their set of
                                     // two would fit beside 10 and 20.
                                     for (uint32_t segno = 690; segno <= 694; ++segno) {
                                       l.hold(segno, WARM_NODE, 1);
                                       l.node(100 + segno - 690, segno, 0);
                                     }
                                     l.data(700, 10, 100);
                                     std::fill(l.parents[700].begin() + 5, l.parents[700].end(),
                                               101);
                                     l.data(701, 10, 102);
                                     l.parents[701][3] = 103;
                                     l.parents[701][9] = 104;
                                   },
                                   {10, 20},
                                   false},
                    // Journal entries drained into a below-end set bring it level with
                    // the past-end set, and it stands ahead.
                    PredictionCase{"TieThroughTheJournal",
                                   [](Layout& l) {
                                     // The data goes to 50 and the dnodes from 51 to 52; with 880
                                     // to 883 that makes seven dirty segments, too many for the
                                     // journal. Drained, entry 2 brings block 0's set to four, and
                                     // the two slots left after it cannot take the other four.
                                     l.checkpoint.sit_journal = {2};
                                     l.checkpoint.data_segnos[2] = 50;
                                     l.checkpoint.data_offsets[2] = 0;
                                     l.checkpoint.node_segnos[1] = 52;
                                     l.hold(51, WARM_NODE, 4);
                                     for (uint32_t segno = 880; segno <= 883; ++segno) {
                                       l.node(200 + segno - 880, 51, segno - 880);
                                       l.data(segno, 8, 200 + segno - 880);
                                     }
                                   },
                                   {2, 50, 51, 52},
                                   false},
                    // mkfs's six logs past the end with their entries in the journal:
                    // their SIT block reaches six after the six new ones and goes first.
                    PredictionCase{"FreshLogsPastTheEnd",
                                   [](Layout& l) {
                                     l.reuse = true;
                                     l.checkpoint.node_segnos = {756, 757, 758};
                                     l.checkpoint.data_segnos = {759, 760, 761};
                                     l.checkpoint.node_offsets = {1, 0, 0};
                                     l.checkpoint.data_offsets = {1, 0, 0};
                                     l.checkpoint.sit_journal = {756, 757, 758, 759, 760, 761};
                                     // Clears the usual fill so that only 0 to 9 are full, and the
                                     // six logs find free segments in SIT block 0.
                                     for (uint32_t segno = 0; segno < 50; ++segno)
                                       l.sit.erase(segno);
                                     for (uint32_t segno = 0; segno < 10; ++segno)
                                       l.hold(segno, 1, 512);
                                     l.hold(756, HOT_NODE, 1);
                                     l.node(3, 756, 0);
                                     l.hold(759, HOT_DATA, 1);
                                     // 759 is a current segment, so its block's parent is given in
                                     // the checkpoint's summaries and not through data().
                                     l.checkpoint.data_summaries[0] = {3};
                                   },
                                   {756, 757, 758, 759, 760, 761},
                                   true},
                    // The end past the logs: nothing moves, the journal stays.
                    PredictionCase{"FreshEndPastTheLogs",
                                   [](Layout& l) {
                                     l.reuse = true;
                                     l.new_end = 800;
                                     l.checkpoint.node_segnos = {756, 757, 758};
                                     l.checkpoint.data_segnos = {759, 760, 761};
                                     l.checkpoint.sit_journal = {756, 757, 758, 759, 760, 761};
                                   },
                                   {756, 757, 758, 759, 760, 761},
                                   false},
                    // 128 full segments past the end: every set larger than the journal.
                    PredictionCase{"Dense",
                                   [](Layout& l) {
                                     l.checkpoint.data_segnos[2] = 30;
                                     l.checkpoint.node_segnos[1] = 41;
                                     l.hold(40, WARM_NODE, 100);
                                     // The 65536 blocks, 1018 to a parent, need nids 100 to 164,
                                     // as 65535 / 1018 is 64. This range must follow any change in
                                     // the number of segments.
                                     for (uint32_t nid = 100; nid < 165; ++nid)
                                       l.node(nid, 40, nid - 100);
                                     for (uint32_t segno = 800; segno < 928; ++segno) {
                                       // data() gives the segment a single parent; the loop after
                                       // it sets the parent of each block. The segments fall into
                                       // SIT blocks 14, 15 and 16, with 25, 55 and 48 in them.
                                       l.data(segno, 512, 0);
                                       for (uint32_t i = 0; i < 512; ++i)
                                         l.parents[segno][i] =
                                             100 + ((segno - 800) * 512 + i) / 1018;
                                     }
                                   },
                                   {},
                                   false},
                    // Small files alone in past-end SIT blocks: those sets come first.
                    PredictionCase{"Sparse",
                                   [](Layout& l) {
                                     l.checkpoint.data_segnos[2] = 30;
                                     l.checkpoint.node_segnos[1] = 41;
                                     l.hold(40, WARM_NODE, 5);
                                     uint32_t nid = 300;
                                     // These lie in SIT blocks 14 to 18, one in each, and form
                                     // five sets of one. Segments 30, 40 and 41 form a set of
                                     // three, which no longer fits in the one slot left. The equal
                                     // sets come out highest segment first.
                                     for (uint32_t segno : {800u, 850u, 900u, 950u, 990u}) {
                                       l.node(nid, 40, nid - 300);
                                       l.data(segno, 16, nid++);
                                     }
                                   },
                                   {990, 950, 900, 850, 800},
                                   true},
                    // A shrink by less than a section: nothing moves, the journal stays,
                    // here with an entry that the request does not cut off.
                    PredictionCase{"PartSectionOnly",
                                   [](Layout& l) {
                                     l.block_count = BLOCKS + 256;
                                     l.new_end = 1000;
                                     // 990 is below the end of 1000, so past_end is false; with
                                     // the default end of 700 it would be past.
                                     l.checkpoint.sit_journal = {990, 5};
                                   },
                                   {990, 5},
                                   false}));

// What the prediction cannot see it says, and callers keep today's bound.
TEST_F(Predictions, UnknownOptionsMakeItUncertain) {
  Layout layout = settled();
  write(layout);
  int fd = open(image().c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  SuperblockInfo info;
  ASSERT_EQ(read_superblocks(kernel, fd, &info), 0);
  JournalPrediction prediction;
  AllocationOptions unknown{};
  // This is the target that an end of 700 gives, so it is valid. Unknown options are reported
  // through uncertain with a result of 0, not as an error.
  ASSERT_EQ(predict_shrink_journal(kernel, fd, info, BLOCKS - 300 * SEGMENT, unknown, &prediction),
            0);
  EXPECT_TRUE(prediction.uncertain);
  // Clearing errno ties EINVAL to the next call. 100 blocks are not a whole number of segments, so
  // the target is refused outright, whatever the options.
  errno = 0;
  EXPECT_EQ(predict_shrink_journal(kernel, fd, info, BLOCKS - 100, unknown, &prediction), -1);
  EXPECT_EQ(errno, EINVAL);
  close(fd);
}
}  // namespace
