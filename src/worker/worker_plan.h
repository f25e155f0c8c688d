#pragma once

#include <cstdint>

#include "f2fs/superblock.h"
#include "worker/image_store.h"

// Everything the detached worker needs, opened and checked by the start.
struct WorkerPlan {
  int lock_fd;
  int mount_fd;
  int dev_fd;
  int disk_fd;
  ImageBuffer old_first;
  ImageBuffer old_last;
  ImageBuffer new_first;
  ImageBuffer new_last;
  uint64_t expected;
  uint64_t target;
  uint64_t tail_offset;
  SuperblockInfo current;
  bool needs_shrink;
};
