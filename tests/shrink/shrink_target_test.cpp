/*
 * Pins down which targets check_shrink_target accepts and what resize_request then asks for. Each
 * table row gives the device's block count, the section size, the count the caller expects, the
 * target and the bytes in use. Acceptance means 0 with errno left alone, refusal -1 with EINVAL.
 * Several rows come in pairs, one on each side of a limit.
 */
#include "shrink/shrink_target.h"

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
  // The errno check needs a known start: an accepted target must leave it at 0.
  errno = 0;
  int result =
      check_shrink_target(c.block_count, c.section_blocks, c.expected, c.target, c.used_bytes);
  EXPECT_EQ(result, c.accepted ? 0 : -1);
  EXPECT_EQ(errno, c.accepted ? 0 : EINVAL);
}

// The used bytes plus 1 GiB must stay below the target's size: of 1610612736 bytes, 536870911 used
// pass and 536870912 do not. At 0xFFFFFFFFC0000000 used, that sum would wrap to 0. A target of
// 2^52 blocks is 2^64 bytes, too many for 64 bits. Only whole sections may go: 655616 to 393472
// drops 512 of them, while 655616 to 393216 would drop half a section more. At least one whole
// section must remain beside the part.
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
        TargetCase{"NoRoomForHeadroom", EXPECTED, SECTION, EXPECTED, 512, 0, false},
        // A filesystem that ends in a part section keeps it: the target lies
        // whole sections below the current size.
        TargetCase{"PartSectionKept", EXPECTED + 256, SECTION, EXPECTED + 256, TARGET + 256, 0,
                   true},
        TargetCase{"PartSectionDropped", EXPECTED + 256, SECTION, EXPECTED + 256, TARGET, 0, false},
        TargetCase{"PartOfALargerSectionKept", 2048 * 300 + 700, 2048, 2048 * 300 + 700,
                   2048 * 200 + 700, 0, true},
        TargetCase{"PartOfALargerSectionMisplaced", 2048 * 300 + 700, 2048, 2048 * 300 + 700,
                   2048 * 200 + 700 + 512, 0, false},
        TargetCase{"OnlyThePartSectionLeft", (1ull << 21) + 500000, 1ull << 20,
                   (1ull << 21) + 500000, 500000, 0, false},
        TargetCase{"OneSectionAboveThePart", (1ull << 21) + 500000, 1ull << 20,
                   (1ull << 21) + 500000, (1ull << 20) + 500000, 0, true}),
    [](const testing::TestParamInfo<TargetCase>& info) { return info.param.name; });

TEST(ResizeRequest, AsksForWholeSectionsAndKeepsThePart) {
  struct Case {
    uint64_t expected, target, section, request;
  };
  // The part section is left out of the request: 393472 less 256 gives 393216, and 2048 * 200 +
  // 700 gives 409600. Without a part, the target is asked for as it is.
  for (Case c : {Case{EXPECTED, TARGET, SECTION, TARGET}, Case{EXPECTED, TARGET, 2048, TARGET},
                 Case{EXPECTED + 256, TARGET + 256, SECTION, TARGET},
                 Case{2048 * 300 + 700, 2048 * 200 + 700, 2048, 2048 * 200}})
    EXPECT_EQ(resize_request(c.expected, c.target, c.section), c.request) << c.expected;
}
}  // namespace
