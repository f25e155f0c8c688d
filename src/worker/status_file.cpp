#include "worker/status_file.h"

#include <fcntl.h>

#include <cstdio>

#include "worker/worker_files.h"

void write_status(Kernel& kernel, const char* phase, int error_number) {
  // Created afresh, never opened in place: whatever else sits under the name
  // (a device node, a hard link to another file) must not receive the status.
  (void)kernel.remove(STATUS_FILE_NEW);
  int fd = kernel.open(STATUS_FILE_NEW, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char text[128];
  int length = std::snprintf(text, sizeof text, "phase=%s\nerrno=%d\npid=%ld\n", phase,
                             error_number, static_cast<long>(kernel.process_id()));
  if (length > 0) (void)kernel.write_at(fd, text, static_cast<size_t>(length), 0);
  (void)kernel.sync_file(fd);
  (void)kernel.close(fd);
  (void)kernel.rename(STATUS_FILE_NEW, STATUS_FILE);
}
