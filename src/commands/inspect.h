/*
 * Declares the command that reports on a mount and stops there.
 */
#pragma once

#include "kernel/kernel.h"

int run_inspect(Kernel& kernel, const char* mount_path, const char* dev_path);
