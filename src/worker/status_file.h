#pragma once

#include "kernel/kernel.h"

// Replaces "status" in the current directory as a whole; a reader sees the
// previous file or this one, never a mixture. Failures are not reported: the
// worker has nobody to report them to.
void write_status(Kernel& kernel, const char* phase, int error_number);
