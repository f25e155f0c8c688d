/*
 * Calls dispatch with made-up command lines and checks the exit status, the output streams and the
 * calls the simulated kernel recorded. A wrong count or an unknown command must fail without a
 * kernel call: with status 2 and the usage, or for start with status 1 and a failure line. For
 * right counts, a result that comes from the command itself shows that it was reached.
 */
#include "cli/dispatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/capture.h"
#include "support/kernel_double.h"

namespace {
const std::string USAGE_TAIL =
    " inspect|probe MOUNT BLOCKDEV; shrink MOUNT BLOCKDEV EXPECTED_BLOCKS TARGET_BLOCKS\n";
const std::string WORKER_ARGUMENTS =
    "FAILED stage=worker-arguments errno=22 message=Invalid argument\n";

// Takes words by value because argv points into its strings, which must stay writable and alive
// during the call. The closing null is left out of the count, as in main.
Captured run(KernelDouble& kernel, std::vector<std::string> words) {
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  return capture([&] { return dispatch(kernel, static_cast<int>(words.size()), argv.data()); });
}

struct UsageCase {
  std::vector<std::string> words;
};

void PrintTo(const UsageCase& c, std::ostream* os) {
  for (const std::string& w : c.words) *os << '[' << w << ']';
}

class UsageRows : public testing::TestWithParam<UsageCase> {};

TEST_P(UsageRows, PrintUsageWithStatus2AndTouchNothing) {
  KernelDouble kernel;
  Captured got = run(kernel, GetParam().words);
  EXPECT_EQ(got.status, 2);
  EXPECT_EQ(got.out, "");
  // The usage repeats the first word as given, so the row with /sbin/tool expects the directory
  // too.
  EXPECT_EQ(got.err, "usage: " + GetParam().words[0] + USAGE_TAIL);
  EXPECT_TRUE(kernel.events.empty());
}

// Names must match in full and in case: Inspect, inspectx and lock-statuS are refused although
// their counts would be right.
INSTANTIATE_TEST_SUITE_P(
    Table, UsageRows,
    testing::Values(
        UsageCase{{"/sbin/tool"}}, UsageCase{{"tool", "inspect"}},
        UsageCase{{"tool", "lock-status", "x"}}, UsageCase{{"tool", "lock-status", "x", "y"}},
        UsageCase{{"tool", "inspect", "/mnt/data"}}, UsageCase{{"tool", "inspect", "a", "b", "c"}},
        UsageCase{{"tool", "probe", "a"}}, UsageCase{{"tool", "probe", "a", "b", "c"}},
        UsageCase{{"tool", "shrink", "a", "b", "c"}}, UsageCase{{"tool", "shrink", "a", "b"}},
        UsageCase{{"tool", "shrink", "a", "b", "c", "d", "e"}},
        UsageCase{{"tool", "Inspect", "a", "b"}}, UsageCase{{"tool", "inspectx", "a", "b"}},
        UsageCase{{"tool", "x"}}, UsageCase{{"tool", "x", "y"}}, UsageCase{{"tool", "", "a", "b"}},
        UsageCase{{"tool", "lock-statuS"}}, UsageCase{{"tool", "table-images", "a", "b", "c"}},
        UsageCase{{"tool", "table-images", "a", "b", "c", "d", "e"}}));

// With no first word to repeat, the usage needs a fixed name; argv[0] is the null pointer here.
TEST(Dispatch, EmptyArgumentVectorUsesTheToolsOwnName) {
  KernelDouble kernel;
  char* argv[] = {nullptr};
  Captured got = capture([&] { return dispatch(kernel, 0, argv); });
  EXPECT_EQ(got.status, 2);
  EXPECT_EQ(got.err, "usage: qorin-f2fs-online" + USAGE_TAIL);
}

TEST(Dispatch, StartWithAnyCountButElevenIsAnArgumentFailure) {
  // Eleven is the program name, start and its nine operands; 10 and 12 are its neighbours, and 2
  // gives start no operand at all.
  for (size_t count : {2, 3, 4, 6, 10, 12}) {
    KernelDouble kernel;
    std::vector<std::string> words = {"tool", "start"};
    while (words.size() < count) words.push_back("x");
    Captured got = run(kernel, words);
    EXPECT_EQ(got.status, 1) << count;
    EXPECT_EQ(got.out, "") << count;
    EXPECT_EQ(got.err, WORKER_ARGUMENTS) << count;
    EXPECT_TRUE(kernel.events.empty()) << count;
  }
}

// Failing at worker-values instead of worker-arguments shows that the count was accepted and the
// operands themselves were judged.
TEST(Dispatch, StartWithElevenArgumentsReachesTheStart) {
  KernelDouble kernel;
  Captured got = run(kernel, {"tool", "start", "m", "d", "0", "1", "k", "1", "2", "u", "w"});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.err, "FAILED stage=worker-values errno=22 message=Invalid argument\n");
}

TEST(Dispatch, TableImagesWithFourOperandsReachesTheCommand) {
  KernelDouble kernel;
  Captured got = run(kernel, {"tool", "table-images", "d", "b", "0", KernelDouble::WORK_DIR});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.err, "FAILED stage=table-values errno=22 message=Invalid argument\n");
}

TEST(Dispatch, ShrinkWithMalformedNumbersRunsTheReportFirst) {
  KernelDouble kernel;
  Captured got =
      run(kernel, {"tool", "shrink", KernelDouble::MOUNT, KernelDouble::DEVICE, "x", "y"});
  EXPECT_EQ(got.status, 1);
  EXPECT_NE(got.out.find("blocks=655360\n"), std::string::npos);
  EXPECT_EQ(got.err, "FAILED stage=target errno=22 message=Invalid argument\n");
}

TEST(Dispatch, EachCommandIsReachedWithItsOwnCount) {
  // The double is shared, so each command also has to work after the ones before it.
  KernelDouble kernel;
  EXPECT_EQ(run(kernel, {"tool", "inspect", KernelDouble::MOUNT, KernelDouble::DEVICE}).status, 0);
  Captured probe = run(kernel, {"tool", "probe", KernelDouble::MOUNT, KernelDouble::DEVICE});
  EXPECT_EQ(probe.status, 0);
  EXPECT_NE(probe.out.find("same_size_probe=OK\n"), std::string::npos);
  Captured lock = run(kernel, {"tool", "lock-status"});
  EXPECT_EQ(lock.status, 0);
  EXPECT_EQ(lock.out, "busy=0\n");
}
}  // namespace
