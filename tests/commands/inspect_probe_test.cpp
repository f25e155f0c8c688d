/*
 * Drives run_inspect and run_probe against a simulated kernel and checks the status, both output
 * streams and the resize requests it recorded. Tests start from a healthy double, may change its
 * fields or arrange a failure, and run the command inside capture. Both commands first prove that
 * mount and device belong together and print the report; probe then normally sends a resize
 * request that should change nothing and reads the superblocks back. A failure before the report
 * must leave stdout empty, while a later one must leave the full report there.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "commands/inspect.h"
#include "commands/probe.h"
#include "f2fs/mount_options.h"
#include "support/capture.h"
#include "support/foreground.h"
#include "support/kernel_double.h"

namespace {
using Role = KernelDouble::Role;
using Op = KernelDouble::Op;

Captured inspect(KernelDouble& kernel, const char* mount = KernelDouble::MOUNT,
                 const char* dev = KernelDouble::DEVICE) {
  return capture([&] { return run_inspect(kernel, mount, dev); });
}

Captured probe(KernelDouble& kernel) {
  return capture([&] { return run_probe(kernel, KernelDouble::MOUNT, KernelDouble::DEVICE); });
}

TEST(Inspect, PrintsTheReportAndChangesNothing) {
  KernelDouble kernel;
  // Four segments of 512 blocks make the section of 2048 blocks the report must show, and 320 such
  // sections make 655360 blocks.
  kernel.superblock.segs_per_sec = 4;
  kernel.superblock.block_count = 2048 * 320;
  // The superblock is read from the device image, so changed fields count only once they are
  // written there.
  kernel.write_device_image();
  // Free blocks are 25600 short of the total, and 25600 * 4096 gives the 104857600 used bytes
  // expected.
  kernel.space = {0, 4096, 655360, 655360 - 25600};
  // Seven blocks more than the filesystem's 2684354560 bytes, so mapped_bytes must come from the
  // device size (2684383232) and not from the block count.
  kernel.device_bytes = 2684354560 + 4096 * 7;
  Captured got = inspect(kernel);
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out,
            "blocks=655360\nblock_size=4096\nsection_blocks=2048\nmapped_bytes=2684383232\n"
            "used_bytes=104857600\nuuid=0aff123456789abcdef00001807fc35d\n");
  EXPECT_EQ(got.err, "");
  EXPECT_TRUE(kernel.resize_requests.empty());
}

TEST(Inspect, AnyDirectoryOnTheFilesystemWillDo) {
  KernelDouble kernel;
  Captured got = inspect(kernel, KernelDouble::MOUNT_SUBDIR);
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, expected_report(kernel));
}

TEST(Inspect, UsedBytesUseTheFragmentSize) {
  KernelDouble kernel;
  // Three of 10 fragments are free, so 7 * 1024 = 7168 bytes are used; the 4096-byte block size
  // would give 28672.
  kernel.space = {0, 1024, 10, 3};
  Captured got = inspect(kernel);
  EXPECT_NE(got.out.find("\nused_bytes=7168\n"), std::string::npos) << got.out;
}

// The lower limit on the device size is inclusive; the row DeviceSmallerThanFilesystem takes one
// byte less and fails with geometry.
TEST(Inspect, DeviceExactlyAsLargeAsTheFilesystemPasses) {
  KernelDouble kernel;
  kernel.device_bytes = kernel.superblock.block_count * 4096;
  EXPECT_EQ(inspect(kernel).status, 0);
}

TEST(Inspect, ReportIsFlushedBeforeTheCommandEnds) {
  KernelDouble kernel;
  long flushed = -1;
  Captured got = capture([&] {
    int status = run_inspect(kernel, KernelDouble::MOUNT, KernelDouble::DEVICE);
    // Measured while the capture is still running: bytes left in the stdio buffer would not be
    // counted yet, and flushed would fall short of the final size.
    flushed = captured_stdout_bytes();
    return status;
  });
  EXPECT_EQ(flushed, static_cast<long>(got.out.size()));
}

// One failing setup: arrange spoils a healthy double, mount and dev go to the command, and err is
// the whole of the expected stderr.
struct StageCase {
  const char* name;
  std::function<void(KernelDouble&)> arrange;
  const char* mount;
  const char* dev;
  std::string err;
};

void PrintTo(const StageCase& c, std::ostream* os) { *os << c.name; }

const std::string EINVAL_TEXT = "Invalid argument";

class MountProofStages : public testing::TestWithParam<StageCase> {};

// Every failure of the mount's proof ends inspect and probe alike before any
// output and before any resize request.
TEST_P(MountProofStages, FailWithTheirStageBeforeTheReport) {
  for (bool with_probe : {false, true}) {
    // A new double for each command, so requests recorded or failures used up in the first pass
    // cannot affect the second.
    KernelDouble kernel;
    GetParam().arrange(kernel);
    Captured got = capture([&] {
      return with_probe ? run_probe(kernel, GetParam().mount, GetParam().dev)
                        : run_inspect(kernel, GetParam().mount, GetParam().dev);
    });
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, GetParam().err);
    EXPECT_TRUE(kernel.resize_requests.empty());
  }
}

const char* MOUNT = KernelDouble::MOUNT;
const char* DEVICE = KernelDouble::DEVICE;
auto nothing = [](KernelDouble&) {};

// Each row holds a single fault, so it shows which stage reports the fault but not the order of
// the checks. Failed calls keep their own errno in the line, while values that are read but do not
// fit give EINVAL. An image cut to 4096 bytes gives EIO, because a short read sets no errno of its
// own.
INSTANTIATE_TEST_SUITE_P(
    Table, MountProofStages,
    testing::Values(
        StageCase{"MountMissing", nothing, "/nonexistent", DEVICE,
                  failure_line("open-mount", ENOENT, "No such file or directory")},
        StageCase{"MountNotADirectory", nothing, KernelDouble::FILE_ON_MOUNT, DEVICE,
                  failure_line("open-mount", ENOTDIR, "Not a directory")},
        StageCase{"DeviceMissing", nothing, MOUNT, "/nonexistent",
                  failure_line("open-decrypted-device", ENOENT, "No such file or directory")},
        StageCase{"DeviceRefusesDirectIo",
                  [](KernelDouble& k) { k.open_failures[DEVICE] = EINVAL; }, MOUNT, DEVICE,
                  failure_line("open-decrypted-device", EINVAL, "Invalid argument")},
        StageCase{"MountStatFails",
                  [](KernelDouble& k) { k.fail(Op::FileStatus, Role::Mount, EIO); }, MOUNT, DEVICE,
                  failure_line("stat", EIO, "Input/output error")},
        StageCase{"DeviceStatFails",
                  [](KernelDouble& k) { k.fail(Op::FileStatus, Role::Device, EACCES); }, MOUNT,
                  DEVICE, failure_line("stat", EACCES, "Permission denied")},
        StageCase{"StatfsFails",
                  [](KernelDouble& k) { k.fail(Op::FilesystemType, Role::Mount, ENOSYS); }, MOUNT,
                  DEVICE, failure_line("stat", ENOSYS, "Function not implemented")},
        StageCase{"StatvfsFails",
                  [](KernelDouble& k) { k.fail(Op::SpaceStatus, Role::Mount, EOVERFLOW); }, MOUNT,
                  DEVICE, failure_line("stat", EOVERFLOW, "Value too large for defined data type")},
        StageCase{"DeviceIsARegularFile", nothing, MOUNT, KernelDouble::FILE_ON_MOUNT,
                  failure_line("mount-device-identity", EINVAL, "Invalid argument")},
        StageCase{"DeviceIsAnotherBlockDevice", nothing, MOUNT, KernelDouble::OTHER_DEVICE,
                  failure_line("mount-device-identity", EINVAL, "Invalid argument")},
        StageCase{"NotF2fs", [](KernelDouble& k) { k.filesystem_magic = 0xEF53; }, MOUNT, DEVICE,
                  failure_line("mount-device-identity", EINVAL, "Invalid argument")},
        StageCase{"ReadOnlyMount", [](KernelDouble& k) { k.space.flags = 1 | 0x400; }, MOUNT,
                  DEVICE, failure_line("mount-device-identity", EINVAL, "Invalid argument")},
        StageCase{"DeviceSizeFails",
                  [](KernelDouble& k) { k.fail(Op::DeviceSize, Role::Device, ENOTTY); }, MOUNT,
                  DEVICE,
                  failure_line("read-superblocks", ENOTTY, "Inappropriate ioctl for device")},
        StageCase{"SuperblockReadFails",
                  [](KernelDouble& k) { k.fail(Op::ReadAt, Role::Device, EIO); }, MOUNT, DEVICE,
                  failure_line("read-superblocks", EIO, "Input/output error")},
        StageCase{"SuperblocksInvalid",
                  [](KernelDouble& k) {
                    // Both steps are needed: log_blocksize 10 means blocks of 1024 bytes instead
                    // of 4096, and the image must be rewritten for the read to find it.
                    k.superblock.log_blocksize = 10;
                    k.write_device_image();
                  },
                  MOUNT, DEVICE, failure_line("read-superblocks", EINVAL, "Invalid argument")},
        StageCase{"DeviceShortRead", [](KernelDouble& k) { k.write_device_image(4096); }, MOUNT,
                  DEVICE, failure_line("read-superblocks", EIO, "Input/output error")},
        StageCase{"DeviceSmallerThanFilesystem",
                  [](KernelDouble& k) { k.device_bytes = 655360ull * 4096 - 1; }, MOUNT, DEVICE,
                  failure_line("geometry", EINVAL, "Invalid argument")},
        StageCase{"ZeroFragmentSize", [](KernelDouble& k) { k.space.fragment_size = 0; }, MOUNT,
                  DEVICE, failure_line("geometry", EINVAL, "Invalid argument")},
        StageCase{"MoreFreeThanTotal",
                  [](KernelDouble& k) {
                    // One more free fragment than there are in total: 10 - 11 would wrap to a huge
                    // number in unsigned arithmetic.
                    k.space = {0, 4096, 10, 11};
                  },
                  MOUNT, DEVICE, failure_line("geometry", EINVAL, "Invalid argument")},
        StageCase{"UsedBytesOverflow",
                  [](KernelDouble& k) {
                    // All 2^45 fragments of 2^20 bytes are in use, which makes 2^65 bytes, more
                    // than a uint64_t can hold.
                    k.space = {0, 1ull << 20, 1ull << 45, 0};
                  },
                  MOUNT, DEVICE, failure_line("geometry", EINVAL, "Invalid argument")}),
    [](const testing::TestParamInfo<StageCase>& info) { return info.param.name; });

// Where two checks would fail, the order decides the line: every status call
// comes before the identity comparisons, which come before the device's size
// and superblocks, which come before the geometry.
INSTANTIATE_TEST_SUITE_P(
    TwoFailures, MountProofStages,
    testing::Values(
        StageCase{"AnotherDeviceAndStatfsFails",
                  [](KernelDouble& k) { k.fail(Op::FilesystemType, Role::Mount, ENOSYS); }, MOUNT,
                  KernelDouble::OTHER_DEVICE,
                  failure_line("stat", ENOSYS, "Function not implemented")},
        StageCase{"RegularFileAndStatvfsFails",
                  [](KernelDouble& k) { k.fail(Op::SpaceStatus, Role::Mount, EOVERFLOW); }, MOUNT,
                  KernelDouble::FILE_ON_MOUNT,
                  failure_line("stat", EOVERFLOW, "Value too large for defined data type")},
        StageCase{"NotF2fsAndStatvfsFails",
                  [](KernelDouble& k) {
                    // The wrong magic alone would end in mount-device-identity; the stat line
                    // shows that the space status is fetched before the magic is judged.
                    k.filesystem_magic = 0xEF53;
                    k.fail(Op::SpaceStatus, Role::Mount, EOVERFLOW);
                  },
                  MOUNT, DEVICE,
                  failure_line("stat", EOVERFLOW, "Value too large for defined data type")},
        StageCase{"ReadOnlyAndDeviceSizeFails",
                  [](KernelDouble& k) {
                    // The read-only flag must end the command before a failing device size can put
                    // ENOTTY in the line.
                    k.space.flags = 1;
                    k.fail(Op::DeviceSize, Role::Device, ENOTTY);
                  },
                  MOUNT, DEVICE,
                  failure_line("mount-device-identity", EINVAL, EINVAL_TEXT.c_str())},
        StageCase{"SmallDeviceAndSuperblockReadFails",
                  [](KernelDouble& k) {
                    // One byte short would give geometry, but that check needs the superblock's
                    // block count, which the failed read never delivers.
                    k.device_bytes = 655360ull * 4096 - 1;
                    k.fail(Op::ReadAt, Role::Device, EIO);
                  },
                  MOUNT, DEVICE, failure_line("read-superblocks", EIO, "Input/output error")}),
    [](const testing::TestParamInfo<StageCase>& info) { return info.param.name; });

TEST(Probe, SameSizeRequestThenReadBack) {
  KernelDouble kernel;
  Captured got = probe(kernel);
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, expected_report(kernel) + "same_size_probe=OK\n");
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(kernel.resize_requests, std::vector<uint64_t>{655360});
  // The report was out before the request; the probe never flushes the filesystem.
  EXPECT_EQ(kernel.stdout_bytes_at_resize, std::vector<long>{long(expected_report(kernel).size())});
  EXPECT_EQ(std::count(kernel.events.begin(), kernel.events.end(), "syncfs"), 0);
}

struct ProbeCase {
  const char* name;
  std::function<void(KernelDouble&)> arrange;
  std::string err;
};

void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class ProbeStages : public testing::TestWithParam<ProbeCase> {};

// The report is printed before the probe's own steps, so stdout must hold it in full, without the
// same_size_probe line, whichever step fails.
TEST_P(ProbeStages, FailAfterTheFullReport) {
  KernelDouble kernel;
  GetParam().arrange(kernel);
  Captured got = probe(kernel);
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, expected_report(kernel));
  EXPECT_EQ(got.err, GetParam().err);
}

// The failures split over two stages. A refused request, disabled checkpoints or an unusable mount
// table end in same-size-probe with the errno of the cause. After the request, a failed read or a
// changed count ends in probe-readback with EIO, even where the read itself gave ENXIO. The 1
// passed to fail in that row delays the fault past the report's own superblock read, which would
// otherwise end in read-superblocks.
INSTANTIATE_TEST_SUITE_P(
    Table, ProbeStages,
    testing::Values(ProbeCase{"KernelRefuses", [](KernelDouble& k) { k.resize_errno = EPERM; },
                              failure_line("same-size-probe", EPERM, "Operation not permitted")},
                    ProbeCase{"CheckpointDisabled",
                              [](KernelDouble& k) { k.resize_errno = EINVAL; },
                              failure_line("same-size-probe", EINVAL, "Invalid argument")},
                    ProbeCase{"CheckpointsDisabledByTheMount",
                              [](KernelDouble& k) { k.disable_checkpoints(); },
                              failure_line("same-size-probe", EINVAL, "Invalid argument")},
                    ProbeCase{"MountTableUnreadable",
                              [](KernelDouble& k) { k.open_failures[MOUNT_TABLE_PATH] = EACCES; },
                              failure_line("same-size-probe", EACCES, "Permission denied")},
                    ProbeCase{"MountNotInTheTable", [](KernelDouble& k) { k.mount_table = ""; },
                              failure_line("same-size-probe", ENOENT, "No such file or directory")},
                    ProbeCase{"ReadBackFails",
                              [](KernelDouble& k) { k.fail(Op::ReadAt, Role::Device, ENXIO, 1); },
                              failure_line("probe-readback", EIO, "Input/output error")},
                    ProbeCase{"CountChanged",
                              [](KernelDouble& k) {
                                // The request itself succeeds, but the filesystem comes back one
                                // 512-block segment smaller (654848 blocks), so only the read-back
                                // can notice.
                                k.resize_effect = KernelDouble::ResizeEffect::SetTo;
                                k.resize_sets_blocks = 655360 - 512;
                              },
                              failure_line("probe-readback", EIO, "Input/output error")}),
    [](const testing::TestParamInfo<ProbeCase>& info) { return info.param.name; });

// A filesystem that ends in a part section: the kernel refuses a same-size
// request, so the probe asks for the whole sections, which changes nothing.
TEST(Probe, PartSectionAsksForTheWholeSections) {
  KernelDouble kernel;
  // Sections of 2 * 512 = 1024 blocks: 640 whole ones take 655360 blocks and the last 700 fill
  // only part of another, 656060 in all.
  kernel.superblock.segs_per_sec = 2;
  kernel.make_filesystem(1024 * 640 + 700);
  Captured got = probe(kernel);
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, expected_report(kernel) + "same_size_probe=OK\n");
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(kernel.resize_requests, std::vector<uint64_t>{1024 * 640});
  EXPECT_EQ(block_count_in_copy(kernel.device_image(), FIRST_SUPERBLOCK), 1024 * 640 + 700);
}

// Under checkpoint=disable every real shrink is refused: the probe says so
// without asking, whether or not the kernel would answer its request.
TEST(Probe, CheckpointsDisabledIsRefusedWithoutARequest) {
  // 655360 blocks end on a section boundary, but 655616 do not, as 256 is half a segment; the
  // refusal must cover both kinds of size.
  for (uint64_t part : {0, 256}) {
    KernelDouble kernel;
    kernel.make_filesystem(655360 + part);
    kernel.disable_checkpoints();
    Captured got = probe(kernel);
    EXPECT_EQ(got.status, 1) << part;
    EXPECT_EQ(got.out, expected_report(kernel)) << part;
    EXPECT_EQ(got.err, failure_line("same-size-probe", EINVAL, "Invalid argument")) << part;
    EXPECT_TRUE(kernel.resize_requests.empty()) << part;
  }
}

// A geometry or identity change behind the same block count must be caught too.
TEST(Probe, ReadBackComparesSectionAndUuid) {
  // Pass 0 changes the section size and pass 1 the uuid, so each comparison has to catch its
  // change unaided.
  for (int field = 0; field < 2; ++field) {
    KernelDouble kernel;
    SuperblockFields changed = kernel.superblock;
    if (field == 0)
      changed.segs_per_sec = 2;
    else
      changed.uuid[15] ^= 1;
    // The double makes no change of its own, so the write in on_resize is the only one the
    // read-back can find.
    kernel.resize_effect = KernelDouble::ResizeEffect::Nothing;
    // Runs at the resize request, between the first read and the read-back, so the report shows
    // the old values and the read-back finds the new ones.
    kernel.on_resize = [&] { write_file(kernel.device_image(), superblock_area(changed)); };
    Captured got = probe(kernel);
    EXPECT_EQ(got.status, 1) << field;
    EXPECT_EQ(got.out, expected_report(kernel)) << field;
    EXPECT_EQ(got.err, failure_line("probe-readback", EIO, "Input/output error")) << field;
  }
}
}  // namespace
