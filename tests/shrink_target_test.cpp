/*
 * Checks which shrink targets check_shrink_target accepts. One parameterized test makes a call for
 * each table row: accepted rows must return 0 and leave errno at 0, refused ones return -1 with
 * EINVAL. Several rows sit on the two sides of a limit, so a comparison that is off by one fails.
 */
#include "volume/shrink_target.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {
constexpr uint64_t GIB = 1073741824;
constexpr uint64_t SECTION = 512;
constexpr uint64_t EXPECTED = 655360;  // 2.5 GiB
constexpr uint64_t TARGET = 393216;    // 1.5 GiB
constexpr uint64_t TARGET_BYTES = TARGET * 4096;

struct TargetCase {
  const char* name;
  uint64_t block_count, section_blocks, expected, target, used_bytes;
  bool accepted;
};

void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }

class ShrinkTarget : public testing::TestWithParam<TargetCase> {};

TEST_P(ShrinkTarget, Decides) {
  const TargetCase& c = GetParam();
  // Clears what an earlier call left, as accepted rows check that errno stays 0.
  errno = 0;
  int result =
      check_shrink_target(c.block_count, c.section_blocks, c.expected, c.target, c.used_bytes);
  EXPECT_EQ(result, c.accepted ? 0 : -1);
  EXPECT_EQ(errno, c.accepted ? 0 : EINVAL);
}

// 2^52 blocks of 4096 bytes make 2^64 bytes, which wraps to 0, so 2^52 - 1 is the largest target
// that fits; it is odd, hence that row's section of 1. Used bytes plus 1 GiB must stay strictly
// below the target: for 1.5 GiB, 536870911 passes and 536870912 fails. Used bytes of
// 0xFFFFFFFFC0000000 plus 1 GiB wrap to 0 and must still be refused.
INSTANTIATE_TEST_SUITE_P(
    Rules, ShrinkTarget,
    testing::Values(
        TargetCase{"Plain", EXPECTED, SECTION, EXPECTED, TARGET, 100 << 20, true},
        TargetCase{"CountBelowExpected", EXPECTED - 512, SECTION, EXPECTED, TARGET, 0, false},
        TargetCase{"CountAboveExpected", EXPECTED + 1, SECTION, EXPECTED, TARGET, 0, false},
        TargetCase{"TargetEqualsExpected", EXPECTED, SECTION, EXPECTED, EXPECTED, 0, false},
        TargetCase{"TargetAboveExpected", EXPECTED, SECTION, EXPECTED, EXPECTED + 512, 0, false},
        TargetCase{"TargetZero", EXPECTED, SECTION, EXPECTED, 0, 0, false},
        TargetCase{"OneSectionLess", EXPECTED, SECTION, EXPECTED, EXPECTED - SECTION, 0, true},
        TargetCase{"NotASectionMultiple", EXPECTED, SECTION, EXPECTED, TARGET + 1, 0, false},
        TargetCase{"NotALargerSectionMultiple", EXPECTED, 2048, EXPECTED, TARGET + 512, 0, false},
        TargetCase{"TargetBeyond52Bits", 1ull << 53, SECTION, 1ull << 53, 1ull << 52, 0, false},
        TargetCase{"TargetAt52BitLimitNotSectionAligned", 1ull << 53, 1, 1ull << 53,
                   (1ull << 52) - 1, 0, true},
        TargetCase{"UsedJustBelowOverflowGuard", EXPECTED, SECTION, EXPECTED, TARGET,
                   0xFFFFFFFFBFFFFFFFull, false},
        TargetCase{"UsedBeyondOverflowGuard", EXPECTED, SECTION, EXPECTED, TARGET,
                   0xFFFFFFFFC0000000ull, false},
        TargetCase{"HeadroomExactlyFills", EXPECTED, SECTION, EXPECTED, TARGET, TARGET_BYTES - GIB,
                   false},
        TargetCase{"HeadroomOneByteSpare", EXPECTED, SECTION, EXPECTED, TARGET,
                   TARGET_BYTES - GIB - 1, true},
        TargetCase{"NoRoomForHeadroom", EXPECTED, SECTION, EXPECTED, 512, 0, false}),
    [](const testing::TestParamInfo<TargetCase>& info) { return info.param.name; });
}  // namespace
