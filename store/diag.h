// Diagnostic log, usage line and small text helpers.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace vorn {

constexpr int kPathMax = 1024;  // path, name and message buffers

// Process-wide debug level; revget's -d sets it.
extern int debug_level;
extern bool diag_to_stderr;

// Prints one message on standard output: level 0 always as "text\n"; level
// N > 0 only when debug_level != 0 and N <= debug_level, as "[N] text\n".
// The text is cut to 1023 characters.  With diag_to_stderr set (a program
// whose standard output carries data) the messages and the usage line go to
// standard error instead.
void diag_log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// When set, called before any message or reason line is printed: a program
// that holds result lines back prints them first, so lines keep their order.
extern void (*diag_before_print)();
void diag_vlog(int level, const char* format, va_list args);

// Says why the failure just reported failed: one line "PROGRAM: PATH:
// REASON" on standard error, after whatever standard output holds, so that
// damage, a full disk and a permission are told apart.  The result lines on
// standard output stay as they are; this line comes beside them.  Counts
// nothing: the failure line it follows does.  diag_errno gives the system's
// text for an error number as the reason.
void diag_reason(const char* path, const char* format, ...) __attribute__((format(printf, 2, 3)));
void diag_errno(const char* path, int error_number);

// Prints "Usage: text\n" on standard output.
void print_usage(const char* text);

// Failures of this run, for the exit status: every level-0 message that
// begins with "<ERR>" (after any tabs) counts one by itself; note_failure
// counts a failure whose message has another form.  Programs reset it to 0
// when they start (Command does).
extern int failure_count;
void note_failure();

// Splits text in place at separator into at most max fields; see diag.cc.
int split_fields(char* text, char** fields, int max, char separator);
int compact_fields(char** fields, int count);

// Heap copy of size bytes (free with std::free), or null.
void* memdup(const void* data, size_t size);

// Copies path into buffer (kPathMax bytes) and canonicalises the copy; null
// when that fails.
char* canonical_copy(const char* path, char* buffer);

}  // namespace vorn
