/*
 * Pairs posix_memalign with free; posix_memalign returns its error instead of setting errno, so
 * the code is copied there for callers.
 */
#include "base/aligned_memory.h"

#include <cerrno>
#include <cstdlib>

void* allocate_aligned(size_t alignment, size_t length) {
  void* memory = nullptr;
  int allocation_error = posix_memalign(&memory, alignment, length);
  if (allocation_error != 0) {
    errno = allocation_error;
    return nullptr;
  }
  return memory;
}

void free_aligned(void* memory) {
  int saved_errno = errno;
  std::free(memory);
  errno = saved_errno;
}
