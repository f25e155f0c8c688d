/*
 * Runs the start command against a simulated kernel and follows the worker it detaches up to its
 * exit. A test takes valid command words from a WorkerWorld, changes words, kernel state or disk
 * contents, and calls start(), which captures the output and leaves the worker as a child to wait
 * for. Accepted starts are judged by the phase history, the superblock sizes and the disk's head
 * and tail; refused ones by their single failure line and by nothing having changed. The lock
 * stays with the process that ran a start, so repeated starts use a process or a world of their
 * own.
 */
#include "worker/start.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "support/capture.h"
#include "support/foreground.h"
#include "support/worker_world.h"
#include "worker/worker_files.h"

namespace {
using Role = KernelDouble::Role;
using Op = KernelDouble::Op;

// The words are taken by value because argv points into their storage, which has to last until
// run_start returns. The operands begin at index 2, so the first two words are skipped. run_start
// runs inside the test process, which makes the worker a child that the test can wait for.
Captured start(WorkerWorld& world, std::vector<std::string> words) {
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  return capture([&] { return run_start(world.kernel, start_operands(argv.data() + 2)); });
}

// Waits for the worker that a successful start printed and returns its exit status.
int wait_for_worker(const Captured& got) {
  // sscanf ignores whatever follows the number, so the line is rebuilt and compared whole: extra
  // output counts as a failure too. A caller that expects an earlier line has to remove it first.
  // The result is -1 for bad output, a failed wait or death by signal, and the worker's exit
  // status otherwise.
  long pid = 0;
  if (std::sscanf(got.out.c_str(), "worker_started=%ld\n", &pid) != 1) return -1;
  if (got.out != "worker_started=" + std::to_string(pid) + "\n") return -1;
  int status = 0;
  if (waitpid(static_cast<pid_t>(pid), &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A lock file that does not exist gives false, since nothing here creates it. The probe's own lock
// ends with the close, so polling with this function doesn't keep the lock from anyone for long.
bool lock_is_free(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  bool free = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
  if (fd >= 0) close(fd);
  return free;
}

std::string worker_status(const WorkerWorld& world) {
  return read_text(world.kernel.work_dir() + "/" + STATUS_FILE);
}

// gtest builds a new fixture for each test, so the world, with its lock file, disk and work
// directory, is not shared between tests.
class Start : public testing::Test {
 protected:
  WorkerWorld world;
};

TEST_F(Start, DetachesAWorkerThatShrinksAndCommits) {
  Captured got = start(world, world.start_words());
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.err, "");
  ASSERT_EQ(wait_for_worker(got), 0) << got.out;
  // Parsed only after the wait has been asserted, because stol throws on text without a number.
  // The pid is needed since each status text in the history names the worker that wrote it.
  long pid = std::stol(got.out.substr(got.out.find('=') + 1));
  std::vector<std::string> history = world.kernel.status_history();
  EXPECT_EQ(history, (std::vector<std::string>{WorkerWorld::status_text("shrinking", 0, pid),
                                               WorkerWorld::status_text("committing", 0, pid),
                                               WorkerWorld::status_text("complete", 0, pid)}));
  EXPECT_EQ(block_count_in_copy(world.kernel.device_image(), FIRST_SUPERBLOCK),
            WorkerWorld::TARGET);
  EXPECT_EQ(block_count_in_copy(world.kernel.device_image(), SECOND_SUPERBLOCK),
            WorkerWorld::TARGET);
  EXPECT_EQ(world.disk_head(), world.new_first);
  EXPECT_EQ(world.disk_tail(), world.new_last);
  EXPECT_TRUE(file_exists(world.kernel.work_dir() + "/" + WORKER_LOG));
  EXPECT_FALSE(lock_is_free(world.kernel.lock_file()));  // this process still holds its copy
}

TEST_F(Start, TheWorkerAloneKeepsTheLockOnceTheStarterHasGone) {
  std::vector<std::string> words = world.start_words();
  // Forking a separate starter puts the worker one generation further down: the test can wait for
  // the starter but not for the worker. That is why the rest of the test polls files instead of
  // calling wait_for_worker.
  pid_t starter = fork();
  if (starter == 0) {
    // A starting process of its own, ending through the normal exit path.
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    exit(run_start(world.kernel, start_operands(argv.data() + 2)));
  }
  int status = 0;
  ASSERT_EQ(waitpid(starter, &status, 0), starter);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The worker may still be running; once it has written its last phase the lock is free.
  for (int i = 0; i < 500 && worker_status(world).rfind("phase=complete", 0) != 0; ++i)
    usleep(10000);
  ASSERT_EQ(worker_status(world).rfind("phase=complete", 0), 0u) << worker_status(world);
  // The phase is written while the worker still runs, so the lock may be held for a moment after
  // "complete" appears. Both loops wait at most 500 times 10 ms, about 5 seconds, before the test
  // fails.
  bool released = false;
  for (int i = 0; i < 500 && !(released = lock_is_free(world.kernel.lock_file())); ++i)
    usleep(10000);
  EXPECT_TRUE(released);
}

TEST_F(Start, ResumesTheCommitWhenTheFilesystemIsAlreadyShrunk) {
  // Which regions already hold the new table when the start runs. The four combinations cover a
  // commit that had not begun, one stopped after either region, and one that had finished.
  struct Layout {
    bool head_new, tail_new;
  };
  for (Layout layout :
       {Layout{false, false}, Layout{true, false}, Layout{false, true}, Layout{true, true}}) {
    WorkerWorld w;
    // Changing the field affects just the double's memory; write_device_image carries the smaller
    // count into the image that the start reads. With the target already there the history has no
    // "shrinking" phase and no resize is requested.
    w.kernel.superblock.block_count = WorkerWorld::TARGET;
    w.kernel.write_device_image();
    if (layout.head_new) w.put_head(w.new_first);
    if (layout.tail_new) w.put_tail(w.new_last);
    Captured got = start(w, w.start_words());
    ASSERT_EQ(wait_for_worker(got), 0) << got.err;
    long pid = std::stol(got.out.substr(got.out.find('=') + 1));
    EXPECT_EQ(w.kernel.status_history(),
              (std::vector<std::string>{WorkerWorld::status_text("committing", 0, pid),
                                        WorkerWorld::status_text("complete", 0, pid)}));
    EXPECT_TRUE(w.kernel.resize_requests.empty());
    EXPECT_EQ(w.disk_head(), w.new_first);
    EXPECT_EQ(w.disk_tail(), w.new_last);
  }
}

// A shrink that left a checkpoint its superblock does not admit is answered
// the same way by every start until the filesystem has been repaired offline
// (fsck drains the journal); then the same start commits.
TEST_F(Start, RefusesToCommitUntilTheCheckpointHasBeenRepaired) {
  // With 512 blocks to a segment and 12 segments ahead of the main area, a filesystem of 393216
  // blocks has 768 - 12 = 756 main segments. Segment 800 exists before the shrink but not after
  // it, and the double is told to leave that journal entry in place.
  world.kernel.checkpoint.sit_journal.push_back(800);
  world.kernel.write_checkpoint_image();
  world.kernel.resize_drains_journal = false;
  // Each start in its own process, so that the lock goes with its worker.
  auto start_apart = [&] {
    // The child ends with _exit, so it runs no exit handlers and flushes no output buffers
    // inherited from the test. A -1 from wait_for_worker arrives as status 255, which cannot pass
    // for the worker's own 1.
    pid_t starter = fork();
    if (starter == 0) _exit(wait_for_worker(start(world, world.start_words())));
    int status = 0;
    if (waitpid(starter, &status, 0) != starter || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  };
  // The first run shrinks the filesystem and stops; the second finds it already at the target and
  // has to stop at the same point. In both, the old head and tail must still be on the disk, since
  // the new table may not be written over a filesystem that needs repair.
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(start_apart(), 1);
    // 29 characters are "phase=recovery\n" (15), "errno=117\n" (10) and "pid=" (4), so the
    // comparison ends just before the pid, which differs from run to run. On Linux 117 is EUCLEAN.
    EXPECT_EQ(worker_status(world).substr(0, 29), "phase=recovery\nerrno=117\npid=");
    EXPECT_EQ(block_count_in_copy(world.kernel.device_image(), FIRST_SUPERBLOCK),
              WorkerWorld::TARGET);
    EXPECT_EQ(world.disk_head(), world.old_first);
    EXPECT_EQ(world.disk_tail(), world.old_last);
  }

  // Stands in for the offline repair: a fresh checkpoint made for the target size replaces the one
  // with the stale entry. No further start follows, so this last one may run in the test process
  // and keep the lock there.
  CheckpointFields repaired = fresh_checkpoint(WorkerWorld::TARGET);
  repaired.version = 3;
  write_checkpoint(world.kernel.device_image(), repaired);
  Captured after_repair = start(world, world.start_words());
  ASSERT_EQ(wait_for_worker(after_repair), 0) << after_repair.err;
  EXPECT_EQ(worker_status(world).substr(0, 23), "phase=complete\nerrno=0\n");
  EXPECT_EQ(world.disk_head(), world.new_first);
  EXPECT_EQ(world.disk_tail(), world.new_last);
}

// The dropped tail write still sits in the page cache, so the disk seems to
// hold the new tail; the resumed start must commit it for real.
TEST_F(Start, CommitsOnceADiskThatDroppedWritesHasHealed) {
  // Set before the fork, so that the starter and its worker inherit it. Clearing it later in the
  // test process affects the second start alone, whose worker is forked from there.
  world.kernel.disk_drops_writes = true;
  pid_t starter = fork();
  if (starter == 0) {
    // Its own process, so that the lock goes with the worker that it leaves.
    Captured first = start(world, world.start_words());
    _exit(wait_for_worker(first));
  }
  int status = 0;
  ASSERT_EQ(waitpid(starter, &status, 0), starter);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // Here the prefix is 15 + 8 + 4 = 27 characters, as the errno has a single digit: 5, EIO. The
  // failed commit has to be reported even though the filesystem itself was shrunk, and both
  // regions of the disk still show the old table.
  EXPECT_EQ(worker_status(world).substr(0, 27), "phase=recovery\nerrno=5\npid=");
  EXPECT_EQ(world.disk_tail(), world.old_last);
  EXPECT_EQ(world.disk_head(), world.old_first);

  world.kernel.disk_drops_writes = false;
  Captured second = start(world, world.start_words());
  ASSERT_EQ(wait_for_worker(second), 0) << second.err;
  EXPECT_EQ(worker_status(world).substr(0, 23), "phase=complete\nerrno=0\n");
  EXPECT_EQ(world.disk_tail(), world.new_last);
  EXPECT_EQ(world.disk_head(), world.new_first);
}

// A power cut between the kernel's two superblock writes of a resize leaves the
// copies at two sizes; the kernel mounted one of them.
struct SplitCase {
  // first and second are the block counts stored in the two superblock copies and mounted is the
  // one the running kernel works with. phases lists the states the worker must then pass through,
  // in order.
  const char* name;
  uint64_t first, second, mounted;
  std::vector<const char*> phases;
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class SplitSuperblocks : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitSuperblocks, AreRejoinedByTheKernelAndTheRoadGoesOn) {
  const SplitCase& c = GetParam();
  WorkerWorld world;
  // The image is written at the first size, then the second copy gets its own. The mounted
  // superblock is a separate copy in the double's memory, so its size can match either one on the
  // device.
  world.kernel.superblock.block_count = c.first;
  world.kernel.write_device_image();
  world.kernel.split_second_copy(c.second);
  world.kernel.mounted_superblock = world.kernel.superblock;
  world.kernel.mounted_superblock->block_count = c.mounted;

  Captured got = start(world, world.start_words());
  // The rejoined size must be the mounted one, whichever copy held it. This line comes ahead of
  // the worker's, and wait_for_worker accepts nothing but the worker's line, so it is cut off
  // before the wait.
  std::string rejoined = "superblocks_rejoined=" + std::to_string(c.mounted) + "\n";
  ASSERT_EQ(got.out.substr(0, rejoined.size()), rejoined) << got.out << got.err;
  got.out.erase(0, rejoined.size());
  ASSERT_EQ(wait_for_worker(got), 0) << got.out << got.err;
  long pid = std::stol(got.out.substr(got.out.find('=') + 1));
  std::vector<std::string> history;
  for (const char* phase : c.phases) history.push_back(WorkerWorld::status_text(phase, 0, pid));
  EXPECT_EQ(world.kernel.status_history(), history);
  EXPECT_EQ(block_count_in_copy(world.kernel.device_image(), FIRST_SUPERBLOCK),
            WorkerWorld::TARGET);
  EXPECT_EQ(block_count_in_copy(world.kernel.device_image(), SECOND_SUPERBLOCK),
            WorkerWorld::TARGET);
  EXPECT_EQ(world.disk_head(), world.new_first);
  EXPECT_EQ(world.disk_tail(), world.new_last);
}

constexpr uint64_t E = WorkerWorld::EXPECTED;
constexpr uint64_t T = WorkerWorld::TARGET;
// Mounted at E, the copies are rejoined at the old size and the whole shrink still has to run.
// Mounted at T, rejoining completes the shrink, so the worker goes straight to the commit.
INSTANTIATE_TEST_SUITE_P(
    Cuts, SplitSuperblocks,
    testing::Values(
        SplitCase{"MountedAtTheOldSize", E, T, E, {"shrinking", "committing", "complete"}},
        SplitCase{"MountedAtTheNewSize", T, E, T, {"committing", "complete"}}));

// Anything but this start's filesystem split at exactly its two sizes is left
// alone: the kernel is not asked to write, and the start is refused as before.
TEST_F(Start, LeavesOtherwiseUnequalSuperblocksAlone) {
  // Each entry spoils one condition for rejoining; the name is printed with a failed expectation,
  // because the entries run in a loop inside a single test.
  struct Refusal {
    const char* name;
    std::function<void(WorkerWorld&, std::vector<std::string>&)> arrange;
    int error_number;
  };
  std::vector<Refusal> refusals = {
      {"a reserved byte differs too",
       [](WorkerWorld& w, std::vector<std::string>&) {
         // The sizes are split exactly as a cut would leave them, and one bit in a reserved area
         // is flipped afterwards. Rejoining would overwrite that unexplained difference, so the
         // copies may differ in their block count and in nothing else.
         w.kernel.split_second_copy(T);
         std::vector<unsigned char> image = read_bytes(w.kernel.device_image());
         image[SECOND_SUPERBLOCK + 3000] ^= 1;
         write_file(w.kernel.device_image(), image);
       },
       EINVAL},
      {"only a reserved byte differs",
       [](WorkerWorld& w, std::vector<std::string>&) {
         std::vector<unsigned char> image = read_bytes(w.kernel.device_image());
         image[SECOND_SUPERBLOCK + 3000] ^= 1;
         write_file(w.kernel.device_image(), image);
       },
       EINVAL},
      {"a third size",
       [](WorkerWorld& w, std::vector<std::string>&) { w.kernel.split_second_copy(T - 1024); },
       EINVAL},
      {"another filesystem's UUID",
       [](WorkerWorld& w, std::vector<std::string>& words) {
         w.kernel.split_second_copy(T);
         // Picks a digit that differs from the present one, so the UUID is wrong whatever it began
         // with and still has its 32 characters.
         words[9][0] = words[9][0] == '0' ? '1' : '0';
       },
       EINVAL},
      {"the target is the larger size",
       [](WorkerWorld& w, std::vector<std::string>& words) {
         w.kernel.split_second_copy(T);
         // Exchanges the expected and the target size. The two copies still hold exactly these two
         // values, but the plan would now grow the filesystem.
         std::swap(words[4], words[5]);
       },
       EINVAL},
      {"the kernel refuses to rewrite",
       [](WorkerWorld& w, std::vector<std::string>&) {
         w.kernel.split_second_copy(T);
         w.kernel.fail(Op::RewriteSuperblocks, Role::Mount, EPERM);
       },
       EPERM},
  };
  for (const Refusal& r : refusals) {
    WorkerWorld w;
    std::vector<std::string> words = w.start_words();
    r.arrange(w, words);
    // Read after arrange, so the baseline includes the damage done on purpose and the later
    // comparison shows just what the start changed.
    std::vector<unsigned char> before = read_bytes(w.kernel.device_image());
    Captured got = start(w, words);
    EXPECT_EQ(got.status, 1) << r.name;
    EXPECT_EQ(got.out, "") << r.name;
    EXPECT_EQ(got.err, "FAILED stage=worker-identity errno=" + std::to_string(r.error_number) +
                           " message=" + std::strerror(r.error_number) + "\n")
        << r.name;
    EXPECT_EQ(read_bytes(w.kernel.device_image()), before) << r.name;
    // Any nonzero count becomes true. The kernel may be asked in the EPERM case alone, where every
    // condition holds and the request itself fails; in the others the start has to decide by
    // itself.
    bool asked = std::count(w.kernel.events.begin(), w.kernel.events.end(), "rewrite superblocks");
    EXPECT_EQ(asked, r.error_number == EPERM) << r.name;
  }
}

// Once rejoined, the later checks report as for copies that agreed from the
// start: a failed comparison after successful calls has errno 0.
TEST_F(Start, ChecksAfterARejoinReportAsUsual) {
  // The copies are rejoined at 655360 blocks, and the device, at T * 4096 bytes, is then too small
  // for them. The start is refused, yet the line about rejoining stays on standard output because
  // that write did happen.
  world.kernel.split_second_copy(T);
  world.kernel.device_bytes = T * 4096;  // smaller than the size the copies now agree on
  Captured got = start(world, world.start_words());
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "superblocks_rejoined=655360\n");
  EXPECT_EQ(got.err, "FAILED stage=worker-identity errno=0 message=Success\n");
}

TEST_F(Start, RelativeDevicePathsAreResolvedInTheWorkerDirectory) {
  // The link exists just inside the work directory, so the bare name "disk" leads nowhere from
  // another directory. The double finds its nodes by the path text it is given, hence the second
  // entry under the relative name; the event count shows that the name was passed on unchanged and
  // opened once.
  ASSERT_EQ(symlink(world.kernel.disk_image().c_str(), (world.kernel.work_dir() + "/disk").c_str()),
            0);
  world.kernel.nodes["disk"] = world.kernel.nodes[KernelDouble::DISK];
  std::vector<std::string> words = world.start_words();
  words[6] = "disk";
  Captured got = start(world, words);
  ASSERT_EQ(wait_for_worker(got), 0) << got.err;
  EXPECT_EQ(std::count(world.kernel.events.begin(), world.kernel.events.end(), "open disk"), 1);
}

// A name for the test, a change to the world or the words, and the exact text expected on standard
// error, which fixes the stage as well as the errno.
struct RefusalCase {
  const char* name;
  std::function<void(WorkerWorld&, std::vector<std::string>&)> arrange;
  std::string err;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class StartRefusals : public testing::TestWithParam<RefusalCase> {};

// Every refusal is one failure line in the starting process: nothing is
// detached, nothing on the disk or the filesystem changes.
TEST_P(StartRefusals, RefuseBeforeAnythingChanges) {
  WorkerWorld world;
  std::vector<std::string> words = world.start_words();
  // The arrangement comes before the snapshots, so its own changes to disk or device are part of
  // the baseline. A failing ASSERT inside an arrange function leaves that function but not this
  // test, which goes on with a world only partly arranged.
  GetParam().arrange(world, words);
  std::vector<unsigned char> disk_before = read_bytes(world.kernel.disk_image());
  std::vector<unsigned char> device_before = read_bytes(world.kernel.device_image());
  Captured got = start(world, words);
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, GetParam().err);
  EXPECT_EQ(std::count(world.kernel.events.begin(), world.kernel.events.end(), "fork"), 0);
  EXPECT_TRUE(world.kernel.resize_requests.empty());
  EXPECT_FALSE(file_exists(world.kernel.work_dir() + "/" + STATUS_FILE));
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of bytes.
  EXPECT_TRUE(read_bytes(world.kernel.disk_image()) == disk_before);
  EXPECT_TRUE(read_bytes(world.kernel.device_image()) == device_before);
}

// The expected failure line of each stage that appears in several cases. IDENTITY_0 has errno 0
// because there a comparison failed after its system calls had succeeded; an identity failure from
// a call carries that call's errno instead.
const std::string VALUES = failure_line("worker-values", EINVAL, "Invalid argument");
const std::string INPUTS = failure_line("worker-gpt-inputs", EINVAL, "Invalid argument");
const std::string STALE = failure_line("worker-stale-state", EINVAL, "Invalid argument");
const std::string TARGET = failure_line("worker-target", EINVAL, "Invalid argument");
const std::string IDENTITY_0 = failure_line("worker-identity", 0, "Success");

using Words = std::vector<std::string>;
// Positions in the full word list; 0 and 1 are the two words that start() skips. Changing the
// order of the operands means changing these numbers and the bare indices used elsewhere in the
// tests.
constexpr int MOUNT_ARG = 2, DEVICE_ARG = 3, EXPECTED_ARG = 4, TARGET_ARG = 5, DISK_ARG = 6,
              TAIL_ARG = 7, DISK_BYTES_ARG = 8, UUID_ARG = 9, WORK_DIR_ARG = 10;

// The lambda keeps the pointer and not the text, so the value has to outlive the test run, as
// string literals do. The word is replaced in place, so the index must exist in the list.
auto set_word(int index, const char* value) {
  return [=](WorkerWorld&, Words& w) { w[index] = value; };
}

// Adapts a change that needs just the world to the two-argument form of RefusalCase.
auto arrange(std::function<void(WorkerWorld&)> f) {
  return [=](WorkerWorld& world, Words&) { f(world); };
}

// Adds a sector of zeros at the end, leaving the original bytes as they were, so the case turns on
// the image's length and not on its contents.
std::vector<unsigned char> with_extra_sector(std::vector<unsigned char> bytes) {
  bytes.resize(bytes.size() + 512, 0);
  return bytes;
}

// These are refused on their text alone. "0655360" has the right value and fails for its leading
// zero, and the UUIDs are one character short and one too long. A work directory must begin with
// "/dev/qorin-online-", final hyphen included, and have no further slash after it, which rules out
// both "job/sub" and the path that climbs out through "..".
INSTANTIATE_TEST_SUITE_P(
    Values, StartRefusals,
    testing::Values(
        RefusalCase{"ExpectedMalformed", set_word(EXPECTED_ARG, "0655360"), VALUES},
        RefusalCase{"TargetMalformed", set_word(TARGET_ARG, "-1"), VALUES},
        RefusalCase{"TailOffsetMalformed", set_word(TAIL_ARG, "0"), VALUES},
        RefusalCase{"DiskBytesMalformed", set_word(DISK_BYTES_ARG, "8M"), VALUES},
        RefusalCase{"Uuid31", set_word(UUID_ARG, "0aff123456789abcdef00001807fc35"), VALUES},
        RefusalCase{"Uuid33", set_word(UUID_ARG, "0aff123456789abcdef00001807fc35d0"), VALUES},
        RefusalCase{"WorkDirOutsideDev", set_word(WORK_DIR_ARG, "/tmp/x"), VALUES},
        RefusalCase{"WorkDirShortOfThePrefix", set_word(WORK_DIR_ARG, "/dev/qorin-online"), VALUES},
        RefusalCase{"WorkDirLeavingItsDirectory",
                    set_word(WORK_DIR_ARG, "/dev/qorin-online-job/../../etc"), VALUES},
        RefusalCase{"WorkDirNested", set_word(WORK_DIR_ARG, "/dev/qorin-online-job/sub"), VALUES}));

// These words pass the checks on their text and fail once the lock or the directory is opened. The
// bare prefix belongs here: it is well formed, so it is refused with ENOENT for not existing and
// not with the message for bad values.
INSTANTIATE_TEST_SUITE_P(
    LockAndDirectory, StartRefusals,
    testing::Values(
        RefusalCase{"LockHeld", arrange([](WorkerWorld& w) {
                      w.kernel.fail(Op::Lock, Role::Lock, EWOULDBLOCK);
                    }),
                    failure_line("worker-lock", EWOULDBLOCK, "Resource temporarily unavailable")},
        RefusalCase{"LockPathIsALink", arrange([](WorkerWorld& w) {
                      ASSERT_EQ(symlink("/dev/null", w.kernel.lock_file().c_str()), 0);
                    }),
                    failure_line("worker-lock", ELOOP, "Too many levels of symbolic links")},
        RefusalCase{"PrefixAloneIsAValidName", set_word(WORK_DIR_ARG, "/dev/qorin-online-"),
                    failure_line("worker-directory", ENOENT, "No such file or directory")},
        RefusalCase{"WorkDirMissing", set_word(WORK_DIR_ARG, "/dev/qorin-online-missing"),
                    failure_line("worker-directory", ENOENT, "No such file or directory")},
        RefusalCase{"WorkDirIsALink", arrange([](WorkerWorld& w) {
                      // The directory is moved aside and a link put in its place, so every image
                      // is still reachable through the old path. The refusal therefore comes from
                      // the link itself and not from missing files.
                      std::string real = w.kernel.work_dir();
                      ASSERT_EQ(rename(real.c_str(), (real + "-real").c_str()), 0);
                      ASSERT_EQ(symlink((real + "-real").c_str(), real.c_str()), 0);
                    }),
                    // The kernel answers a directory open that may not follow with ENOTDIR.
                    failure_line("worker-directory", ENOTDIR, "Not a directory")},
        RefusalCase{"WorkDirIsAFile", arrange([](WorkerWorld& w) {
                      w.kernel.nodes[KernelDouble::WORK_DIR].real_path = w.kernel.device_image();
                    }),
                    failure_line("worker-directory", ENOTDIR, "Not a directory")}));

// The default disk has 8388608 bytes and the tail image 16896, so the one valid offset is 8371712.
// The cases 8371200 and 8372224 miss it by one sector on either side: the region would stop short
// of the disk's end or run past it. Offsets at or beyond the end leave no room for a tail at all.
INSTANTIATE_TEST_SUITE_P(
    Images, StartRefusals,
    testing::Values(RefusalCase{"OldFirstMissing", arrange([](WorkerWorld& w) {
                                  unlink((w.kernel.work_dir() + "/" + OLD_FIRST_IMAGE).c_str());
                                }),
                                INPUTS},
                    RefusalCase{"NewLastIsALink", arrange([](WorkerWorld& w) {
                                  // The link points to the untouched image beside it, so the
                                  // contents would be right; being a link is reason enough to
                                  // refuse.
                                  std::string path = w.kernel.work_dir() + "/" + NEW_LAST_IMAGE;
                                  ASSERT_EQ(rename(path.c_str(), (path + ".real").c_str()), 0);
                                  ASSERT_EQ(symlink("new-last.real", path.c_str()), 0);
                                }),
                                INPUTS},
                    RefusalCase{"NewFirstIsAFifo", arrange([](WorkerWorld& w) {
                                  // A plain blocking open of a FIFO for reading waits for a
                                  // writer, and there is none. The case thus also demands that the
                                  // start returns at all.
                                  std::string path = w.kernel.work_dir() + "/" + NEW_FIRST_IMAGE;
                                  ASSERT_EQ(unlink(path.c_str()), 0);
                                  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
                                }),
                                INPUTS},
                    RefusalCase{"NewLastOneSectorLonger", arrange([](WorkerWorld& w) {
                                  // The old and the new image of a region must have the same
                                  // length, as the commit replaces one with the other in place.
                                  w.rewrite_image_file(NEW_LAST_IMAGE,
                                                       with_extra_sector(w.new_last));
                                }),
                                INPUTS},
                    RefusalCase{"NewFirstOneSectorLonger", arrange([](WorkerWorld& w) {
                                  w.rewrite_image_file(NEW_FIRST_IMAGE,
                                                       with_extra_sector(w.new_first));
                                }),
                                INPUTS},
                    RefusalCase{"TailOffsetAtTheEnd", set_word(TAIL_ARG, "8388608"), INPUTS},
                    RefusalCase{"TailOffsetBeyondTheEnd", set_word(TAIL_ARG, "8389120"), INPUTS},
                    RefusalCase{"TailRegionShortOfTheEnd", set_word(TAIL_ARG, "8371200"), INPUTS},
                    RefusalCase{"TailRegionPastTheEnd", set_word(TAIL_ARG, "8372224"), INPUTS},
                    RefusalCase{"HeadEndsWhereTheTailBegins",
                                [](WorkerWorld&, Words& w) {
                                  // 17408 + 16896 = 34304, so the tail fits the stated disk size
                                  // exactly and the lengths raise no objection. What is left is
                                  // that the head ends at the very byte where the tail begins. The
                                  // size also differs from the real disk's, but that comparison
                                  // belongs to the identity stage, which comes later.
                                  w[TAIL_ARG] = "17408";
                                  w[DISK_BYTES_ARG] = "34304";
                                },
                                INPUTS}));

// Covers each system call and each comparison of the identity stage. A failing call reports its
// own errno, a failed comparison 0. Among the plain values, 655360 as target equals the present
// size, and 393000 leaves 296 blocks over after 767 sections of 512.
INSTANTIATE_TEST_SUITE_P(
    Identity, StartRefusals,
    testing::Values(
        RefusalCase{"MountMissing", set_word(MOUNT_ARG, "/nonexistent"),
                    failure_line("worker-identity", ENOENT, "No such file or directory")},
        RefusalCase{"LastFailingOpenWins",
                    [](WorkerWorld& w, Words& words) {
                      // Two opens fail here, the mount with ENOENT and the disk with EACCES.
                      // EACCES is reported, so the opens all take place before their results are
                      // looked at and the later error replaces the earlier.
                      words[MOUNT_ARG] = "/nonexistent";
                      w.kernel.open_failures[KernelDouble::DISK] = EACCES;
                    },
                    failure_line("worker-identity", EACCES, "Permission denied")},
        RefusalCase{"DeviceRefusesDirectIo", arrange([](WorkerWorld& w) {
                      w.kernel.open_failures[KernelDouble::DEVICE] = EINVAL;
                    }),
                    failure_line("worker-identity", EINVAL, "Invalid argument")},
        RefusalCase{"MountStatFails", arrange([](WorkerWorld& w) {
                      w.kernel.fail(Op::FileStatus, Role::Mount, EIO);
                    }),
                    failure_line("worker-identity", EIO, "Input/output error")},
        RefusalCase{"DeviceStatFails", arrange([](WorkerWorld& w) {
                      w.kernel.fail(Op::FileStatus, Role::Device, EACCES);
                    }),
                    failure_line("worker-identity", EACCES, "Permission denied")},
        RefusalCase{"DiskStatFails",
                    arrange([](WorkerWorld& w) { w.kernel.fail(Op::FileStatus, Role::Disk, EIO); }),
                    failure_line("worker-identity", EIO, "Input/output error")},
        RefusalCase{
            "StatvfsFails",
            arrange([](WorkerWorld& w) { w.kernel.fail(Op::SpaceStatus, Role::Mount, EOVERFLOW); }),
            failure_line("worker-identity", EOVERFLOW, "Value too large for defined data type")},
        RefusalCase{"SuperblockReadFails",
                    arrange([](WorkerWorld& w) { w.kernel.fail(Op::ReadAt, Role::Device, EIO); }),
                    failure_line("worker-identity", EIO, "Input/output error")},
        RefusalCase{"DeviceIsARegularFile", set_word(DEVICE_ARG, KernelDouble::FILE_ON_MOUNT),
                    IDENTITY_0},
        RefusalCase{"DiskIsARegularFile", set_word(DISK_ARG, KernelDouble::FILE_ON_MOUNT),
                    IDENTITY_0},
        RefusalCase{"DeviceIsNotTheMountedOne", set_word(DEVICE_ARG, KernelDouble::OTHER_DEVICE),
                    IDENTITY_0},
        RefusalCase{"StatfsFails", arrange([](WorkerWorld& w) {
                      w.kernel.fail(Op::FilesystemType, Role::Mount, ENOSYS);
                    }),
                    failure_line("worker-identity", ENOSYS, "Function not implemented")},
        RefusalCase{"NotF2fs",
                    arrange([](WorkerWorld& w) { w.kernel.filesystem_magic = 0x9123683E; }),
                    IDENTITY_0},
        RefusalCase{"ReadOnly", arrange([](WorkerWorld& w) { w.kernel.space.flags = 1; }),
                    IDENTITY_0},
        RefusalCase{"DiskOfAnotherSize", arrange([](WorkerWorld& w) {
                      w.kernel.disk_bytes = KernelDouble::DISK_BYTES + 512;
                    }),
                    IDENTITY_0},
        RefusalCase{"DiskSizeFails", arrange([](WorkerWorld& w) {
                      w.kernel.fail(Op::DeviceSize, Role::Disk, ENOTTY);
                    }),
                    failure_line("worker-identity", ENOTTY, "Inappropriate ioctl for device")},
        RefusalCase{"DeviceSizeFails", arrange([](WorkerWorld& w) {
                      w.kernel.fail(Op::DeviceSize, Role::Device, EIO);
                    }),
                    failure_line("worker-identity", EIO, "Input/output error")},
        RefusalCase{"SuperblocksInvalid", arrange([](WorkerWorld& w) {
                      // Zero segments in a section makes the superblock invalid. It has to be
                      // written to the image, since the start reads the device and not the
                      // double's fields.
                      w.kernel.superblock.segs_per_sec = 0;
                      w.kernel.write_device_image();
                    }),
                    failure_line("worker-identity", EINVAL, "Invalid argument")},
        RefusalCase{"DeviceSmallerThanTheFilesystem", arrange([](WorkerWorld& w) {
                      // One block less than the filesystem needs. The ull suffix matters: 655360 *
                      // 4096 is 2684354560, more than a 32-bit int can hold.
                      w.kernel.device_bytes = 655360ull * 4096 - 4096;
                    }),
                    IDENTITY_0},
        RefusalCase{"TargetNotSmaller", set_word(TARGET_ARG, "655360"), IDENTITY_0},
        RefusalCase{"TargetNotASectionMultiple", set_word(TARGET_ARG, "393000"), IDENTITY_0},
        RefusalCase{"TargetDropsThePartSection",
                    [](WorkerWorld& w, Words& words) {
                      // 655616 is 1280 sections of 512 blocks and a part section of 256. The
                      // default target consists of whole sections, so reaching it would mean
                      // giving up that part section; a valid target would keep the same 256
                      // blocks.
                      w.kernel.make_filesystem(655616);
                      words[EXPECTED_ARG] = "655616";
                    },
                    IDENTITY_0},
        RefusalCase{"SectorSizeFails", arrange([](WorkerWorld& w) {
                      w.kernel.fail(Op::SectorSize, Role::Disk, ENOTTY);
                    }),
                    failure_line("worker-identity", ENOTTY, "Inappropriate ioctl for device")},
        // 17408 and 16896 bytes are whole sectors of 512 bytes, not of 4096: once
        // written they could never be read back from the medium.
        RefusalCase{"ImagesNotWholeSectorsOfTheDisk",
                    arrange([](WorkerWorld& w) { w.kernel.disk_sector_bytes = 4096; }), INPUTS}));

// Where two checks would fail, the order decides the errno: each comparison
// straight after the calls it needs, the disk's beside the device's, so that
// one that fails before a failing call reports the calls' 0.
INSTANTIATE_TEST_SUITE_P(
    IdentityTwoFailures, StartRefusals,
    testing::Values(RefusalCase{"DiskStatFailsOnAnotherDevice",
                                [](WorkerWorld& w, Words& words) {
                                  // EIO wins although the device is wrong too, so the disk's
                                  // status is fetched before the device is compared with the
                                  // mount.
                                  words[DEVICE_ARG] = KernelDouble::OTHER_DEVICE;
                                  w.kernel.fail(Op::FileStatus, Role::Disk, EIO);
                                },
                                failure_line("worker-identity", EIO, "Input/output error")},
                    RefusalCase{"AnotherDeviceAndStatfsFails",
                                [](WorkerWorld& w, Words& words) {
                                  // The wrong device is noticed before the filesystem type is
                                  // asked for, so ENOSYS never arises. Moving the type call ahead
                                  // of the comparison would change the errno in this line.
                                  words[DEVICE_ARG] = KernelDouble::OTHER_DEVICE;
                                  w.kernel.fail(Op::FilesystemType, Role::Mount, ENOSYS);
                                },
                                IDENTITY_0},
                    RefusalCase{"DiskIsARegularFileAndStatfsFails",
                                [](WorkerWorld& w, Words& words) {
                                  words[DISK_ARG] = KernelDouble::FILE_ON_MOUNT;
                                  w.kernel.fail(Op::FilesystemType, Role::Mount, ENOSYS);
                                },
                                IDENTITY_0},
                    RefusalCase{"NotF2fsAndStatvfsFails", arrange([](WorkerWorld& w) {
                                  // The magic number is compared straight after it was read, ahead
                                  // of the call for the space figures.
                                  w.kernel.filesystem_magic = 0x9123683E;
                                  w.kernel.fail(Op::SpaceStatus, Role::Mount, EOVERFLOW);
                                }),
                                IDENTITY_0},
                    RefusalCase{"ReadOnlyAndDiskSizeFails", arrange([](WorkerWorld& w) {
                                  w.kernel.space.flags = 1;
                                  w.kernel.fail(Op::DeviceSize, Role::Disk, ENOTTY);
                                }),
                                IDENTITY_0},
                    RefusalCase{"DiskOfAnotherSizeAndDeviceSizeFails", arrange([](WorkerWorld& w) {
                                  // The disk's size is both read and compared before the device's
                                  // size is requested, so the mismatch is reported with 0 and not
                                  // with EIO.
                                  w.kernel.disk_bytes = KernelDouble::DISK_BYTES + 512;
                                  w.kernel.fail(Op::DeviceSize, Role::Device, EIO);
                                }),
                                IDENTITY_0},
                    RefusalCase{"DiskSizeFailsBeforeTheDevicesSize", arrange([](WorkerWorld& w) {
                                  // Both size calls would fail, each with its own errno; ENOTTY
                                  // shows that the disk is asked first.
                                  w.kernel.fail(Op::DeviceSize, Role::Disk, ENOTTY);
                                  w.kernel.fail(Op::DeviceSize, Role::Device, EIO);
                                }),
                                failure_line("worker-identity", ENOTTY,
                                             "Inappropriate ioctl for device")}));

// The identity checks pass here, and the refusal is about what the filesystem and the disk hold.
// The UUID is compared as lower-case text, so the same digits in upper case count as different,
// and 32 letters z pass the length check and fail only here. With 655872 as the expected size, the
// 655360 found is neither of the two planned sizes.
INSTANTIATE_TEST_SUITE_P(
    State, StartRefusals,
    testing::Values(
        RefusalCase{"UuidDiffers", set_word(UUID_ARG, "0aff123456789abcdef00001807fc35e"), STALE},
        RefusalCase{"UuidInUpperCase", set_word(UUID_ARG, "0AFF123456789ABCDEF00001807FC35D"),
                    STALE},
        RefusalCase{"UuidNotHex", set_word(UUID_ARG, "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz"), STALE},
        RefusalCase{"UuidDiffersEvenWhenShrunk",
                    [](WorkerWorld& w, Words& words) {
                      // A filesystem already at the target size is the sign of a resumable start,
                      // but it does not replace the UUID check: another filesystem could have that
                      // size by chance.
                      w.kernel.superblock.block_count = WorkerWorld::TARGET;
                      w.kernel.write_device_image();
                      words[UUID_ARG] = "1aff123456789abcdef00001807fc35d";
                    },
                    STALE},
        RefusalCase{"CountIsNeitherPlannedSize",
                    [](WorkerWorld&, Words& words) { words[EXPECTED_ARG] = "655872"; }, STALE},
        RefusalCase{"HeadHoldsNeitherImage", arrange([](WorkerWorld& w) {
                      // One bit in the last byte is enough, so the whole head has to be compared.
                      // The tail case below changes the first byte instead, which covers the other
                      // edge.
                      std::vector<unsigned char> head = w.old_first;
                      head.back() ^= 1;
                      w.put_head(head);
                    }),
                    STALE},
        RefusalCase{"TailHoldsNeitherImage", arrange([](WorkerWorld& w) {
                      std::vector<unsigned char> tail = w.new_last;
                      tail[0] ^= 1;
                      w.put_tail(tail);
                    }),
                    STALE},
        RefusalCase{"ShrunkButTailHoldsNeither", arrange([](WorkerWorld& w) {
                      // After the shrink each region may hold the old or the new image, since a
                      // commit can stop in between. Zeros are neither, so even a resumed start has
                      // to refuse.
                      w.kernel.superblock.block_count = WorkerWorld::TARGET;
                      w.kernel.write_device_image();
                      w.put_tail(std::vector<unsigned char>(WorkerWorld::TAIL_BYTES, 0));
                    }),
                    STALE}));

// While the filesystem still has its old size, a new head or tail on the disk means that the table
// was replaced too early, and one such region suffices for a refusal. The other cases concern the
// space figures from which the data in use is worked out.
INSTANTIATE_TEST_SUITE_P(
    Target, StartRefusals,
    testing::Values(RefusalCase{"UnshrunkWithNewHead",
                                arrange([](WorkerWorld& w) { w.put_head(w.new_first); }), TARGET},
                    RefusalCase{"UnshrunkWithNewTail",
                                arrange([](WorkerWorld& w) { w.put_tail(w.new_last); }), TARGET},
                    RefusalCase{"UnshrunkWithBothNew", arrange([](WorkerWorld& w) {
                                  w.put_head(w.new_first);
                                  w.put_tail(w.new_last);
                                }),
                                TARGET},
                    // 1.5 GiB - 1 GiB = 131072 blocks in use leaves no byte to spare.
                    RefusalCase{"NoHeadroomAboveTheData", arrange([](WorkerWorld& w) {
                                  // In use is total minus free, 655360 - (655360 - 131072) =
                                  // 131072 blocks. The target needs more than this plus 1 GiB, and
                                  // equality is refused; a later test accepts 131071.
                                  w.kernel.space = {0, 4096, 655360, 655360 - 131072};
                                }),
                                TARGET},
                    RefusalCase{"ZeroFragmentSize",
                                arrange([](WorkerWorld& w) { w.kernel.space.fragment_size = 0; }),
                                TARGET},
                    RefusalCase{"MoreFreeThanTotal", arrange([](WorkerWorld& w) {
                                  // 10 total minus 11 free gives -1, or a huge number in unsigned
                                  // arithmetic, so the figures have to be rejected before the
                                  // subtraction is used.
                                  w.kernel.space = {0, 4096, 10, 11};
                                }),
                                TARGET}));

// A filesystem made on the rest of a disk ends in a part section: the road
// keeps it, asks the kernel for the whole sections and commits once the
// superblocks show the target.
TEST_F(Start, AFilesystemThatEndsInAPartSectionShrinksAndCommits) {
  // 655616 and 393472 are 1280 and 768 sections of 512 blocks, each with the same 256 blocks over.
  // Equal remainders are what makes this target acceptable.
  world.kernel.make_filesystem(655616);
  Words words = world.start_words();
  words[EXPECTED_ARG] = "655616";
  words[TARGET_ARG] = "393472";
  Captured got = start(world, words);
  ASSERT_EQ(wait_for_worker(got), 0) << got.err;
  // The double takes whole sections only and keeps the part past them.
  EXPECT_EQ(block_count_in_copy(world.kernel.device_image(), FIRST_SUPERBLOCK), 393472u);
  EXPECT_EQ(block_count_in_copy(world.kernel.device_image(), SECOND_SUPERBLOCK), 393472u);
  EXPECT_EQ(worker_status(world).substr(0, 15), "phase=complete\n");
  EXPECT_EQ(world.disk_head(), world.new_first);
  EXPECT_EQ(world.disk_tail(), world.new_last);

  // The same start again finds the target and commits again, shrinking nothing.
  WorkerWorld again;
  // Besides the size, the new head is already in place while the tail is still old, as after a
  // commit cut short. A second world is needed because the test process still holds the lock of
  // the first.
  again.kernel.make_filesystem(393472, 655616);
  again.put_head(again.new_first);
  Words again_words = again.start_words();
  again_words[EXPECTED_ARG] = "655616";
  again_words[TARGET_ARG] = "393472";
  Captured resumed = start(again, again_words);
  ASSERT_EQ(wait_for_worker(resumed), 0) << resumed.err;
  long pid = std::stol(resumed.out.substr(resumed.out.find('=') + 1));
  EXPECT_EQ(again.kernel.status_history(),
            (std::vector<std::string>{WorkerWorld::status_text("committing", 0, pid),
                                      WorkerWorld::status_text("complete", 0, pid)}));
  EXPECT_EQ(again.disk_tail(), again.new_last);
}

// On a disk of 4096-byte sectors the regions are whole 4096-byte sectors too.
TEST_F(Start, ADiskOf4096ByteSectorsTakesImagesOfItsSectors) {
  // Head and tail are 24576 and 20480 bytes, and the tail begins at 8388608 - 20480 = 8368128,
  // which is sector 2043 of 4096 bytes. Lengths and offset are all multiples of the sector size,
  // unlike the default images.
  constexpr uint64_t HEAD = 6 * 4096, TAIL = 5 * 4096;
  constexpr uint64_t TAIL_AT = KernelDouble::DISK_BYTES - TAIL;
  world.kernel.disk_sector_bytes = 4096;
  std::vector<unsigned char> images[4];
  const char* names[4] = {"old-first", "old-last", "new-first", "new-last"};
  for (int i = 0; i < 4; ++i) {
    // Even indices are the head images and odd ones the tails, in the order of names.
    images[i].resize(i % 2 == 0 ? HEAD : TAIL);
    // The index is added to each byte, so old and new images of a region, two indices apart,
    // differ at every position. A byte the commit failed to write would therefore show.
    for (size_t b = 0; b < images[i].size(); ++b)
      images[i][b] = static_cast<unsigned char>(b * 7 + i);
    world.rewrite_image_file(names[i], images[i]);
  }
  std::vector<unsigned char> disk(KernelDouble::DISK_BYTES, 0);
  // The disk starts with the old head and tail in place and zeros between them, because a start
  // refuses regions that match neither image. Just the tail offset changes in the words; the
  // disk's size stays the default.
  std::copy(images[0].begin(), images[0].end(), disk.begin());
  std::copy(images[1].begin(), images[1].end(), disk.begin() + TAIL_AT);
  write_file(world.kernel.disk_image(), disk);
  Words words = world.start_words();
  words[TAIL_ARG] = std::to_string(TAIL_AT);
  Captured got = start(world, words);
  ASSERT_EQ(wait_for_worker(got), 0) << got.err;
  EXPECT_EQ(worker_status(world).substr(0, 15), "phase=complete\n");
  disk = read_bytes(world.kernel.disk_image());
  EXPECT_TRUE(std::equal(images[2].begin(), images[2].end(), disk.begin()));
  EXPECT_TRUE(std::equal(images[3].begin(), images[3].end(), disk.begin() + TAIL_AT));
}

TEST_F(Start, OneBlockLessInUseThanTheLimitIsAccepted) {
  // 131071 blocks in use, one fewer than the refused 131072, so the limit is fixed from both
  // sides.
  world.kernel.space = {0, 4096, 655360, 655360 - 131071};
  Captured got = start(world, world.start_words());
  EXPECT_EQ(wait_for_worker(got), 0) << got.err;
}

// 100 MiB in use; a fresh filesystem's logs lie in segments 634-639, their
// entries in the SIT journal: a target of 288256 leaves 551 main segments.
TEST_F(Start, KernelWithoutTheFixIsRefusedAShrinkItWouldLeaveUnmountable) {
  world.kernel.use_unfixed_kernel();
  std::vector<std::string> words = world.start_words();
  // In use are 25600 blocks, and with 1 GiB on top that makes 287744, so 288256 passes the
  // headroom check. What remains is the kernel: 288256 / 512 = 563 segments less 551 main ones
  // puts 12 ahead of the main area, and log segments 634 to 639 would lie beyond the new end.
  words[5] = "288256";
  world.rewrite_image_file(NEW_FIRST_IMAGE, world.new_first);
  std::vector<unsigned char> disk_before = read_bytes(world.kernel.disk_image());
  std::vector<unsigned char> device_before = read_bytes(world.kernel.device_image());
  Captured got = start(world, words);
  EXPECT_EQ(got.status, 1);
  // 333824 blocks are 652 segments, or 640 main ones after the 12 in front: segments 0 to 639, so
  // the highest log segment just survives. The suggestion goes to standard output although the
  // start fails.
  EXPECT_EQ(got.out, "harmless_target=333824\n");
  EXPECT_EQ(got.err, failure_line("worker-target", EOPNOTSUPP, "Operation not supported"));
  EXPECT_EQ(std::count(world.kernel.events.begin(), world.kernel.events.end(), "fork"), 0);
  EXPECT_TRUE(world.kernel.resize_requests.empty());
  EXPECT_TRUE(read_bytes(world.kernel.disk_image()) == disk_before);
  EXPECT_TRUE(read_bytes(world.kernel.device_image()) == device_before);
}

// Under checkpoint=disable the kernel refuses the shrink itself, changing
// nothing: the worker is started and reports the kernel's answer.
TEST_F(Start, CheckpointsDisabledLeaveTheRefusalToTheKernelWithoutTheFix) {
  world.kernel.use_unfixed_kernel();
  // The same kernel and target as in the refusal before; this setting alone makes the start go
  // ahead and leave the answer to the kernel.
  world.kernel.disable_checkpoints();
  std::vector<std::string> words = world.start_words();
  words[5] = "288256";
  world.rewrite_image_file(NEW_FIRST_IMAGE, world.new_first);
  std::vector<unsigned char> device_before = read_bytes(world.kernel.device_image());
  Captured got = start(world, words);
  EXPECT_EQ(got.err, "");
  ASSERT_EQ(wait_for_worker(got), 1) << got.out;
  long pid = std::stol(got.out.substr(got.out.find('=') + 1));
  // "unchanged" tells this end apart from "recovery": the resize failed with EINVAL before
  // anything was written, so the device is byte for byte as before and the old table still fits
  // it.
  EXPECT_EQ(world.kernel.status_history(),
            (std::vector<std::string>{WorkerWorld::status_text("shrinking", 0, pid),
                                      WorkerWorld::status_text("unchanged", EINVAL, pid)}));
  EXPECT_EQ(world.disk_head(), world.old_first);
  EXPECT_TRUE(read_bytes(world.kernel.device_image()) == device_before);
}

// The default target of 393216 blocks keeps 756 main segments, well above log segment 639, so the
// same kernel gets its shrink and the commit follows.
TEST_F(Start, KernelWithoutTheFixStartsAShrinkThatLeavesNothingBehind) {
  world.kernel.use_unfixed_kernel();
  Captured got = start(world, world.start_words());
  EXPECT_EQ(got.err, "");
  ASSERT_EQ(wait_for_worker(got), 0) << got.out;
  EXPECT_EQ(world.disk_head(), world.new_first);
}

TEST_F(Start, ForkFailureDetachesNothing) {
  // The fork comes after all the checks, so a start that would otherwise succeed fails here. No
  // pid may be printed, since there is no worker to wait for, and the old head must still be on
  // the disk.
  world.kernel.fail(Op::Fork, Role::Other, ENOMEM);
  Captured got = start(world, world.start_words());
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, failure_line("worker-fork", ENOMEM, "Cannot allocate memory"));
  EXPECT_EQ(world.disk_head(), world.old_first);
}
}  // namespace
