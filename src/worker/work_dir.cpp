/*
 * Judges a worker directory's path by its text alone and, separately, makes a directory the
 * current one through a descriptor.
 */
#include "worker/work_dir.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "worker/worker_files.h"

bool valid_work_dir(const char* work_dir) {
  size_t prefix_length = std::strlen(WORK_DIR_PREFIX);
  if (std::strncmp(work_dir, WORK_DIR_PREFIX, prefix_length) != 0) return false;
  return std::strchr(work_dir + prefix_length, '/') == nullptr;
}

int enter_work_dir(Kernel& kernel, const char* work_dir) {
  int fd = kernel.open(work_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return -1;
  int result = kernel.change_directory(fd);
  // Closing the descriptor may overwrite errno, so the value change_directory left is kept for the
  // caller.
  int saved_errno = errno;
  (void)kernel.close(fd);
  errno = saved_errno;
  return result;
}
