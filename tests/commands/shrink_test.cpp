#include "commands/shrink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "f2fs/mount_options.h"
#include "support/capture.h"
#include "support/foreground.h"
#include "support/kernel_double.h"

namespace {
using Role = KernelDouble::Role;
using Op = KernelDouble::Op;

// 2.5 GiB with 100 MiB in use, shrunk to 1.5 GiB.
constexpr const char* EXPECTED = "655360";
constexpr const char* TARGET = "393216";
const std::string IOCTL_BEGIN = "ioctl_begin expected=655360 target=393216\n";

Captured shrink(KernelDouble& kernel, const char* expected = EXPECTED,
                const char* target = TARGET) {
  return capture([&] {
    return run_shrink(kernel, KernelDouble::MOUNT, KernelDouble::DEVICE, expected, target);
  });
}

class Shrink : public testing::Test {
 protected:
  void SetUp() override { kernel.space = {0, 4096, 655360, 655360 - 25600}; }
  KernelDouble kernel;
};

TEST_F(Shrink, ResizesAndProvesTheNewSize) {
  Captured got = shrink(kernel);
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, expected_report(kernel) + IOCTL_BEGIN + "resize_verified=OK\nblocks=393216\n");
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(block_count_in_copy(kernel.device_image(), FIRST_SUPERBLOCK), 393216u);
  EXPECT_EQ(block_count_in_copy(kernel.device_image(), SECOND_SUPERBLOCK), 393216u);
  // The report and the announcement are out before the request is made.
  EXPECT_EQ(kernel.stdout_bytes_at_resize,
            std::vector<long>{long(expected_report(kernel).size() + IOCTL_BEGIN.size())});
  std::vector<std::string> tail(kernel.events.end() - 5, kernel.events.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"syncfs", "resize 393216", "syncfs", "close device",
                                            "close mount"}));
}

TEST_F(Shrink, SmallestAcceptedTargetIsOneSectionLess) {
  kernel.space = {0, 4096, 655360, 655360};
  Captured got = shrink(kernel, EXPECTED, "654848");
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(kernel.resize_requests, std::vector<uint64_t>{654848});
}

struct TargetCase {
  const char* name;
  const char* expected;
  const char* target;
};

void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }

class ShrinkTargetRefusals : public Shrink, public testing::WithParamInterface<TargetCase> {};

TEST_P(ShrinkTargetRefusals, RefuseAfterTheReportWithoutTouchingTheFilesystem) {
  Captured got = shrink(kernel, GetParam().expected, GetParam().target);
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, expected_report(kernel));
  EXPECT_EQ(got.err, failure_line("target", EINVAL, "Invalid argument"));
  EXPECT_TRUE(kernel.resize_requests.empty());
  EXPECT_EQ(std::count(kernel.events.begin(), kernel.events.end(), "syncfs"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ShrinkTargetRefusals,
    testing::Values(TargetCase{"ExpectedZero", "0", TARGET},
                    TargetCase{"ExpectedLeadingZero", "0655360", TARGET},
                    TargetCase{"TargetMalformed", EXPECTED, "393216x"},
                    TargetCase{"TargetEmpty", EXPECTED, ""},
                    TargetCase{"ExpectedIsNotTheCurrentSize", "655872", TARGET},
                    TargetCase{"ExpectedBelowTheCurrentSize", "654848", TARGET},
                    TargetCase{"TargetEqualsExpected", EXPECTED, EXPECTED},
                    TargetCase{"TargetLarger", EXPECTED, "655872"},
                    TargetCase{"TargetNotASectionMultiple", EXPECTED, "393217"},
                    // 100 MiB in use + 1 GiB = 287744 blocks exactly.
                    TargetCase{"HeadroomExactlyFilled", EXPECTED, "287744"},
                    TargetCase{"TargetTooSmall", EXPECTED, "512"}),
    [](const testing::TestParamInfo<TargetCase>& info) { return info.param.name; });

TEST_F(Shrink, HeadroomOneSectionAboveTheLimitIsAccepted) {
  Captured got = shrink(kernel, EXPECTED, "288256");
  EXPECT_EQ(got.status, 0) << got.err;
}

struct StageCase {
  const char* name;
  std::function<void(KernelDouble&)> arrange;
  bool request_made;
  std::string err;
};

void PrintTo(const StageCase& c, std::ostream* os) { *os << c.name; }

class ShrinkStages : public Shrink, public testing::WithParamInterface<StageCase> {};

TEST_P(ShrinkStages, ReportTheStageAndShowWhetherTheRequestWasMade) {
  GetParam().arrange(kernel);
  Captured got = shrink(kernel);
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, expected_report(kernel) + (GetParam().request_made ? IOCTL_BEGIN : ""));
  EXPECT_EQ(got.err, GetParam().err);
  EXPECT_EQ(kernel.resize_requests.size(), GetParam().request_made ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ShrinkStages,
    testing::Values(
        StageCase{"PreSyncFails",
                  [](KernelDouble& k) { k.fail(Op::SyncFilesystem, Role::Mount, EROFS); }, false,
                  failure_line("pre-sync", EROFS, "Read-only file system")},
        StageCase{"PreReadFails", [](KernelDouble& k) { k.fail(Op::ReadAt, Role::Device, EIO, 1); },
                  false, failure_line("pre-write-identity", EIO, "Input/output error")},
        StageCase{"ResizedBehindOurBack",
                  [](KernelDouble& k) {
                    k.on_sync_filesystem = [&k] { set_block_count(k.device_image(), 654848); };
                  },
                  false, failure_line("pre-write-identity", EIO, "Input/output error")},
        StageCase{"UuidChangedBehindOurBack",
                  [](KernelDouble& k) {
                    k.on_sync_filesystem = [&k] {
                      SuperblockFields other = k.superblock;
                      other.uuid[0] ^= 0xff;
                      write_file(k.device_image(), superblock_area(other));
                    };
                  },
                  false, failure_line("pre-write-identity", EIO, "Input/output error")},
        StageCase{
            "DeviceTurnedInvalid",
            [](KernelDouble& k) { k.on_sync_filesystem = [&k] { k.write_device_image(4096); }; },
            false, failure_line("pre-write-identity", EIO, "Input/output error")},
        StageCase{"KernelRefuses", [](KernelDouble& k) { k.resize_errno = EINVAL; }, true,
                  failure_line("resize-ioctl", EINVAL, "Invalid argument")},
        StageCase{"NoSpace", [](KernelDouble& k) { k.resize_errno = ENOSPC; }, true,
                  failure_line("resize-ioctl", ENOSPC, "No space left on device")},
        StageCase{"PostSyncFails",
                  [](KernelDouble& k) { k.fail(Op::SyncFilesystem, Role::Mount, EIO, 1); }, true,
                  failure_line("post-sync", EIO, "Input/output error")},
        StageCase{"ReadBackFails",
                  [](KernelDouble& k) { k.fail(Op::ReadAt, Role::Device, EIO, 2); }, true,
                  failure_line("resize-readback", EIO, "Input/output error")},
        StageCase{"AcceptedButUnchanged",
                  [](KernelDouble& k) { k.resize_effect = KernelDouble::ResizeEffect::Nothing; },
                  true, failure_line("resize-readback", EIO, "Input/output error")},
        StageCase{"AcceptedButOtherSize",
                  [](KernelDouble& k) {
                    k.resize_effect = KernelDouble::ResizeEffect::SetTo;
                    k.resize_sets_blocks = 393728;
                  },
                  true, failure_line("resize-readback", EIO, "Input/output error")},
        StageCase{"UuidChangedByTheResize",
                  [](KernelDouble& k) {
                    k.on_resize = [&k] {
                      SuperblockFields other = k.superblock;
                      other.block_count = 393216;
                      other.uuid[7] ^= 1;
                      write_file(k.device_image(), superblock_area(other));
                    };
                  },
                  true, failure_line("resize-readback", EIO, "Input/output error")}),
    [](const testing::TestParamInfo<StageCase>& info) { return info.param.name; });

// 5.10 moves the current segments out of the range it removes yet keeps their
// SIT journal entries: the superblocks read back right, and the next mount
// refuses the filesystem. The request was made, so the announcement stands.
// Fresh, the double's current segments lie in the middle (634-639), as mkfs
// places them: a shrink below half the size removes them.
TEST_F(Shrink, ACheckpointTheNewSizeDoesNotAdmitIsNotVerified) {
  kernel.resize_drains_journal = false;
  Captured got = shrink(kernel, EXPECTED, "300032");
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, expected_report(kernel) + "ioctl_begin expected=655360 target=300032\n");
  EXPECT_EQ(got.err, failure_line("resize-readback", EUCLEAN, "Structure needs cleaning"));
  EXPECT_EQ(block_count_in_copy(kernel.device_image(), FIRST_SUPERBLOCK), 300032u);

  KernelDouble drained;
  drained.space = kernel.space;
  EXPECT_EQ(shrink(drained, EXPECTED, "300032").status, 0);
}

TEST_F(Shrink, AnUnreadableCheckpointIsAReadBackFailure) {
  kernel.fail(Op::ReadAt, Role::Device, EIO, 3);  // every superblock read passes
  Captured got = shrink(kernel);
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, expected_report(kernel) + IOCTL_BEGIN);
  EXPECT_EQ(got.err, failure_line("resize-readback", EIO, "Input/output error"));
}

// Only the count and the UUID are compared around the request: a section
// size that changed with it does not count against the read-back.
TEST_F(Shrink, SectionSizeIsNotComparedAfterTheRequest) {
  kernel.on_resize = [&] {
    SuperblockFields other = kernel.superblock;
    other.block_count = 393216;
    other.segs_per_sec = 2;
    put_superblocks(kernel.device_image(), other);
  };
  Captured got = shrink(kernel);
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, expected_report(kernel) + IOCTL_BEGIN + "resize_verified=OK\nblocks=393216\n");
}
}  // namespace

// mkfs on the rest of a disk: 1280 sections and half a section more. The
// kernel takes whole sections and keeps the half past its request.
class ShrinkPartSection : public Shrink {
 protected:
  void SetUp() override {
    Shrink::SetUp();
    kernel.make_filesystem(655616);
  }
};

TEST_F(ShrinkPartSection, AsksForTheWholeSectionsAndProvesTheTarget) {
  Captured got = shrink(kernel, "655616", "393472");
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, expected_report(kernel) +
                         "ioctl_begin expected=655616 target=393472\n"
                         "resize_verified=OK\nblocks=393472\n");
  EXPECT_EQ(kernel.resize_requests, std::vector<uint64_t>{393216});
  EXPECT_EQ(block_count_in_copy(kernel.device_image(), FIRST_SUPERBLOCK), 393472u);
  EXPECT_EQ(block_count_in_copy(kernel.device_image(), SECOND_SUPERBLOCK), 393472u);
}

TEST_F(ShrinkPartSection, TargetsThatDropThePartAreRefused) {
  for (const char* target : {"393216", "393473", "393728"}) {
    Captured got = shrink(kernel, "655616", target);
    EXPECT_EQ(got.err, failure_line("target", EINVAL, "Invalid argument")) << target;
  }
  EXPECT_TRUE(kernel.resize_requests.empty());
}

// The fresh filesystem's logs (segments 634-639, in the SIT journal) lie past
// the end of 288000 blocks. A kernel whose release tells nothing shows on the
// filesystem itself whether it carries the fix: asked for the whole sections
// it has, it takes the whole path and keeps the size, and with the fix its
// checkpoints (two, and no other) leave the journal empty.
class ShrinkOnAnUnknownKernel : public ShrinkPartSection {
 protected:
  void SetUp() override {
    ShrinkPartSection::SetUp();
    kernel.release = KernelRelease{"6.6.30-android15-8", "#1 SMP PREEMPT"};
  }
};

TEST_F(ShrinkOnAnUnknownKernel, ThatEmptiesTheJournalOnTheFloorRequestIsAsked) {
  Captured got = shrink(kernel, "655616", "288000");
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, expected_report(kernel) +
                         "ioctl_begin expected=655616 target=288000\n"
                         "resize_verified=OK\nblocks=288000\n");
  EXPECT_EQ(kernel.resize_requests, (std::vector<uint64_t>{655360, 287744}));
}

TEST_F(ShrinkOnAnUnknownKernel, ThatKeepsTheJournalIsRefusedAfterTheFloorRequest) {
  kernel.resize_drains_journal = false;
  Captured got = shrink(kernel, "655616", "288000");
  EXPECT_EQ(got.out, expected_report(kernel) + "harmless_target=334080\n");
  EXPECT_EQ(got.err, failure_line("target", EOPNOTSUPP, "Operation not supported"));
  EXPECT_EQ(kernel.resize_requests, std::vector<uint64_t>{655360});
  EXPECT_EQ(block_count_in_copy(kernel.device_image(), FIRST_SUPERBLOCK), 655616u);
}

// A checkpoint besides the resize's own: something else wrote meanwhile, and
// its checkpoint may have emptied the journal on a kernel without the fix.
TEST_F(ShrinkOnAnUnknownKernel, AnEmptiedJournalAfterAnotherCheckpointProvesNothing) {
  kernel.on_resize = [this] {
    kernel.checkpoint.version += 1;
    kernel.write_checkpoint_image();
  };
  Captured got = shrink(kernel, "655616", "288000");
  EXPECT_EQ(got.err, failure_line("target", EOPNOTSUPP, "Operation not supported"));
  EXPECT_EQ(kernel.resize_requests, std::vector<uint64_t>{655360});
}

TEST_F(ShrinkOnAnUnknownKernel, AFloorRequestThatChangedTheSizeStopsIt) {
  kernel.resize_effect = KernelDouble::ResizeEffect::SetTo;
  kernel.resize_sets_blocks = 655104;
  Captured got = shrink(kernel, "655616", "288000");
  EXPECT_EQ(got.err, failure_line("pre-write-identity", EIO, "Input/output error"));
  EXPECT_EQ(kernel.resize_requests, std::vector<uint64_t>{655360});
}

// A kernel that dropped the part section left fewer blocks than the target:
// the read-back must not pass it.
TEST_F(ShrinkPartSection, ACountShortOfTheTargetIsNotVerified) {
  kernel.resize_effect = KernelDouble::ResizeEffect::SetTo;
  kernel.resize_sets_blocks = 393216;
  Captured got = shrink(kernel, "655616", "393472");
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.err, failure_line("resize-readback", EIO, "Input/output error"));
}

namespace {
// 100 MiB in use: the least target the rules take is 288256, which cuts off
// the logs that a fresh filesystem keeps in the middle (segments 634-639,
// their entries in the SIT journal); from 333824 on they stay.
constexpr const char* PAST_THE_LOGS = "288256";
const std::string UNFIXED_REFUSAL = failure_line("target", EOPNOTSUPP, "Operation not supported");

TEST_F(Shrink, KernelWithoutTheFixIsNotAskedForAShrinkItWouldLeaveUnmountable) {
  kernel.use_unfixed_kernel();
  std::vector<unsigned char> device_before = read_bytes(kernel.device_image());
  Captured got = shrink(kernel, EXPECTED, PAST_THE_LOGS);
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, expected_report(kernel) + "harmless_target=333824\n");
  EXPECT_EQ(got.err, UNFIXED_REFUSAL);
  EXPECT_TRUE(kernel.resize_requests.empty());
  EXPECT_TRUE(read_bytes(kernel.device_image()) == device_before);
}

TEST_F(Shrink, KernelWithoutTheFixTakesWhatLeavesNothingBehindAsBefore) {
  kernel.use_unfixed_kernel();
  Captured got = shrink(kernel, EXPECTED, "333824");
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, expected_report(kernel) +
                         "ioctl_begin expected=655360 target=333824\nresize_verified=OK\n"
                         "blocks=333824\n");
}

TEST_F(Shrink, NoTargetLeftWhenEveryOneCutsOffTheLogs) {
  kernel.use_unfixed_kernel();
  kernel.checkpoint.sit_journal[0] = 1267;  // the main area's last segment
  kernel.write_checkpoint_image();
  Captured got = shrink(kernel);
  EXPECT_EQ(got.out, expected_report(kernel) + "harmless_target=none\n");
  EXPECT_EQ(got.err, UNFIXED_REFUSAL);
  EXPECT_TRUE(kernel.resize_requests.empty());
}

// The integrator's word stands for the kernel's; the read-back still guards
// the result when the word was wrong.
TEST_F(Shrink, StatedFixIsTakenAndTheReadBackStillCatchesAWrongStatement) {
  kernel.use_unfixed_kernel();
  write_file(kernel.fix_statement_file(), std::string(kernel.release.release) + "\n");
  Captured got = shrink(kernel, EXPECTED, PAST_THE_LOGS);
  EXPECT_EQ(kernel.resize_requests, std::vector<uint64_t>{288256});
  EXPECT_EQ(got.err, failure_line("resize-readback", EUCLEAN, "Structure needs cleaning"));
}

// Under checkpoint=disable the kernel refuses every real shrink before it
// changes anything: its answer, not a harmless target that it would refuse
// next, is what the caller must see.
TEST_F(Shrink, CheckpointsDisabledLeaveTheRefusalToTheKernelWithoutTheFix) {
  kernel.use_unfixed_kernel();
  kernel.disable_checkpoints();
  std::vector<unsigned char> device_before = read_bytes(kernel.device_image());
  Captured got = shrink(kernel, EXPECTED, PAST_THE_LOGS);
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, expected_report(kernel) + "ioctl_begin expected=655360 target=288256\n");
  EXPECT_EQ(got.err, failure_line("resize-ioctl", EINVAL, "Invalid argument"));
  EXPECT_EQ(kernel.resize_requests, std::vector<uint64_t>{288256});
  EXPECT_TRUE(read_bytes(kernel.device_image()) == device_before);
}

TEST_F(Shrink, AMountTableThatCannotBeReadLeavesTheJudgementInForce) {
  kernel.use_unfixed_kernel();
  kernel.disable_checkpoints();
  kernel.open_failures[MOUNT_TABLE_PATH] = EACCES;
  Captured got = shrink(kernel, EXPECTED, PAST_THE_LOGS);
  EXPECT_EQ(got.out, expected_report(kernel) + "harmless_target=333824\n");
  EXPECT_EQ(got.err, UNFIXED_REFUSAL);
  EXPECT_TRUE(kernel.resize_requests.empty());
}

TEST_F(Shrink, UnreadableMetadataOnAKernelWithoutTheFixIsNoProof) {
  kernel.use_unfixed_kernel();
  kernel.fail(Op::ReadAt, Role::Device, EIO, 3);  // the superblocks twice, then the checkpoint
  Captured got = shrink(kernel);
  EXPECT_EQ(got.err, failure_line("pre-write-identity", EIO, "Input/output error"));
  EXPECT_TRUE(kernel.resize_requests.empty());
}
}  // namespace
