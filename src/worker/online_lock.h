#pragma once

#include "kernel/kernel.h"
#include "worker/worker_files.h"

// Opens the lock file (creating it, never through a symbolic link). The
// descriptor is deliberately inherited across fork and exec: the lock must
// outlive the starting process. Returns the descriptor or -1.
int open_online_lock(Kernel& kernel);

// Opens the lock file and takes the exclusive lock without waiting. Returns
// the descriptor holding the lock, or -1 with the errno of the open or the lock.
int acquire_online_lock(Kernel& kernel);
