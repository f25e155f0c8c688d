/*
 * Builds the state a worker test starts from: four distinct images stored as files in the work
 * directory, the old pair also written to the two ends of the disk image. Tests change or read
 * those ends through the put and disk methods and can compare them with the image members. The
 * worker's input comes either as command words or as a ready plan with open descriptors.
 */
#include "support/worker_world.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "worker/online_lock.h"
#include "worker/worker_files.h"

namespace {
// The seed term keeps the images apart at every index: byte 0 is 101, 202, 47 and 148 for seeds 1
// to 4. i * 29 alone repeats every 256 bytes, so i >> 9 adds one per 512 bytes and makes a
// misplaced block show.
std::vector<unsigned char> pattern(size_t length, unsigned seed) {
  std::vector<unsigned char> bytes(length);
  for (size_t i = 0; i < length; ++i)
    bytes[i] = static_cast<unsigned char>(i * 29 + seed * 101 + (i >> 9));
  return bytes;
}

// Opens without O_CREAT or O_TRUNC: the file must already exist, and bytes outside the written
// range keep their values.
void put_at(const std::string& path, uint64_t offset, const std::vector<unsigned char>& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0 || pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) !=
                    static_cast<ssize_t>(bytes.size()))
    std::abort();
  close(fd);
}

std::vector<unsigned char> get_at(const std::string& path, uint64_t offset, size_t length) {
  std::vector<unsigned char> bytes(length);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 ||
      pread(fd, bytes.data(), length, static_cast<off_t>(offset)) != static_cast<ssize_t>(length))
    std::abort();
  close(fd);
  return bytes;
}
}  // namespace

WorkerWorld::WorkerWorld()
    : old_first(pattern(HEAD_BYTES, 1)),
      old_last(pattern(TAIL_BYTES, 2)),
      new_first(pattern(HEAD_BYTES, 3)),
      new_last(pattern(TAIL_BYTES, 4)) {
  // 25600 blocks of 4096 bytes are the 100 MiB in use, which leaves 629760 of the 655360.
  kernel.space = {0, 4096, 655360, 655360 - 25600};
  rewrite_image_file(OLD_FIRST_IMAGE, old_first);
  rewrite_image_file(OLD_LAST_IMAGE, old_last);
  rewrite_image_file(NEW_FIRST_IMAGE, new_first);
  rewrite_image_file(NEW_LAST_IMAGE, new_last);
  put_head(old_first);
  put_tail(old_last);
}

void WorkerWorld::rewrite_image_file(const char* name, const std::vector<unsigned char>& bytes) {
  write_file(kernel.work_dir() + "/" + name, bytes);
}

void WorkerWorld::put_head(const std::vector<unsigned char>& image) {
  put_at(kernel.disk_image(), 0, image);
}

void WorkerWorld::put_tail(const std::vector<unsigned char>& image) {
  put_at(kernel.disk_image(), TAIL_OFFSET, image);
}

std::vector<unsigned char> WorkerWorld::disk_head() const {
  return get_at(kernel.disk_image(), 0, HEAD_BYTES);
}

std::vector<unsigned char> WorkerWorld::disk_tail() const {
  return get_at(kernel.disk_image(), TAIL_OFFSET, TAIL_BYTES);
}

// The uuid is taken from kernel.superblock at the time of the call, so a test that changes it
// beforehand gets matching words.
std::vector<std::string> WorkerWorld::start_words() const {
  return {"qorin-f2fs-online",
          "start",
          KernelDouble::MOUNT,
          KernelDouble::DEVICE,
          std::to_string(EXPECTED),
          std::to_string(TARGET),
          KernelDouble::DISK,
          std::to_string(TAIL_OFFSET),
          std::to_string(KernelDouble::DISK_BYTES),
          uuid_text(kernel.superblock.uuid),
          KernelDouble::WORK_DIR};
}

// The four descriptors stay open in the returned plan; nothing here closes them.
WorkerPlan WorkerWorld::plan(bool needs_shrink) {
  if (chdir(kernel.work_dir().c_str()) != 0) std::abort();
  WorkerPlan plan{};
  plan.lock_fd = acquire_online_lock(kernel);
  plan.mount_fd = kernel.open(KernelDouble::MOUNT, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  plan.dev_fd = kernel.open(KernelDouble::DEVICE, O_RDONLY | O_DIRECT | O_CLOEXEC, 0);
  plan.disk_fd = kernel.open(KernelDouble::DISK, O_RDWR | O_CLOEXEC, 0);
  plan.old_first = load_image(kernel, OLD_FIRST_IMAGE);
  plan.old_last = load_image(kernel, OLD_LAST_IMAGE);
  plan.new_first = load_image(kernel, NEW_FIRST_IMAGE);
  plan.new_last = load_image(kernel, NEW_LAST_IMAGE);
  plan.expected = EXPECTED;
  plan.target = TARGET;
  plan.tail_offset = TAIL_OFFSET;
  if (read_superblocks(kernel, plan.dev_fd, &plan.current) != 0) std::abort();
  plan.needs_shrink = needs_shrink;
  if (plan.lock_fd < 0 || plan.mount_fd < 0 || plan.dev_fd < 0 || plan.disk_fd < 0 ||
      is_empty(plan.new_first))
    std::abort();
  // Drops the events gathered during this setup, so a test sees only those that follow.
  kernel.events.clear();
  return plan;
}

// Each line, the last included, ends in a newline: ("x", 5, 42) gives
// "phase=x\nerrno=5\npid=42\n".
std::string WorkerWorld::status_text(const char* phase, int error_number, long pid) {
  return std::string("phase=") + phase + "\nerrno=" + std::to_string(error_number) +
         "\npid=" + std::to_string(pid) + "\n";
}
