#pragma once

#include "kernel/kernel.h"

// Prints busy=1 while a worker holds the online lock, busy=0 otherwise.
int run_lock_status(Kernel& kernel);
