// Error reporter: messages on standard error under the command's name, with
// a count of the errors reported.
#pragma once

namespace plat {

struct ErrorInfo {
  const char* id = nullptr;  // command name, set by main()
  int errors = 0;            // errors reported so far
};

extern ErrorInfo _error_info_;

// Level word: the low byte is the level (0 info, 1 warning, 2 error,
// 4 usage), 0x800 marks a usage report.  Levels 2 and up raise the count.
// A usage report prints "Usage: <id> <text>".  Never exits.
constexpr int ERROR_WARNING = 1;
constexpr int ERROR_ERROR = 2;
constexpr int ERROR_USAGE = 0x804;

void error(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace plat
