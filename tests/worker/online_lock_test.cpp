/*
 * Checks that the lock is exclusive, that its descriptor stays open across exec, and that the
 * status command reports it without keeping it. Each test builds its own KernelDouble and works on
 * the file at its lock_file() path. flock belongs to an open file description, not to a process,
 * so a second open inside the test process conflicts just as another program's would; both the
 * holder and the probe depend on that.
 */
#include "worker/online_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/capture.h"
#include "support/foreground.h"
#include "support/kernel_double.h"
#include "worker/lock_status.h"

namespace {
// Takes the lock through an open file description of its own, as a running
// worker would hold it.
class OutsideHolder {
 public:
  explicit OutsideHolder(const std::string& path)
      : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    // A constructor has no result to return, so a failed open or a lock already taken shows as
    // locked() being false, which the tests assert first.
    locked_ = fd_ >= 0 && flock(fd_, LOCK_EX | LOCK_NB) == 0;
  }
  ~OutsideHolder() {
    if (fd_ >= 0) close(fd_);
  }
  bool locked() const { return locked_; }

 private:
  int fd_;
  bool locked_;
};

// Opens without O_CREAT, so a missing file counts as not free; closing the descriptor drops the
// lock the probe took.
bool lock_is_free(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  bool free = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
  if (fd >= 0) close(fd);
  return free;
}

TEST(LockStatus, CreatesTheLockFileAndReportsFree) {
  KernelDouble kernel;
  // Under umask 022 a file created with 0666 would end as 0644, so the 0600 expected below must
  // come from the code itself.
  umask(022);
  Captured got = capture([&] { return run_lock_status(kernel); });
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, "busy=0\n");
  EXPECT_EQ(got.err, "");
  struct stat st;
  ASSERT_EQ(lstat(kernel.lock_file().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(lock_is_free(kernel.lock_file()));  // released again on the way out
}

TEST(LockStatus, ReportsBusyWhileHeldAndLeavesTheHolderAlone) {
  KernelDouble kernel;
  OutsideHolder holder(kernel.lock_file());
  ASSERT_TRUE(holder.locked());
  Captured got = capture([&] { return run_lock_status(kernel); });
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, "busy=1\n");
  EXPECT_FALSE(lock_is_free(kernel.lock_file()));
}

TEST(LockStatus, RefusesASymbolicLinkAtTheLockPath) {
  KernelDouble kernel;
  write_file(kernel.scratch.file("elsewhere"), std::string("keep"));
  ASSERT_EQ(symlink(kernel.scratch.file("elsewhere").c_str(), kernel.lock_file().c_str()), 0);
  Captured got = capture([&] { return run_lock_status(kernel); });
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err,
            failure_line("worker-lock-status", ELOOP, "Too many levels of symbolic links"));
}

TEST(OnlineLock, IsExclusiveAndSurvivesExec) {
  KernelDouble kernel;
  int fd = acquire_online_lock(kernel);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(acquire_online_lock(kernel), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  Captured got = capture([&] { return run_lock_status(kernel); });
  EXPECT_EQ(got.out, "busy=1\n");
  close(fd);
  EXPECT_TRUE(lock_is_free(kernel.lock_file()));
}

TEST(OnlineLock, HeldLockFailsWithWouldBlock) {
  KernelDouble kernel;
  OutsideHolder holder(kernel.lock_file());
  ASSERT_TRUE(holder.locked());
  EXPECT_EQ(acquire_online_lock(kernel), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
}
}  // namespace
