#pragma once

#include "kernel/kernel.h"
#include "worker/worker_files.h"

// Checks the nine operands of "start" and what the disk holds, then detaches
// the worker. argv is the whole argument vector, argv[1] being "start".
int run_start(Kernel& kernel, char** argv);
