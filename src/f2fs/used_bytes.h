#pragma once

#include <cstdint>

#include "kernel/kernel.h"

// The bytes in use as the mounted filesystem counts them; false when the
// figures are inconsistent or the product does not fit in 64 bits.
bool used_bytes_of(const SpaceStatus& space, uint64_t* used_bytes);
