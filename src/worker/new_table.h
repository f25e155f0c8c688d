#pragma once

#include <cstdint>

#include "kernel/kernel.h"
#include "worker/worker_plan.h"

// Whether the new images may be committed without cutting the filesystem.
// Where the old images are a GUID partition table (gpt_table_of_images takes
// them at the disk's sector size: the disk has been proved to hold them or
// the new ones), the new images must be one too, and their entry for the
// partition that holds the filesystem (found as table-images finds it, or,
// for a mapping straight onto the disk, the old entry that holds it) must
// keep the old entry's first LBA, which must be the kernel's partition's, and
// hold the filesystem at plan.target blocks, with no other entry reaching into
// it and neither image written over it. Images that are no such table are
// the caller's bytes and taken as they are. Returns 0, or -1 with errno
// EINVAL: whatever cannot be shown to keep the filesystem is refused.
int check_new_table(Kernel& kernel, const WorkerPlan& plan, uint64_t sector_bytes,
                    uint64_t disk_bytes);
