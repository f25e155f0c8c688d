#pragma once

#include <functional>
#include <string>

struct Captured {
  int status;
  std::string out;
  std::string err;
};

// Runs a command with standard output and standard error sent to files, and
// returns what each received. Standard output is fully buffered during the
// run, as it is when the caller reads it through a pipe, so the command's own
// flushes decide what is out when.
Captured capture(const std::function<int()>& command);

// Bytes the command has pushed out to standard output so far (inside capture).
long captured_stdout_bytes();
