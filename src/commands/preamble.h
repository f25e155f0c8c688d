#pragma once

#include <cstdint>

#include "kernel/kernel.h"
#include "volume/superblock.h"

struct ForegroundContext {
  int mount_fd;
  int dev_fd;
  SuperblockInfo first;
  uint64_t mapped_bytes;
  uint64_t used_bytes;
};

// Proves that dev_path is the device of the writable F2FS mounted at
// mount_path, prints the report and flushes it. Returns EXIT_OK and fills
// context, or reports the failure and returns EXIT_FAILED.
int run_preamble(Kernel& kernel, const char* mount_path, const char* dev_path,
                 ForegroundContext* context);
