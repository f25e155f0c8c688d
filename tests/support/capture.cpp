/*
 * Runs a callback with descriptors 1 and 2 pointed at scratch files, then puts them back and reads
 * the files. The flushes around the run keep earlier text out of the files and get the command's
 * last text into them.
 */
#include "support/capture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "support/scratch_dir.h"

namespace {
int redirect(int target, const std::string& path) {
  int saved = dup(target);
  FILE* file = std::fopen(path.c_str(), "w");
  if (saved < 0 || file == nullptr) std::abort();
  dup2(fileno(file), target);
  std::fclose(file);
  return saved;
}

void restore(int target, int saved) {
  dup2(saved, target);
  close(saved);
}
}  // namespace

Captured capture(const std::function<int()>& command) {
  ScratchDir dir;
  std::fflush(stdout);
  std::fflush(stderr);
  int saved_out = redirect(1, dir.file("out"));
  int saved_err = redirect(2, dir.file("err"));
  // Static because stdout may go on using this buffer after the function returns.
  static char buffer[1 << 16];
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  int status = command();
  std::fflush(stdout);
  std::fflush(stderr);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  restore(1, saved_out);
  restore(2, saved_err);
  return Captured{status, read_text(dir.file("out")), read_text(dir.file("err"))};
}

long captured_stdout_bytes() {
  // Text still in the stdio buffer is not counted.
  struct stat st;
  return fstat(1, &st) == 0 ? static_cast<long>(st.st_size) : -1;
}
