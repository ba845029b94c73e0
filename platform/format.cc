// printf-style formatting into bounded buffers, strings and standard output.
#include "platform/format.h"

#include <cstdio>
#include <vector>

namespace plat {

int kqvsprintf(char* buffer, size_t n, const char* format, va_list args) {
  if (buffer == nullptr || n == 0) return 0;
  if (format == nullptr) {
    buffer[0] = '\0';
    return 0;
  }
  int full = std::vsnprintf(buffer, n, format, args);
  if (full < 0) {
    // An encoding failure leaves no usable text; callers add the count to
    // a cursor, so answer an empty text rather than a negative count.
    buffer[0] = '\0';
    return 0;
  }
  if (static_cast<size_t>(full) >= n) return static_cast<int>(n - 1);
  return full;
}

int kqsprintf(char* buffer, size_t n, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int r = kqvsprintf(buffer, n, format, args);
  va_end(args);
  return r;
}

std::string stdvsprintf(const char* format, va_list args) {
  if (format == nullptr) return std::string();
  char small[256];
  va_list again;
  va_copy(again, args);
  int full = std::vsnprintf(small, sizeof small, format, args);
  if (full < 0) {
    va_end(again);
    return std::string();
  }
  if (static_cast<size_t>(full) < sizeof small) {
    va_end(again);
    return std::string(small, static_cast<size_t>(full));
  }
  std::vector<char> big(static_cast<size_t>(full) + 1);
  std::vsnprintf(big.data(), big.size(), format, again);
  va_end(again);
  return std::string(big.data(), static_cast<size_t>(full));
}

std::string _stdsprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = stdvsprintf(format, args);
  va_end(args);
  return text;
}

int _stdprintf(const char* format, ...) {
  // stdio's stdout, the same buffer as std::printf.
  va_list args;
  va_start(args, format);
  int r = std::vprintf(format, args);
  va_end(args);
  return r;
}

int kqsscanf(const char* text, const char* format, ...) {
  if (text == nullptr || format == nullptr) return -1;
  va_list args;
  va_start(args, format);
  int r = std::vsscanf(text, format, args);
  va_end(args);
  return r;
}

}  // namespace plat
