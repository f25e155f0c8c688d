/*
 * Runs the shared mount proof with its report and goes no further.
 */
#include "commands/inspect.h"

#include "commands/proven_mount.h"

int run_inspect(Kernel& kernel, const char* mount_path, const char* dev_path) {
  ProvenMount mount;
  return prove_and_report_mount(kernel, mount_path, dev_path, &mount);
}
