/*
 * Probes the online lock by trying to take it without waiting, prints the outcome and closes the
 * descriptor.
 */
#include "worker/lock_status.h"

#include <cstdio>

#include "base/failure.h"
#include "worker/online_lock.h"

int run_lock_status(Kernel& kernel) {
  int fd = open_online_lock(kernel);
  if (fd < 0) return report_failure("worker-lock-status");
  // Any failed try counts as busy, whatever its errno.
  bool busy = kernel.try_lock_exclusive(fd) != 0;
  (void)std::printf("busy=%d\n", busy ? 1 : 0);
  (void)kernel.close(fd);
  return EXIT_OK;
}
