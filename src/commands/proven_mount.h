#pragma once

#include <cstdint>

#include "f2fs/superblock.h"
#include "kernel/kernel.h"

// A mount proved to be the writable F2FS on its device, as inspect, probe
// and shrink go on from it.
struct ProvenMount {
  int mount_fd;
  int dev_fd;
  uint64_t device;  // the mount's device number (st_dev)
  SuperblockInfo first;
  uint64_t mapped_bytes;
  uint64_t used_bytes;
};

// Proves that dev_path is the device of the writable F2FS mounted at
// mount_path, prints the report and flushes it. Returns EXIT_OK and fills
// mount, or reports the failure and returns EXIT_FAILED.
int prove_and_report_mount(Kernel& kernel, const char* mount_path, const char* dev_path,
                           ProvenMount* mount);
