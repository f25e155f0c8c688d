/*
 * Converts block counts to bytes in use, checking before the subtraction that it cannot wrap.
 */
#include "f2fs/used_bytes.h"

bool used_bytes_of(const SpaceStatus& space, uint64_t* used_bytes) {
  if (space.fragment_size == 0 || space.blocks < space.free_blocks) return false;
  return !__builtin_mul_overflow(space.fragment_size, space.blocks - space.free_blocks, used_bytes);
}
