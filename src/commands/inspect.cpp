#include "commands/inspect.h"

#include "commands/preamble.h"

int run_inspect(Kernel& kernel, const char* mount_path, const char* dev_path) {
  ForegroundContext context;
  return run_preamble(kernel, mount_path, dev_path, &context);
}
