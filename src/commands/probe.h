#pragma once

#include "kernel/kernel.h"

// Asks the kernel to resize the filesystem to the size it already has and
// checks that nothing changed: proof that online resize works on this mount.
int run_probe(Kernel& kernel, const char* mount_path, const char* dev_path);
