/*
 * Runs parse_block_count over a table of strings and checks both its return value and what it
 * leaves in the output parameter. An accepted text must return 0 and store its number; a refused
 * one must return -1 and store nothing.
 */
#include "base/parse_block_count.h"

#include <gtest/gtest.h>

namespace {
// No accepted row has this value, so a refused text that still writes to out is noticed.
constexpr uint64_t UNTOUCHED = 777;

struct ParseCase {
  const char* text;
  bool accepted;
  // Compared only when accepted is true; refused rows just carry 0.
  uint64_t value;
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class ParseBlockCount : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseBlockCount, AcceptsOnlyPlainDecimalInRange) {
  const ParseCase& c = GetParam();
  uint64_t out = UNTOUCHED;
  EXPECT_EQ(parse_block_count(c.text, &out), c.accepted ? 0 : -1) << '"' << c.text << '"';
  EXPECT_EQ(out, c.accepted ? c.value : UNTOUCHED) << '"' << c.text << '"';
}

// The largest accepted count is 2^52 - 1, and the next row is one more. 18446744073709551616 is
// 2^64, which would wrap to 0 in a uint64_t.
INSTANTIATE_TEST_SUITE_P(Table, ParseBlockCount,
                         testing::Values(ParseCase{"1", true, 1}, ParseCase{"655360", true, 655360},
                                         ParseCase{"4503599627370495", true, 4503599627370495ull},
                                         ParseCase{"4503599627370496", false, 0},
                                         ParseCase{"18446744073709551615", false, 0},
                                         ParseCase{"18446744073709551616", false, 0},
                                         ParseCase{"99999999999999999999999", false, 0},
                                         ParseCase{"0", false, 0}, ParseCase{"007", false, 0},
                                         ParseCase{"00", false, 0}, ParseCase{"", false, 0},
                                         ParseCase{"+5", false, 0}, ParseCase{"-5", false, 0},
                                         ParseCase{" 5", false, 0}, ParseCase{"5 ", false, 0},
                                         ParseCase{"5\n", false, 0}, ParseCase{"0x10", false, 0},
                                         ParseCase{"12a", false, 0}, ParseCase{"1e3", false, 0},
                                         ParseCase{"1.0", false, 0}));
}  // namespace
