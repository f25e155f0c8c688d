#include "worker/worker.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>

#include "base/failure.h"
#include "f2fs/checkpoint.h"
#include "f2fs/superblock.h"
#include "shrink/shrink_guard.h"
#include "shrink/shrink_target.h"
#include "worker/image_store.h"
#include "worker/status_file.h"
#include "worker/worker_files.h"

namespace {
constexpr int COMMIT_ERRNO = EIO;

// The log must be a plain file: a FIFO would stall the worker and a device
// node would receive its output.
int open_log(Kernel& kernel) {
  int fd = kernel.open(WORKER_LOG,
                       O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  FileStatus status;
  if (kernel.file_status(fd, &status) != 0 || status.type != FILE_TYPE_REGULAR) return -1;
  return fd;
}

bool redirect_output(Kernel& kernel) {
  int log_fd = open_log(kernel);
  int null_fd = kernel.open("/dev/null", O_RDONLY | O_CLOEXEC, 0);
  if (log_fd < 0 || null_fd < 0) return false;
  kernel.duplicate_onto(null_fd, 0);
  kernel.duplicate_onto(log_fd, 1);
  kernel.duplicate_onto(log_fd, 2);
  (void)kernel.close(null_fd);
  (void)kernel.close(log_fd);
  return true;
}

// Returns true when the filesystem now has plan.target blocks, and fills
// after with its superblock. No flush comes between the request and the
// read-back: the superblocks are read straight from the device, and a failed
// request may still have changed the size.
bool shrink(Kernel& kernel, const WorkerPlan& plan, SuperblockInfo* after) {
  write_status(kernel, "shrinking", 0);
  if (kernel.sync_filesystem(plan.mount_fd) != 0) {
    write_status(kernel, "failed", errno);
    return false;
  }
  // The start judged the device before its fork; writers may have changed
  // it since, so the worker judges again after its own flush. It names no
  // other target, so it seeks none.
  ShrinkGuard guard;
  if (guard_shrink(kernel, plan.mount_fd, plan.dev_fd, plan.current, plan.target, plan.target,
                   &guard) != 0) {
    // Only a request for the size it has may have changed the filesystem.
    if (guard.asked_kernel)
      write_status(kernel, "recovery", EIO);
    else
      write_status(kernel, "failed", errno);
    return false;
  }
  if (!guard.allowed) {
    write_status(kernel, "unchanged", UNFIXED_KERNEL_ERRNO);
    return false;
  }
  bool request_failed =
      kernel.resize_filesystem(plan.mount_fd, resize_request(plan.expected, plan.target,
                                                             plan.current.section_blocks)) != 0;
  int request_errno = errno;
  if (read_superblocks(kernel, plan.dev_fd, after) != 0) {
    write_status(kernel, "recovery", errno);
    return false;
  }
  if (request_failed && after->block_count == plan.current.block_count) {
    write_status(kernel, "unchanged", request_errno);
    return false;
  }
  if (after->block_count != plan.target) {
    write_status(kernel, "recovery", EIO);
    return false;
  }
  return true;
}

// Tail first: the head holds the primary table, which is read first, so the
// disk changes over to the new table with the last write, once the new
// backup is already in place. A filesystem whose checkpoint its superblock
// does not admit would not mount again; the table is not cut to fit it until
// it has been repaired offline.
bool commit(Kernel& kernel, const WorkerPlan& plan, const SuperblockInfo& shrunk) {
  write_status(kernel, "committing", 0);
  if (kernel.sync_filesystem(plan.mount_fd) != 0) {
    write_status(kernel, "recovery", COMMIT_ERRNO);
    return false;
  }
  if (check_checkpoint(kernel, plan.dev_fd, shrunk) != 0) {
    write_status(kernel, "recovery", errno == EUCLEAN ? EUCLEAN : COMMIT_ERRNO);
    return false;
  }
  if (!write_region(kernel, plan.disk_fd, plan.new_last, plan.tail_offset) ||
      !write_region(kernel, plan.disk_fd, plan.new_first, 0)) {
    write_status(kernel, "recovery", COMMIT_ERRNO);
    return false;
  }
  write_status(kernel, "complete", 0);
  return true;
}
}  // namespace

int run_worker(Kernel& kernel, const WorkerPlan& plan) {
  kernel.new_session();
  kernel.ignore_hangup_and_broken_pipe();
  if (!redirect_output(kernel)) return EXIT_FAILED;
  SuperblockInfo shrunk = plan.current;
  if (plan.needs_shrink && !shrink(kernel, plan, &shrunk)) return EXIT_FAILED;
  if (!commit(kernel, plan, shrunk)) return EXIT_FAILED;
  (void)kernel.close(plan.disk_fd);
  (void)kernel.close(plan.dev_fd);
  (void)kernel.close(plan.mount_fd);
  (void)kernel.close(plan.lock_fd);
  return EXIT_OK;
}

int launch_worker(Kernel& kernel, const WorkerPlan& plan) {
  kernel.ignore_hangup_and_broken_pipe();
  pid_t pid = kernel.fork();
  if (pid < 0) return report_failure("worker-fork");
  if (pid == 0) kernel.exit_now(run_worker(kernel, plan));
  (void)std::printf("worker_started=%ld\n", static_cast<long>(pid));
  return EXIT_OK;
}
