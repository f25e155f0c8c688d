#pragma once

#include "kernel/kernel.h"

// Writes into work_dir the four partition-table images that "start" takes
// for shrinking the filesystem on dev_path to target_text blocks: the regions
// of disk_path's table as they are, and as they are with only the end of the
// filesystem's partition moved; then prints what "start" needs of the disk.
int run_table_images(Kernel& kernel, const char* disk_path, const char* dev_path,
                     const char* target_text, const char* work_dir);
