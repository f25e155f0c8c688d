/*
 * Prints to standard error, which keeps standard output for reports; status 2 differs from a
 * failure's 1.
 */
#include "cli/usage.h"

#include <cstdio>

#include "base/failure.h"

int print_usage(const char* program_name) {
  (void)std::fprintf(stderr,
                     "usage: %s inspect|probe MOUNT BLOCKDEV; shrink MOUNT BLOCKDEV "
                     "EXPECTED_BLOCKS TARGET_BLOCKS\n",
                     program_name);
  return EXIT_USAGE;
}
