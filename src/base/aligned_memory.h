#pragma once

#include <cstddef>

// Memory whose start suits direct I/O. Returns it, or nullptr with errno set
// to the allocator's answer.
void* allocate_aligned(size_t alignment, size_t length);

// Frees what allocate_aligned returned and leaves errno as it was, so that
// the reason a read through the memory failed survives the clean-up.
void free_aligned(void* memory);
