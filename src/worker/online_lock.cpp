/*
 * Opens the lock file and, for acquire_online_lock, locks it through the descriptor that the
 * caller then keeps.
 */
#include "worker/online_lock.h"

#include <fcntl.h>

#include <cerrno>

int open_online_lock(Kernel& kernel) {
  return kernel.open(LOCK_PATH, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
}

int acquire_online_lock(Kernel& kernel) {
  int fd = open_online_lock(kernel);
  if (fd < 0) return -1;
  if (kernel.try_lock_exclusive(fd) != 0) {
    // Saved because close may overwrite errno.
    int lock_errno = errno;
    (void)kernel.close(fd);
    errno = lock_errno;
    return -1;
  }
  return fd;
}
