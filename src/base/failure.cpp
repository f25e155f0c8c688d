/*
 * Prints one line for a failed stage; errno is copied before the output call, which may change it.
 */
#include "base/failure.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

int report_failure(const char* stage) {
  int error_number = errno;
  (void)std::fprintf(stderr, "FAILED stage=%s errno=%d message=%s\n", stage, error_number,
                     std::strerror(error_number));
  return EXIT_FAILED;
}

int report_failure_with(const char* stage, int error_number) {
  errno = error_number;
  return report_failure(stage);
}
