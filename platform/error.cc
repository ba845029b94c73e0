// Error reporter: one line on standard error under the command's name.
#include "platform/error.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/format.h"

namespace plat {

ErrorInfo _error_info_;

void error(int level, const char* format, ...) {
  std::string text;
  if (format != nullptr) {
    va_list args;
    va_start(args, format);
    text = stdvsprintf(format, args);
    va_end(args);
  }
  if (!text.empty() && text.back() == '\n') text.pop_back();
  const char* id = _error_info_.id != nullptr ? _error_info_.id : "";
  int severity = level & 0xff;

  std::string line;
  if (level & 0x800) {
    line = "Usage: ";
    if (*id != '\0') line += std::string(id) + " ";
    line += text;
  } else {
    if (*id != '\0') line = std::string(id) + ": ";
    if (severity == ERROR_WARNING) line += "warning: ";
    line += text;
  }
  line += '\n';
  // What the program printed before must come first when both streams go
  // to the same place.
  std::fflush(stdout);
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  if (severity >= ERROR_ERROR) ++_error_info_.errors;
}

}  // namespace plat
