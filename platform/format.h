// printf-style formatting into buffers and to standard output, and scanning.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

namespace plat {

// Formats into buffer, bounded by n (n - 1 characters and a NUL at most).
// Answers the count of characters written (not counting the NUL), which is
// less than the full length when the text was cut.
int kqsprintf(char* buffer, size_t n, const char* format, ...) __attribute__((format(printf, 3, 4)));
int kqvsprintf(char* buffer, size_t n, const char* format, va_list args);

// Unbounded formatting: the whole text as a string.
std::string _stdsprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string stdvsprintf(const char* format, va_list args);

// Formats to standard output; answers the count written.
int _stdprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// sscanf: answers the count of conversions made.
int kqsscanf(const char* text, const char* format, ...) __attribute__((format(scanf, 2, 3)));

}  // namespace plat
