#pragma once

#include "kernel/kernel.h"

// Shrinks the mounted filesystem to target_text blocks in the calling process
// and proves the new size by reading the superblocks back.
int run_shrink(Kernel& kernel, const char* mount_path, const char* dev_path,
               const char* expected_text, const char* target_text);
