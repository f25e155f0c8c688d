#pragma once

#include "kernel/kernel.h"

// Where an integrator states that kernels carry the upstream change "f2fs:
// flush SIT journal during filesystem resize": one `uname -r` release a line,
// in a regular file owned by root that no one else may write. A statement
// names the releases it was checked for, so a kernel of another release is
// not taken on its word.
constexpr const char* RESIZE_FIX_STATEMENT = "/etc/qorin-f2fs-online/resize-fix-kernels";

// Whether the running kernel is known to carry that change: its upstream
// release is one of the stable releases that took it, or the integrator said
// so. Any doubt answers false.
bool kernel_has_resize_fix(Kernel& kernel);
