/*
 * Tests kernel_has_resize_fix on a kernel double. The table cases judge a kernel by its release
 * and version texts. The Statement tests start from a kernel that is unfixed by that measure and
 * let a file vouch for it by name; there the file's text, mode, owner and type decide. Their steps
 * work on one file in turn, so each depends on what the step before it left.
 */
#include "shrink/resize_fix.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/kernel_double.h"

namespace {
struct ReleaseCase {
  const char* release;
  const char* version;
  bool fixed;
};

class FixedReleases : public testing::TestWithParam<ReleaseCase> {};

// Debian's release names the ABI only; the upstream release is in the
// version text. Anything that does not parse is taken as unfixed.
TEST_P(FixedReleases, AreTheStableReleasesThatTookTheChange) {
  KernelDouble kernel;
  // Both texts are set before the question is asked, since either can decide it; snprintf keeps
  // each within its fixed-size field and terminates it.
  std::snprintf(kernel.release.release, sizeof kernel.release.release, "%s", GetParam().release);
  std::snprintf(kernel.release.version, sizeof kernel.release.version, "%s", GetParam().version);
  EXPECT_EQ(kernel_has_resize_fix(kernel), GetParam().fixed);
}

// Where the release says 6.1.0, the version text decides: 6.1.193 passes, 6.1.176 does not. In the
// 6.12 series 117 passes and 116 does not.
INSTANTIATE_TEST_SUITE_P(
    Kernels, FixedReleases,
    testing::Values(ReleaseCase{"6.1.0-58-arm64", "#1 SMP Debian 6.1.194-1 (2026-11-20)", true},
                    ReleaseCase{"6.1.0-58-arm64", "#1 SMP Debian 6.1.193-1 (2026-11-12)", true},
                    ReleaseCase{"6.1.0-50-arm64", "#1 SMP PREEMPT_DYNAMIC Debian 6.1.176-1", false},
                    ReleaseCase{"6.12.95+deb12-arm64", "#1 SMP Debian 6.12.95-1~bpo12+1", false},
                    ReleaseCase{"6.12.117+deb13-arm64", "#1 SMP Debian 6.12.117-1", true},
                    ReleaseCase{"6.12.116", "#1 SMP PREEMPT", false},
                    ReleaseCase{"6.12.117", "#1 SMP PREEMPT", true},
                    ReleaseCase{"6.1.200-android14-11", "#1 SMP PREEMPT", true},
                    ReleaseCase{"5.10.0-32-arm64", "#1 SMP Debian 5.10.223-1", false},
                    ReleaseCase{"5.10.262", "#1 SMP", false},
                    ReleaseCase{"6.6.60", "#1 SMP", false},  // a series not in the table
                    ReleaseCase{"6.1", "#1 SMP", false}, ReleaseCase{"", "", false}));

class Statement : public testing::Test {
 protected:
  // On an unfixed kernel, a true answer can come only from the statement file.
  void SetUp() override { kernel.use_unfixed_kernel(); }
  void state(const std::string& text, mode_t mode = 0644) {
    write_file(kernel.fix_statement_file(), text);
    // chmod sets the mode exactly, whatever the umask made of it at creation.
    ASSERT_EQ(chmod(kernel.fix_statement_file().c_str(), mode), 0);
  }
  KernelDouble kernel;
};

TEST_F(Statement, VouchesForTheReleasesItNames) {
  EXPECT_FALSE(kernel_has_resize_fix(kernel));  // no statement
  state("5.10.0-32-arm64\n6.1.0-50-arm64\n");
  EXPECT_TRUE(kernel_has_resize_fix(kernel));
  state("6.1.0-50-arm64");  // without a newline
  EXPECT_TRUE(kernel_has_resize_fix(kernel));
  // A line must equal the whole release: a trailing space, a missing suffix and an extra letter
  // each fail.
  state("6.1.0-50-arm64 \n6.1.0-50\n6.1.0-50-arm64x\n");
  EXPECT_FALSE(kernel_has_resize_fix(kernel));
  state("");
  EXPECT_FALSE(kernel_has_resize_fix(kernel));
}

TEST_F(Statement, CountsOnlyWhenNoOneButRootCanWriteIt) {
  state("6.1.0-50-arm64\n", 0664);
  EXPECT_FALSE(kernel_has_resize_fix(kernel));
  state("6.1.0-50-arm64\n", 0646);
  EXPECT_FALSE(kernel_has_resize_fix(kernel));
  state("6.1.0-50-arm64\n", 0600);
  // Mode 0600 lets only the owner write, so the refusal is due to the owner, uid 1. Giving a file
  // to another user needs root's rights.
  ASSERT_EQ(chown(kernel.fix_statement_file().c_str(), 1, 0), 0);
  EXPECT_FALSE(kernel_has_resize_fix(kernel));
  ASSERT_EQ(chown(kernel.fix_statement_file().c_str(), 0, 0), 0);
  EXPECT_TRUE(kernel_has_resize_fix(kernel));
  // A link in its place is not followed.
  std::string real = kernel.scratch.file("elsewhere");
  write_file(real, std::string("6.1.0-50-arm64\n"));
  // symlink fails if the name exists, so the file has to go first.
  ASSERT_EQ(unlink(kernel.fix_statement_file().c_str()), 0);
  ASSERT_EQ(symlink(real.c_str(), kernel.fix_statement_file().c_str()), 0);
  EXPECT_FALSE(kernel_has_resize_fix(kernel));
}
}  // namespace
