/*
 * Tests run_worker, launch_worker and write_status against a kernel double whose device and disk
 * are image files. A WorkerWorld supplies the double and a plan; a test then injects failures or
 * edits state, runs the worker under capture, and compares its exit status, status file, recorded
 * events and the bytes left in the images. The parameterised table walks the shrink and commit
 * phases with a failure at one step after another, while the single tests cover page sharing,
 * descriptor order, redirection, status file replacement and a failed fork. Plans are built before
 * faults are injected, so that the faults meet the worker.
 */
#include "worker/worker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "support/capture.h"
#include "support/foreground.h"
#include "support/worker_world.h"
#include "worker/status_file.h"
#include "worker/worker_files.h"

namespace {
using Role = KernelDouble::Role;
using Op = KernelDouble::Op;
using Effect = KernelDouble::ResizeEffect;

// The expected pid is the test process's own, so these comparisons hold only while the code under
// test runs in this process rather than in a forked child.
std::string status(const char* phase, int error_number) {
  return WorkerWorld::status_text(phase, error_number, getpid());
}

// Which version of the partition table a region of the disk holds after the run. Head and tail are
// tracked separately because a failure between the two writes leaves them different.
enum class Table { Old, New };

// One row of the phase table: what to disturb, and the state that must be left behind. Head New
// with tail Old appears in no row, because the tail is written first.
struct PhaseCase {
  const char* name;
  bool needs_shrink;
  // Applied after the plan is made, just before the worker runs.
  std::function<void(KernelDouble&)> arrange;
  // 0 only for the rows whose history ends in "complete"; the other rows expect 1.
  int exit_status;
  // Each status written, in order, as phase and errno. It must not be empty, since its last entry
  // is also what the status file has to hold at the end, and a row that needs a shrink must have
  // at least two entries because the test looks at the second.
  std::vector<std::pair<const char*, int>> history;
  // Read from the first superblock copy in the device image, so it shows what the device really
  // holds even where the request returned an error.
  uint64_t blocks_after;
  Table head_after;
  Table tail_after;
  // False where the worker itself declines after the flush, so that no resize request may be
  // recorded although the second phase is not "failed".
  bool asks_the_kernel = true;  // when flushed for a shrink
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// PhaseCase. Without it a failing row would be printed as raw bytes instead of by its name.
void PrintTo(const PhaseCase& c, std::ostream* os) { *os << c.name; }

auto none = [](KernelDouble&) {};
constexpr uint64_t E = WorkerWorld::EXPECTED;
// Counted in blocks. The event "resize 393216" in a later test is this value as the worker
// requests it, so T + 512 below is 393728 and T - 512 is 392704.
constexpr uint64_t T = WorkerWorld::TARGET;

class WorkerPhases : public testing::TestWithParam<PhaseCase> {};

TEST_P(WorkerPhases, EndInTheirPhaseWithTheDiskAsExpected) {
  const PhaseCase& c = GetParam();
  WorkerWorld world;
  // Rows that resume after an earlier shrink need a device that is already at the target size, and
  // it has to be so before the plan is made.
  if (!c.needs_shrink) {
    world.kernel.superblock.block_count = WorkerWorld::TARGET;
    world.kernel.write_device_image();
  }
  WorkerPlan plan = world.plan(c.needs_shrink);
  // Comes after plan() so that planning sees an undisturbed world and the injected faults and
  // moved logs are first met by the worker, as if things had changed since the start.
  c.arrange(world.kernel);

  Captured got = capture([&] { return run_worker(world.kernel, plan); });

  EXPECT_EQ(got.status, c.exit_status);
  EXPECT_EQ(got.out + got.err, "");  // the worker reports through its status file only
  std::vector<std::string> expected;
  // Builds the full text of each status, so phase, errno and pid are all compared, and a missing,
  // extra or reordered status fails the row.
  for (auto [phase, error_number] : c.history) expected.push_back(status(phase, error_number));
  EXPECT_EQ(world.kernel.status_history(), expected);
  EXPECT_EQ(read_text(world.kernel.work_dir() + "/" + STATUS_FILE), expected.back());
  // The temporary name must be gone even after a failed run; a leftover would mean a status was
  // prepared but never moved into place.
  EXPECT_FALSE(file_exists(world.kernel.work_dir() + "/" + STATUS_FILE_NEW));
  EXPECT_EQ(block_count_in_copy(world.kernel.device_image(), FIRST_SUPERBLOCK), c.blocks_after);
  EXPECT_EQ(world.disk_head(), c.head_after == Table::New ? world.new_first : world.old_first);
  EXPECT_EQ(world.disk_tail(), c.tail_after == Table::New ? world.new_last : world.old_last);
  // A request is expected unless the worker stopped earlier. PreSyncFails has "failed" as its
  // second phase, so the list must be empty; RequestRefusedNothingChanged has "unchanged" and must
  // show exactly one request for T. The std::string is needed because comparing two const char*
  // would compare addresses.
  bool flushed_for_shrink =
      c.needs_shrink && std::string(c.history[1].first) != "failed" && c.asks_the_kernel;
  EXPECT_EQ(world.kernel.resize_requests,
            flushed_for_shrink ? std::vector<uint64_t>{T} : std::vector<uint64_t>{});
}

// The optional last argument of fail() is the number of matching calls let through first. With 1
// on WriteMediumAt the tail write succeeds and the head write fails, giving head Old and tail New;
// with 1 on SyncFilesystem the flush before the shrink passes and the one in the commit fails.
// Rows without a shrink begin at "committing", so there the first sync is already the commit's. A
// commit sync failing with EROFS is still expected to be reported as EIO.
INSTANTIATE_TEST_SUITE_P(
    Table, WorkerPhases,
    testing::Values(
        PhaseCase{"ShrinksAndCommits",
                  true,
                  none,
                  0,
                  {{"shrinking", 0}, {"committing", 0}, {"complete", 0}},
                  T,
                  Table::New,
                  Table::New},
        PhaseCase{"OnlyCommitsWhenAlreadyShrunk",
                  false,
                  none,
                  0,
                  {{"committing", 0}, {"complete", 0}},
                  T,
                  Table::New,
                  Table::New},
        // The start found the shrink harmless; a writer has since put the
        // logs past the new end, which a kernel without the fix would leave
        // in the SIT journal there.
        PhaseCase{"KernelWithoutTheFixAndLogsMovedPastTheEnd",
                  true,
                  [](KernelDouble& k) {
                    // Segment 1000 lies beyond the new end, 756. The worker has to notice this by
                    // itself after the flush and stop with EOPNOTSUPP, before any request, which
                    // leaves size and table as they were.
                    k.use_unfixed_kernel();
                    k.checkpoint.data_segnos[1] = 1000;
                    k.checkpoint.sit_journal[4] = 1000;
                    k.write_checkpoint_image();
                  },
                  1,
                  {{"shrinking", 0}, {"unchanged", EOPNOTSUPP}},
                  E,
                  Table::Old,
                  Table::Old,
                  false},
        // The same under checkpoint=disable: the kernel's own refusal.
        PhaseCase{"KernelWithoutTheFixOnAMountWithoutCheckpoints",
                  true,
                  [](KernelDouble& k) {
                    // The logs are as far out as in the previous row, but here the request is made
                    // and the errno is the kernel's EINVAL, not the worker's own EOPNOTSUPP. That
                    // is why asks_the_kernel keeps its default.
                    k.use_unfixed_kernel();
                    k.disable_checkpoints();
                    k.checkpoint.data_segnos[1] = 1000;
                    k.checkpoint.sit_journal[4] = 1000;
                    k.write_checkpoint_image();
                  },
                  1,
                  {{"shrinking", 0}, {"unchanged", EINVAL}},
                  E,
                  Table::Old,
                  Table::Old},
        PhaseCase{"KernelWithoutTheFixShrinksWhatLeavesNothingBehind",
                  true,
                  [](KernelDouble& k) { k.use_unfixed_kernel(); },
                  0,
                  {{"shrinking", 0}, {"committing", 0}, {"complete", 0}},
                  T,
                  Table::New,
                  Table::New},
        PhaseCase{"KernelWithoutTheFixAndUnreadableMetadata",
                  true,
                  [](KernelDouble& k) {
                    // On this kernel the metadata is read before the request, so the read error
                    // ends in "failed" with nothing changed. In ReadBackFails the same operation
                    // fails on the default kernel, but only after the shrink, and so ends in
                    // "recovery".
                    k.use_unfixed_kernel();
                    k.fail(Op::ReadAt, Role::Device, EIO);
                  },
                  1,
                  {{"shrinking", 0}, {"failed", EIO}},
                  E,
                  Table::Old,
                  Table::Old},
        PhaseCase{"PreSyncFails",
                  true,
                  [](KernelDouble& k) { k.fail(Op::SyncFilesystem, Role::Mount, EROFS); },
                  1,
                  {{"shrinking", 0}, {"failed", EROFS}},
                  E,
                  Table::Old,
                  Table::Old},
        PhaseCase{"RequestRefusedNothingChanged",
                  true,
                  [](KernelDouble& k) { k.resize_errno = EINVAL; },
                  1,
                  {{"shrinking", 0}, {"unchanged", EINVAL}},
                  E,
                  Table::Old,
                  Table::Old},
        PhaseCase{"RequestFailedButReachedTheTarget",
                  true,
                  [](KernelDouble& k) {
                    // The size read back decides, not the errno: the request reports EINTR, yet
                    // the device stands at T, so the worker goes on to commit and exits 0.
                    k.resize_errno = EINTR;
                    k.resize_effect = Effect::SetTo;
                    k.resize_sets_blocks = T;
                  },
                  0,
                  {{"shrinking", 0}, {"committing", 0}, {"complete", 0}},
                  T,
                  Table::New,
                  Table::New},
        PhaseCase{"RequestFailedAndChangedToAnotherSize",
                  true,
                  [](KernelDouble& k) {
                    // 393728 blocks is neither the old size nor the target, so the worker cannot
                    // call it unchanged or go on. The status carries EIO, not the ENOSPC of the
                    // request.
                    k.resize_errno = ENOSPC;
                    k.resize_effect = Effect::SetTo;
                    k.resize_sets_blocks = T + 512;
                  },
                  1,
                  {{"shrinking", 0}, {"recovery", EIO}},
                  T + 512,
                  Table::Old,
                  Table::Old},
        PhaseCase{"RequestSucceededButNothingChanged",
                  true,
                  [](KernelDouble& k) { k.resize_effect = Effect::Nothing; },
                  1,
                  {{"shrinking", 0}, {"recovery", EIO}},
                  E,
                  Table::Old,
                  Table::Old},
        PhaseCase{"RequestSucceededWithAnotherSize",
                  true,
                  [](KernelDouble& k) {
                    // A request that returns success is still checked: 392704 blocks is not the
                    // target, so the table is left alone.
                    k.resize_effect = Effect::SetTo;
                    k.resize_sets_blocks = T - 512;
                  },
                  1,
                  {{"shrinking", 0}, {"recovery", EIO}},
                  T - 512,
                  Table::Old,
                  Table::Old},
        PhaseCase{"ReadBackFails",
                  true,
                  [](KernelDouble& k) { k.fail(Op::ReadAt, Role::Device, ENXIO); },
                  1,
                  {{"shrinking", 0}, {"recovery", ENXIO}},
                  T,
                  Table::Old,
                  Table::Old},
        PhaseCase{"CommitSyncFails",
                  false,
                  [](KernelDouble& k) { k.fail(Op::SyncFilesystem, Role::Mount, EIO); },
                  1,
                  {{"committing", 0}, {"recovery", EIO}},
                  T,
                  Table::Old,
                  Table::Old},
        PhaseCase{"CommitSyncFailsWithItsOwnErrno",
                  true,
                  [](KernelDouble& k) { k.fail(Op::SyncFilesystem, Role::Mount, EROFS, 1); },
                  1,
                  {{"shrinking", 0}, {"committing", 0}, {"recovery", EIO}},
                  T,
                  Table::Old,
                  Table::Old},
        PhaseCase{"TailWriteFails",
                  true,
                  [](KernelDouble& k) { k.fail(Op::WriteMediumAt, Role::Disk, ENOSPC); },
                  1,
                  {{"shrinking", 0}, {"committing", 0}, {"recovery", EIO}},
                  T,
                  Table::Old,
                  Table::Old},
        PhaseCase{"TailFlushFails",
                  false,
                  [](KernelDouble& k) { k.fail(Op::SyncFile, Role::Disk, EIO); },
                  1,
                  {{"committing", 0}, {"recovery", EIO}},
                  T,
                  Table::Old,
                  Table::New},
        PhaseCase{"TailReadBackFails",
                  false,
                  [](KernelDouble& k) { k.fail(Op::ReadMediumAt, Role::Disk, EIO); },
                  1,
                  {{"committing", 0}, {"recovery", EIO}},
                  T,
                  Table::Old,
                  Table::New},
        PhaseCase{"HeadWriteFailsAfterTheTail",
                  true,
                  [](KernelDouble& k) { k.fail(Op::WriteMediumAt, Role::Disk, EIO, 1); },
                  1,
                  {{"shrinking", 0}, {"committing", 0}, {"recovery", EIO}},
                  T,
                  Table::Old,
                  Table::New},
        PhaseCase{"DiskDropsTheTailWrite",
                  false,
                  [](KernelDouble& k) { k.disk_drops_writes = true; },
                  1,
                  {{"committing", 0}, {"recovery", EIO}},
                  T,
                  Table::Old,
                  Table::Old},
        // Until the filesystem has been repaired offline its table is not
        // cut to fit it, whether this run shrank it or an earlier one did.
        PhaseCase{"ShrinkLeavesACheckpointPastTheNewEnd",
                  true,
                  [](KernelDouble& k) {
                    k.checkpoint.sit_journal.push_back(800);  // past the new end, 756
                    k.write_checkpoint_image();
                    // Keeps the entry for segment 800 in the journal after the shrink. The size
                    // then reads back as T and the commit starts, but its checkpoint check finds
                    // 800 beyond 756 and stops with EUCLEAN before either table is written.
                    k.resize_drains_journal = false;
                  },
                  1,
                  {{"shrinking", 0}, {"committing", 0}, {"recovery", EUCLEAN}},
                  T,
                  Table::Old,
                  Table::Old},
        PhaseCase{"ResumedOntoACheckpointPastTheEnd",
                  false,
                  [](KernelDouble& k) {
                    // No shrink happens in this run, so only a check made within the commit itself
                    // can find this entry.
                    k.checkpoint.sit_journal.push_back(1000);
                    k.write_checkpoint_image();
                  },
                  1,
                  {{"committing", 0}, {"recovery", EUCLEAN}},
                  T,
                  Table::Old,
                  Table::Old},
        PhaseCase{"CheckpointUnreadable",
                  false,
                  [](KernelDouble& k) { k.fail(Op::ReadAt, Role::Device, EIO); },
                  1,
                  {{"committing", 0}, {"recovery", EIO}},
                  T,
                  Table::Old,
                  Table::Old},
        PhaseCase{"HeadReadBackFails",
                  false,
                  [](KernelDouble& k) { k.fail(Op::ReadMediumAt, Role::Disk, EIO, 1); },
                  1,
                  {{"committing", 0}, {"recovery", EIO}},
                  T,
                  Table::New,
                  Table::New}));

// The field's fault: a partition right after the entry array and one ending
// right before the backup array, each a filesystem whose device writes its
// superblock during the shrink, after the start has read the regions (and so
// their pages) through the disk's cache. The commit must not put back what
// the cache still holds of them.
TEST(Worker, CommitLeavesTheBytesThatShareItsPages) {
  WorkerWorld world;
  WorkerPlan plan = world.plan(true);
  // These two reads are part of the setup: besides proving the old table is there, they bring the
  // pages at both ends into the disk's cache, which the worker must later not write back.
  ASSERT_TRUE(region_matches(world.kernel, plan.disk_fd, plan.old_first, 0));
  ASSERT_TRUE(region_matches(world.kernel, plan.disk_fd, plan.old_last, WorkerWorld::TAIL_OFFSET));
  // The entry array ends at 34 * 512 = 17408 and this sector starts at 18432. With 4096-byte pages
  // both fall in the page from 16384 to 20479, so writing that whole page from a stale copy would
  // undo the neighbour's write.
  constexpr uint64_t FIRST_NEIGHBOUR = 34 * 512 + 1024;  // a superblock copy of LBA 34
  constexpr uint64_t LAST_NEIGHBOUR = WorkerWorld::TAIL_OFFSET - 512;
  const std::vector<unsigned char> written(512, 0x5a);
  world.kernel.on_resize = [&] {
    // Writes to the image file directly, so whatever the double has cached of these pages does not
    // learn of the change.
    int raw = open(world.kernel.disk_image().c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_EQ(pwrite(raw, written.data(), written.size(), FIRST_NEIGHBOUR), 512);
    ASSERT_EQ(pwrite(raw, written.data(), written.size(), LAST_NEIGHBOUR), 512);
    close(raw);
  };

  Captured got = capture([&] { return run_worker(world.kernel, plan); });

  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(world.disk_head(), world.new_first);
  EXPECT_EQ(world.disk_tail(), world.new_last);
  std::vector<unsigned char> disk = read_bytes(world.kernel.disk_image());
  // Checked in the image after a successful commit, so the new table and both neighbours' bytes
  // must be present together.
  for (uint64_t at : {FIRST_NEIGHBOUR, LAST_NEIGHBOUR})
    EXPECT_TRUE(std::equal(written.begin(), written.end(), disk.begin() + static_cast<long>(at)))
        << at;
}

TEST(Worker, DetachesRedirectsAndClosesTheLockLast) {
  WorkerWorld world;
  WorkerPlan plan = world.plan(true);
  Captured got = capture([&] { return run_worker(world.kernel, plan); });
  ASSERT_EQ(got.status, 0);
  const std::vector<std::string>& events = world.kernel.events;
  // The session, signals and the three standard descriptors must be dealt with before anything
  // else, in exactly this order.
  std::vector<std::string> head(events.begin(), events.begin() + 7);
  EXPECT_EQ(head,
            (std::vector<std::string>{"setsid", "ignore signals", "open worker.log",
                                      "open /dev/null", "dup onto 0", "dup onto 1", "dup onto 2"}));
  std::vector<std::string> order;
  // Keeps only events that start with these words; rfind with position 0 is a prefix test.
  // Dropping the rest lets the order be compared without fixing every other call in between.
  for (const std::string& e : events)
    if (e.rfind("write disk", 0) == 0 || e.rfind("close ", 0) == 0 || e.rfind("resize", 0) == 0)
      order.push_back(e);
  // The backup table at the end is written before the primary at offset 0, so an interruption
  // between them leaves the old primary in place. The lock is closed last, so it is held until the
  // worker has let go of disk, device and mount.
  EXPECT_EQ(order, (std::vector<std::string>{
                       "resize 393216", "write disk " + std::to_string(WorkerWorld::TAIL_OFFSET),
                       "write disk 0", "close disk", "close device", "close mount", "close lock"}));
  // No flush between the request and its read-back.
  auto resize = std::find(events.begin(), events.end(), "resize 393216");
  // Counts only the events ahead of the request, so the later sync of the commit does not enter:
  // exactly one flush must come before the resize.
  EXPECT_EQ(std::count(events.begin(), resize, "syncfs"), 1);
  struct stat st;
  ASSERT_EQ(stat((world.kernel.work_dir() + "/" + WORKER_LOG).c_str(), &st), 0);
  // The mask drops the file type and keeps the permission, set-id and sticky bits, so the log must
  // be readable and writable by its owner and carry nothing more.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat((world.kernel.work_dir() + "/" + STATUS_FILE).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(Worker, EndsAtOnceWithoutStatusWhenItCannotRedirect) {
  // Each variant gets a fresh world, since the object put at the log's name would otherwise spoil
  // the next one.
  for (int variant = 0; variant < 3; ++variant) {
    WorkerWorld world;
    WorkerPlan plan = world.plan(true);
    std::string log = world.kernel.work_dir() + "/" + WORKER_LOG;
    if (variant == 0) {
      world.kernel.open_failures["/dev/null"] = EACCES;
    } else if (variant == 1) {
      // A directory cannot be opened for writing, so this makes the log itself impossible to open.
      ASSERT_EQ(mkdir(log.c_str(), 0700), 0);
    } else {
      ASSERT_EQ(mkfifo(log.c_str(), 0600), 0);  // would block a plain open
    }
    Captured got = capture([&] { return run_worker(world.kernel, plan); });
    EXPECT_EQ(got.status, 1) << variant;
    // The worker has to give up before its first status: no file, no request and an untouched
    // table, with the exit status as the only sign.
    EXPECT_FALSE(file_exists(world.kernel.work_dir() + "/" + STATUS_FILE)) << variant;
    EXPECT_TRUE(world.kernel.resize_requests.empty()) << variant;
    EXPECT_EQ(world.disk_head(), world.old_first) << variant;
  }
}

TEST(StatusFile, ReplacesAnEarlierRunsStatusWhole) {
  WorkerWorld world;
  // The status names are used as relative paths here, so the test must first stand in the work
  // directory.
  ASSERT_EQ(chdir(world.kernel.work_dir().c_str()), 0);
  // Longer than the new status on purpose: overwriting in place without truncating would leave the
  // end of this text behind, and the exact comparison would catch it.
  write_file(STATUS_FILE, std::string("phase=recovery\nerrno=5\npid=123456789\nleftover line\n"));
  write_status(world.kernel, "committing", 0);
  EXPECT_EQ(read_text(STATUS_FILE), status("committing", 0));
  struct stat st;
  ASSERT_EQ(stat(STATUS_FILE, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(StatusFile, NeverWritesThroughWhatSitsAtTheTemporaryName) {
  WorkerWorld world;
  ASSERT_EQ(chdir(world.kernel.work_dir().c_str()), 0);
  std::string victim = world.kernel.scratch.file("victim");
  write_file(victim, std::string("precious"));
  // If the temporary name were opened through this link, the status text would land in the victim
  // file.
  ASSERT_EQ(symlink(victim.c_str(), STATUS_FILE_NEW), 0);
  write_status(world.kernel, "shrinking", 0);
  EXPECT_EQ(read_text(victim), "precious");
  EXPECT_EQ(read_text(STATUS_FILE), status("shrinking", 0));
  // That link() succeeds also shows the first write freed the temporary name, as it would fail
  // with EEXIST otherwise. A hard link is the harder case: refusing to follow symlinks does not
  // help, because the name is the victim's own inode, so the old entry has to be removed rather
  // than opened and truncated.
  ASSERT_EQ(link(victim.c_str(), STATUS_FILE_NEW), 0);
  write_status(world.kernel, "complete", 0);
  EXPECT_EQ(read_text(victim), "precious");
  EXPECT_EQ(read_text(STATUS_FILE), status("complete", 0));
}

TEST(StatusFile, WorkerGoesOnWhenNoStatusCanBeCreated) {
  WorkerWorld world;
  WorkerPlan plan = world.plan(true);
  // A directory at the temporary name can be neither unlinked nor opened for writing, so no status
  // can be written for the whole run. Losing the reports must not stop the shrink and the commit.
  ASSERT_EQ(mkdir((world.kernel.work_dir() + "/" + STATUS_FILE_NEW).c_str(), 0700), 0);
  Captured got = capture([&] { return run_worker(world.kernel, plan); });
  EXPECT_EQ(got.status, 0);
  EXPECT_FALSE(file_exists(world.kernel.work_dir() + "/" + STATUS_FILE));
  EXPECT_EQ(world.disk_head(), world.new_first);
}

TEST(Launch, ForkFailureIsReported) {
  WorkerWorld world;
  WorkerPlan plan = world.plan(true);
  // No worker exists after this, so the caller has to report the failure itself: one line on
  // stderr, nothing on stdout, and exit status 1.
  world.kernel.fail(Op::Fork, Role::Other, EAGAIN);
  Captured got = capture([&] { return launch_worker(world.kernel, plan); });
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, failure_line("worker-fork", EAGAIN, "Resource temporarily unavailable"));
  // Signals must already be ignored when the fork is attempted, so that a child would start with
  // them ignored.
  EXPECT_EQ(world.kernel.events.front(), "ignore signals");
}
}  // namespace
