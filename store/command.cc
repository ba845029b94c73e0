/*
 * Runs a program's command line on top of the option parser, whose state is global. The
 * constructor resets that state, next() advances it, and arg(), num() and operands() merely read
 * it, so they speak of the latest next(). Errors go out through diag_log as "<ERR>" lines, which
 * raise failure_count, and finish() turns that count into the exit status.
 */
#include "store/command.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/error.h"
#include "platform/format.h"
#include "platform/option.h"
#include "platform/signals.h"
#include "store/diag.h"

namespace vorn {

namespace {

// Width of the option column of --help.
constexpr size_t kHelpColumn = 22;

}  // namespace

bool parse_domain(const char* text, int32_t* out) {
  if (text == nullptr || *text == '\0') return false;
  int64_t value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + (*p - '0');
    // Checked after each digit, so value never grows far enough to overflow 64 bits: "2147483648"
    // is refused at its last digit, however many follow. Leading zeros are accepted, so "007"
    // gives 7.
    if (value > kDomainMax) return false;
  }
  *out = static_cast<int32_t>(value);
  return true;
}

Command::Command(const CommandSpec& spec, char** argv) : spec_(spec), argv_(argv) {
  // A write past the file-size limit must fail (EFBIG) and be reported, not
  // kill the program half-way.
  plat::ignore_file_size_signal();
  plat::_error_info_.id = spec.name;
  plat::_error_info_.errors = 0;
  plat::optreset();
  failure_count = 0;
}

int Command::next() {
  const int c = plat::optget(argv_, spec_.options);
  if (c != '?' && c != ':') return c;
  const plat::OptInfo& info = plat::_opt_info_;
  // The parser answers '?' for --help as for an unknown option; the word itself tells them apart.
  if (c == '?' && info.word != nullptr && std::strcmp(info.word, "--help") == 0) return kHelp;
  // Passed through "%s" because the message may quote a percent sign from the command line.
  bad_option("%s", info.message.c_str());
  return '?';
}

const char* Command::arg() const { return plat::_opt_info_.arg; }

long Command::num() const { return plat::_opt_info_.num; }

bool Command::domain_arg(int32_t* out) {
  if (parse_domain(arg(), out)) return true;
  bad_option("-%c %s: not a domain number (0 to %d)", plat::_opt_info_.option,
             arg() != nullptr ? arg() : "", kDomainMax);
  return false;
}

bool Command::path_arg(const char** out) {
  const char* a = arg();
  if (a != nullptr && *a != '\0') {
    *out = a;
    return true;
  }
  bad_option("-%c: empty path", plat::_opt_info_.option);
  return false;
}

void Command::bad_option(const char* format, ...) {
  ++bad_options_;
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  diag_log(0, "<ERR> %s", text);
}

int Command::usage_error() {
  if (!usage_shown_) print_usage(spec_.usage);
  // Also makes a later finish() answer 1.
  usage_shown_ = true;
  return 1;
}

int Command::help() {
  plat::_stdprintf("Usage: %s\n", spec_.usage);
  for (const OptionHelp* h = spec_.help; h != nullptr && h->option != nullptr; ++h) {
    std::string line = "  ";
    line += h->option;
    // Pads to column 22 but leaves at least one space: "-n" fills 4 columns and gets 18 spaces,
    // while an option of 25 characters gets one.
    line.resize(std::max(line.size() + 1, kHelpColumn), ' ');
    line += h->text;
    plat::_stdprintf("%s\n", line.c_str());
  }
  plat::_stdprintf("  %-*s%s\n", static_cast<int>(kHelpColumn - 2), "--help",
                   "print this help and exit");
  return finish();
}

char** Command::operands() const { return argv_ + plat::_opt_info_.index; }

int Command::finish() {
  bool failed = usage_shown_ || failure_count > 0;
  // Buffered output may fail only when flushed; ferror catches a write that failed earlier.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    plat::error(plat::ERROR_ERROR, "write error on standard output");
    failed = true;
  }
  return failed ? 1 : 0;
}

}  // namespace vorn
