/*
 * Turns a program's option table into stored settings, help text and an exit status. The
 * constructor resets parser and error state kept outside the object, so two Commands must not be
 * used interleaved. parse() walks argv with plat::optget and hands each option it finds to take(),
 * which writes through the table's untyped target pointer. Operands can be asked for only after
 * parse(), because their position comes from the parser's index. finish() comes last and combines
 * usage errors, the failure count and the state of standard output.
 */
#include "cmd/common/command.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/format.h"
#include "platform/option.h"
#include "platform/signals.h"
#include "store/diag.h"

namespace vorn {

namespace {

// Width of the option column of --help.
constexpr size_t kHelpColumn = 22;

bool takes_argument(const OptionDef& o) { return o.arg != nullptr; }

// The option string of plat::optget: a letter per option, ':' after one
// that takes a text, '#' after one that takes a number, its argument's name
// in brackets.
std::string option_string(const OptionDef* options, size_t count) {
  // A number option 'n' with argument "count" followed by a flag 'q' gives "n#[count]q".
  std::string s;
  for (size_t i = 0; i < count; ++i) {
    const OptionDef& o = options[i];
    s += o.letter;
    if (!takes_argument(o)) continue;
    s += o.kind == OptionKind::kNumber ? '#' : ':';
    s += '[';
    s += o.arg;
    s += ']';
  }
  return s;
}

const OptionDef* find(const OptionDef* options, size_t count, int letter) {
  for (size_t i = 0; i < count; ++i)
    if (options[i].letter == letter) return &options[i];
  return nullptr;
}

}  // namespace

bool parse_domain(const char* text, int32_t* out) {
  if (text == nullptr || *text == '\0') return false;
  int64_t value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + (*p - '0');
    // Tested after each digit, so value is at most 10 * kDomainMax + 9 here and cannot overflow 64
    // bits. "2147483648" is refused at its last digit.
    if (value > kDomainMax) return false;
  }
  *out = static_cast<int32_t>(value);
  return true;
}

// Keeps a reference to program and the argv pointer, not copies, so both must outlive the Command.
Command::Command(const ProgramInfo& program, char** argv) : program_(program), argv_(argv) {
  // A write past the file-size limit must fail (EFBIG) and be reported, not
  // kill the program half-way.
  plat::ignore_file_size_signal();
  plat::_error_info_.id = program.name;
  plat::_error_info_.errors = 0;
  plat::optreset();
  failure_count = 0;
}

int Command::parse(const OptionDef* options, size_t count) {
  const std::string letters = option_string(options, count);
  bool bad = false;
  for (int c; (c = plat::optget(argv_, letters.c_str())) != 0;) {
    const plat::OptInfo& info = plat::_opt_info_;
    // '?' and ':' are the parser's own answers, not table letters. They leave option null, and the
    // word then tells --help and --version from a real error.
    const OptionDef* option = c == '?' || c == ':' ? nullptr : find(options, count, c);
    if (option == nullptr && info.word != nullptr && std::strcmp(info.word, "--help") == 0)
      return help(options, count);
    if (option == nullptr && info.word != nullptr && std::strcmp(info.word, "--version") == 0) {
      plat::_stdprintf("%s (vorn) %s\n", program_.name, VORN_VERSION);
      return finish();
    }
    // Printed only when no option matched, since take() writes its own line about a bad argument.
    // The message goes through "%s" because it may contain '%'.
    if (option == nullptr) bad_option("%s", info.message.c_str());
    if (option == nullptr || !take(*option)) {
      if (!program_.go_on_after_bad_option) return usage_error();
      bad = true;
    }
  }
  // One usage line for all the bad options; the operands are handled all
  // the same, and finish() answers 1.
  if (bad) usage_error();
  return kGoOn;
}

// Each cast relies on target having the type its kind names. The builder functions in the header
// pair the two, so a hand-made OptionDef must do the same.
bool Command::take(const OptionDef& option) {
  const char* arg = plat::_opt_info_.arg;
  switch (option.kind) {
    case OptionKind::kFlag:
      *static_cast<bool*>(option.target) = true;
      return true;
    case OptionKind::kCount:
      ++*static_cast<int*>(option.target);
      return true;
    case OptionKind::kLetter:
      *static_cast<char*>(option.target) = option.letter;
      return true;
    case OptionKind::kText:
      *static_cast<const char**>(option.target) = arg;
      return true;
    case OptionKind::kPath:
      if (arg == nullptr || *arg == '\0') {
        bad_option("-%c: empty path", option.letter);
        return false;
      }
      *static_cast<const char**>(option.target) = arg;
      return true;
    // Values outside int are clamped, not wrapped: with a 64-bit long, 3000000000 is stored as
    // 2147483647.
    case OptionKind::kNumber: {
      // The option parser has checked that the whole argument is a number.
      const long n = plat::_opt_info_.num;
      *static_cast<int*>(option.target) = n > INT32_MAX ? INT32_MAX : n < INT32_MIN ? INT32_MIN : static_cast<int>(n);
      return true;
    }
    case OptionKind::kList:
      static_cast<std::vector<const char*>*>(option.target)->push_back(arg);
      return true;
    case OptionKind::kDomain:
      // On refusal the target keeps its earlier value. A null arg is refused too, hence the empty
      // string for "%s" below.
      if (!parse_domain(arg, static_cast<int32_t*>(option.target))) {
        bad_option("-%c %s: not a domain number (0 to %d)", option.letter, arg != nullptr ? arg : "",
                   kDomainMax);
        return false;
      }
      return true;
  }
  // Reached only for a kind outside the enum. Without a default label the compiler can warn when a
  // new kind is not handled.
  return false;
}

void Command::bad_option(const char* format, ...) {
  char text[1024];
  // Text beyond 1023 bytes is cut off.
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  diag_log(0, "<ERR> %s", text);
}

int Command::usage_error() {
  // The flag both keeps the usage line from appearing twice and makes finish() answer 1.
  if (!usage_shown_) print_usage(program_.usage);
  usage_shown_ = true;
  return 1;
}

int Command::help(const OptionDef* options, size_t count) {
  plat::_stdprintf("Usage: %s\n", program_.usage);
  std::vector<std::pair<std::string, const char*>> lines;
  for (size_t i = 0; i < count; ++i) {
    std::string option = std::string("-") + options[i].letter;
    if (takes_argument(options[i])) option += std::string(" ") + options[i].arg;
    lines.emplace_back(option, options[i].help);
  }
  // Steps by two but tests only the name, so an entry without its text would carry the walk past
  // the closing null.
  for (const char* const* more = program_.more_help; more != nullptr && more[0] != nullptr; more += 2)
    lines.emplace_back(more[0], more[1]);
  lines.emplace_back("--help", "print this help and exit");
  lines.emplace_back("--version", "print the program's name and version and exit");
  for (const auto& [option, text] : lines) {
    std::string line = "  " + option;
    // Pads to column 22 but leaves at least one space: a 4-character "  -n" grows to 22, a
    // 25-character line to 26.
    line.resize(std::max(line.size() + 1, kHelpColumn), ' ');
    line += text;
    plat::_stdprintf("%s\n", line.c_str());
  }
  // Goes through finish() so that help text that could not be written gives status 1.
  return finish();
}

int Command::missing_operand(const char* what) {
  diag_log(0, "<ERR> no %s named", what);
  return usage_error();
}

char** Command::operands() const { return argv_ + plat::_opt_info_.index; }

int Command::finish() {
  bool failed = usage_shown_ || failure_count > 0;
  // Buffered output may fail only when flushed; ferror also catches an earlier failed write that
  // this flush would not show.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    plat::error(plat::ERROR_ERROR, "write error on standard output");
    failed = true;
  }
  return failed ? 1 : 0;
}

}  // namespace vorn
