#pragma once

#include "kernel/kernel.h"

// The worker directory must be one entry directly under /dev whose name
// starts with WORK_DIR_PREFIX: a further slash could lead the files made in
// it anywhere ("/dev/qorin-online-x/../../etc").
bool valid_work_dir(const char* work_dir);

// Makes work_dir the current directory without following a symbolic link in
// its place. Returns 0, or -1 with errno set.
int enter_work_dir(Kernel& kernel, const char* work_dir);
