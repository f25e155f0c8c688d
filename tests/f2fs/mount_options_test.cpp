/*
 * Checks how checkpoint_disabled finds a filesystem in the mount table by its device number and
 * looks for checkpoint=disable among its options. Each case hands its table text to a
 * KernelDouble, asks about device 253:0, and compares the flag on success or errno on failure. Two
 * tests outside the table cover an open that fails and a device number with large parts.
 */
#include "f2fs/mount_options.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "support/kernel_double.h"

namespace {
// The double's filesystem: device 253:0.
const std::string OURS = "30 1 253:0 / /mnt/data rw,relatime shared:13 - f2fs /dev/mapper/data ";
// 253:1 has checkpoint=disable set, so a search that ignored the device number would answer true
// in the Normal case.
const std::string OTHER_LINES =
    "22 1 0:21 / /proc rw,nosuid shared:12 - proc proc rw\n"
    "31 1 253:1 / /mnt/other rw,relatime - f2fs /dev/mapper/other rw,checkpoint=disable\n";

struct TableCase {
  const char* name;
  std::string table;
  int result;
  bool disabled;  // when result is 0
  int error;      // when result is -1
};

void PrintTo(const TableCase& c, std::ostream* os) { *os << c.name; }

class MountTable : public testing::TestWithParam<TableCase> {};

TEST_P(MountTable, TellsWhetherCheckpointsAreDisabled) {
  const TableCase& c = GetParam();
  KernelDouble kernel;
  kernel.mount_table = c.table;
  // Starts as the opposite of what is expected, so a call that returns 0 without setting it fails
  // the test.
  bool disabled = !c.disabled;
  errno = 0;
  ASSERT_EQ(checkpoint_disabled(kernel, KernelDouble::MOUNT_DEVICE_NUMBER, &disabled), c.result);
  if (c.result == 0)
    EXPECT_EQ(disabled, c.disabled);
  else
    EXPECT_EQ(errno, c.error);
}

// With /mnt/ the mount point is 9005 characters long, and the option that decides the case stands
// after it.
const std::string LONG_POINT = "/mnt/" + std::string(9000, 'p');

// The option counts with a share after a colon, as in checkpoint=disable:10%, but
// checkpoint=disabled is another word. One line of the device with the option is enough, even
// after a line with plain rw. The device number has to match as written, so 253:00 is not 253:0.
INSTANTIATE_TEST_SUITE_P(
    Tables, MountTable,
    testing::Values(
        TableCase{"Normal", OTHER_LINES + OURS + "rw,lazytime,background_gc=on\n", 0, false, 0},
        TableCase{"Disabled", OTHER_LINES + OURS + "rw,lazytime,checkpoint=disable\n", 0, true, 0},
        TableCase{"DisabledWithItsShare", OURS + "rw,checkpoint=disable:10%,discard\n", 0, true, 0},
        TableCase{"DisabledFirst", OURS + "checkpoint=disable:0%\n", 0, true, 0},
        TableCase{"Enabled", OURS + "rw,checkpoint=enable\n", 0, false, 0},
        TableCase{"ALikeNamedOption", OURS + "rw,checkpoint=disabled,checkpoint_merge\n", 0, false,
                  0},
        TableCase{"InTheMountsOwnOptions",
                  "30 1 253:0 / /mnt/data rw,checkpoint=disable - f2fs /dev/dm-0 rw\n", 0, true, 0},
        TableCase{"NoFinalNewline", OURS + "rw,checkpoint=disable", 0, true, 0},
        TableCase{"ABindMountOfItToo",
                  OURS + "rw\n" + "40 30 253:0 /sub /mnt/bind rw - f2fs " +
                      "/dev/mapper/data rw,checkpoint=disable\n",
                  0, true, 0},
        TableCase{"ALineLongerThanAChunk",
                  "30 1 253:0 / " + LONG_POINT + " rw - f2fs /dev/dm-0 rw,checkpoint=disable\n" +
                      OTHER_LINES,
                  0, true, 0},
        TableCase{"TagsBeforeTheSeparator",
                  "30 1 253:0 / /mnt/data rw shared:1 master:2 - f2fs /dev/dm-0 "
                  "rw,checkpoint=disable\n",
                  0, true, 0},
        TableCase{"OnlyOtherDevices", OTHER_LINES, -1, false, ENOENT},
        TableCase{"TheDeviceUnderAnotherType", "30 1 253:0 / /mnt/data rw - ext4 /dev/dm-0 rw\n",
                  -1, false, ENOENT},
        TableCase{"ALikeDeviceNumber", "30 1 253:00 / /mnt/data rw - f2fs /dev/dm-0 rw\n", -1,
                  false, ENOENT},
        TableCase{"Empty", "", -1, false, ENOENT}),
    [](const testing::TestParamInfo<TableCase>& info) { return info.param.name; });

TEST(MountTableRead, FailsWithTheOpensErrno) {
  KernelDouble kernel;
  kernel.open_failures[MOUNT_TABLE_PATH] = EACCES;
  bool disabled;
  errno = 0;
  EXPECT_EQ(checkpoint_disabled(kernel, KernelDouble::MOUNT_DEVICE_NUMBER, &disabled), -1);
  EXPECT_EQ(errno, EACCES);
}

TEST(MountTableRead, DeviceNumbersBeyondEightBitsArePrinted) {
  KernelDouble kernel;
  // Minor 300 is 0x12c: 0x2c stays in the low byte and 0x100 moves up to 0x100000, which with
  // major 259 makes 0x11032c. Keeping only eight bits of the minor would look for 259:44 and find
  // no line.
  kernel.mount_table = "30 1 259:300 / /data rw - f2fs /dev/sda9 rw,checkpoint=disable\n";
  // glibc's layout of a device number: minor's low byte, major, minor's rest.
  uint64_t device = (259ull << 8) | (300 & 0xff) | ((300ull & ~0xffull) << 12);
  bool disabled = false;
  ASSERT_EQ(checkpoint_disabled(kernel, device, &disabled), 0);
  EXPECT_TRUE(disabled);
}
}  // namespace
