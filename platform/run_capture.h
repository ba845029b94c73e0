// Running a program and reading what it writes: the reading counterpart of
// kqpopen (stream.h), for programs whose whole output is wanted at once.
#pragma once

#include <string>

namespace plat {

// What a finished program left: its exit status (128 + the signal number
// when a signal ended it), and all it wrote on standard output and error.
struct CaptureResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Starts argv[0] (looked up on PATH when it holds no '/') with the given
// argument vector, no shell in between, standard input on /dev/null, and
// reads its standard output and error to their end, then waits for it.
// Answers 0 when the program ran (whatever its exit status), -1 with errno
// set when it could not be started (ENOENT: no such program).
int run_capture(const char* const argv[], CaptureResult* result);

}  // namespace plat
