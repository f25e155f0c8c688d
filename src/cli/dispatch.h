#pragma once

#include "kernel/kernel.h"

// Chooses the command from the argument count and the first argument and
// returns the process's exit status.
int dispatch(Kernel& kernel, int argc, char** argv);
