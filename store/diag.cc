#include "store/diag.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/error.h"
#include "platform/format.h"
#include "platform/path.h"

namespace vorn {

int debug_level = 0;
bool diag_to_stderr = false;
int failure_count = 0;
void (*diag_before_print)() = nullptr;

namespace {

constexpr size_t kMessageSize = 1024;

struct ErrnoKeeper {
  int saved = errno;
  ~ErrnoKeeper() { errno = saved; }
};

// Whether a message is an error line: "<ERR>" after any tabs.
bool is_error_line(const char* message) {
  while (*message == '\t') ++message;
  return std::strncmp(message, "<ERR>", 5) == 0;
}

}  // namespace

void diag_vlog(int level, const char* format, va_list args) {
  if (level != 0 && (debug_level == 0 || level > debug_level)) return;
  // Printing leaves errno as the failure left it, for the reason line that
  // follows the message.
  const ErrnoKeeper keep;
  if (diag_before_print != nullptr) diag_before_print();
  char message[kMessageSize];
  message[0] = '\0';
  plat::kqvsprintf(message, sizeof message, format, args);
  if (level == 0 && is_error_line(message)) note_failure();
  if (diag_to_stderr) {
    if (level == 0)
      std::fprintf(stderr, "%s\n", message);
    else
      std::fprintf(stderr, "[%d] %s\n", level, message);
    return;
  }
  if (level == 0)
    plat::_stdprintf("%s\n", message);
  else
    plat::_stdprintf("[%d] %s\n", level, message);
}

void diag_log(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  diag_vlog(level, format, args);
  va_end(args);
}

void note_failure() { ++failure_count; }

void diag_reason(const char* path, const char* format, ...) {
  if (diag_before_print != nullptr) {
    const ErrnoKeeper keep;
    diag_before_print();
  }
  va_list args;
  va_start(args, format);
  std::string reason = plat::stdvsprintf(format, args);
  va_end(args);
  plat::error(0, "%s: %s", path != nullptr ? path : "", reason.c_str());
}

void diag_errno(const char* path, int error_number) {
  diag_reason(path, "%s", std::strerror(error_number));
}

void print_usage(const char* text) {
  if (diag_to_stderr)
    std::fprintf(stderr, "Usage: %s\n", text);
  else
    plat::_stdprintf("Usage: %s\n", text);
}

// Fields are stored in fields[0..]: an empty field between two separators,
// or before a leading one, counts; a separator at the very end adds none;
// text after the max-th field's separator is ignored.  The slots from the
// count up to max - 1 point where scanning stopped.  Answers the count.
int split_fields(char* text, char** fields, int max, char separator) {
  char* p = text;
  int i = 0;
  while (i < max && *p != '\0') {
    fields[i++] = p;
    while (*p != '\0' && *p != separator) ++p;
    if (*p == '\0') break;
    *p++ = '\0';
  }
  for (int j = i; j < max; ++j) fields[j] = p;
  return i;
}

// Moves the non-empty fields among the first count to the front, in order;
// answers their number.  The slots behind them keep what they held.
int compact_fields(char** fields, int count) {
  int kept = 0;
  for (int i = 0; i < count; ++i) {
    if (fields[i] != nullptr && fields[i][0] != '\0') fields[kept++] = fields[i];
  }
  return kept;
}

void* memdup(const void* data, size_t size) {
  // A zero-size copy still gets a block of its own, so that null always
  // means the heap is exhausted.
  void* block = std::malloc(size != 0 ? size : 1);
  if (block != nullptr && size != 0) std::memcpy(block, data, size);
  return block;
}

char* canonical_copy(const char* path, char* buffer) {
  const size_t len = std::strlen(path);
  if (len >= static_cast<size_t>(kPathMax)) return nullptr;  // would not fit whole
  std::memcpy(buffer, path, len + 1);
  return plat::pathcanon(buffer, 3) != nullptr ? buffer : nullptr;
}

}  // namespace vorn
