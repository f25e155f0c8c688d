/*
 * Matches the first argument and the argument count to one command and returns that command's
 * status. Whatever matches no pair ends in the usage text, so a known command with a wrong count
 * is answered like an unknown one; "start" is the exception.
 */
#include "cli/dispatch.h"

#include <cerrno>
#include <cstring>

#include "base/failure.h"
#include "cli/usage.h"
#include "commands/inspect.h"
#include "commands/probe.h"
#include "commands/shrink.h"
#include "commands/table_images.h"
#include "worker/lock_status.h"
#include "worker/start.h"

namespace {
constexpr const char* DEFAULT_PROGRAM_NAME = "qorin-f2fs-online";

bool is(const char* argument, const char* command) { return std::strcmp(argument, command) == 0; }
}  // namespace

int dispatch(Kernel& kernel, int argc, char** argv) {
  const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : DEFAULT_PROGRAM_NAME;
  if (argc < 2) return print_usage(program);
  const char* command = argv[1];

  if (is(command, "start")) {
    // The 2 covers the program and command names. A wrong count gets a failure line and
    // EXIT_FAILED here, not the usage text.
    if (argc != 2 + START_OPERAND_COUNT) return report_failure_with("worker-arguments", EINVAL);
    return run_start(kernel, start_operands(argv + 2));
  }
  if (argc == 2 && is(command, "lock-status")) return run_lock_status(kernel);
  if (argc == 4 && is(command, "inspect")) return run_inspect(kernel, argv[2], argv[3]);
  if (argc == 4 && is(command, "probe")) return run_probe(kernel, argv[2], argv[3]);
  if (argc == 6 && is(command, "shrink"))
    return run_shrink(kernel, argv[2], argv[3], argv[4], argv[5]);
  if (argc == 6 && is(command, "table-images"))
    return run_table_images(kernel, argv[2], argv[3], argv[4], argv[5]);
  return print_usage(program);
}
