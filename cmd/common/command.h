// The one skeleton of every program's entry.  A program describes each of
// its options once, in a table: the letter, the name of its argument, its
// --help line and where its value goes.  From that table Command builds the
// option string, reads the options into their places, checks the arguments
// every program reads alike (-o DOMAIN, paths), reports a bad option on a
// line that names it before the usage line, answers --help, hands over the
// operands and works out the exit status.
//
//   Settings set;
//   const OptionDef options[] = {
//       count_option('n', "report what would be done", &set.dry_run),
//       path_option('D', "VORN_dir", "look for each rfile in VORN_dir", &set.dir),
//       domain_option('o', "select within this domain", &set.domain),
//       text_option('v', "version", "the version to check out", &set.version),
//   };
//   Command cmd(kProgram, argv);
//   if (const int status = cmd.parse(options); status != kGoOn) return status;
//   for (char** f = cmd.operands(); *f != nullptr; ++f) handle(*f);
//   return cmd.finish();
//
// Exit status: 1 after a usage error, 1 when any named file failed (a
// level-0 "<ERR>" line, or note_failure) or standard output could not be
// written, else 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorn {

// Largest domain number: the range of the stored domain field.
constexpr int32_t kDomainMax = INT32_MAX;

// Reads a domain number: decimal digits only, 0 to kDomainMax.  False (out
// untouched) for anything else.
bool parse_domain(const char* text, int32_t* out);

// What an option does with what it reads.
enum class OptionKind {
  kFlag,    // sets a bool
  kCount,   // adds 1 to an int
  kLetter,  // stores its letter in a char (of several such, the last given counts)
  kText,    // stores its argument
  kPath,    // stores its argument, which must not be empty
  kNumber,  // stores its decimal argument (with an optional sign) in an int
  kDomain,  // stores its argument read by parse_domain
  kList,    // appends its argument to a std::vector<const char*>
};

// One option of a program.  Build it with the functions below.
struct OptionDef {
  char letter = 0;
  OptionKind kind = OptionKind::kFlag;
  const char* arg = nullptr;   // the argument's name ("VORN_dir"); null for none
  const char* help = nullptr;  // what the option does, for --help
  void* target = nullptr;      // of the type its kind names
};

constexpr OptionDef flag_option(char letter, const char* help, bool* target) {
  return {letter, OptionKind::kFlag, nullptr, help, target};
}
constexpr OptionDef count_option(char letter, const char* help, int* target) {
  return {letter, OptionKind::kCount, nullptr, help, target};
}
constexpr OptionDef letter_option(char letter, const char* help, char* target) {
  return {letter, OptionKind::kLetter, nullptr, help, target};
}
constexpr OptionDef text_option(char letter, const char* arg, const char* help, const char** target) {
  return {letter, OptionKind::kText, arg, help, target};
}
constexpr OptionDef path_option(char letter, const char* arg, const char* help, const char** target) {
  return {letter, OptionKind::kPath, arg, help, target};
}
constexpr OptionDef number_option(char letter, const char* arg, const char* help, int* target) {
  return {letter, OptionKind::kNumber, arg, help, target};
}
constexpr OptionDef domain_option(char letter, const char* help, int32_t* target) {
  return {letter, OptionKind::kDomain, "domain", help, target};
}
inline OptionDef list_option(char letter, const char* arg, const char* help, std::vector<const char*>* target) {
  return {letter, OptionKind::kList, arg, help, target};
}

struct ProgramInfo {
  const char* name;   // the program's name, for the error reporter
  const char* usage;  // usage text, printed as "Usage: %s"
  // revlist's way: a bad option is reported and passed over, the usage line
  // comes once after all options, the operands are still handled, and the
  // exit status is 1.  Otherwise the first bad option ends the run.
  bool go_on_after_bad_option = false;
  // --help lines about what is no option of the table (revdiff's diff
  // options), shown after the options: each "name", "text" pair as an
  // option's line; null when there are none.
  const char* const* more_help = nullptr;
};

// What Command::parse answers when the program goes on to its operands.
constexpr int kGoOn = -1;

class Command {
 public:
  // Names the program to the error reporter, starts the option parser
  // afresh, sets the failure count to 0 and ignores SIGXFSZ (a write past
  // the file-size limit then fails and is reported).
  Command(const ProgramInfo& program, char** argv);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Reads the options into their targets, in the order given.  Answers
  // kGoOn, or the exit status to return at once: 0 after --help (the usage
  // line and one line per option on standard output) or --version
  // ("PROGRAM (vorn) VERSION", the project's version), 1 after a bad option
  // ("<ERR> -x: what was wrong", then the usage line).
  int parse(const OptionDef* options, size_t count);
  template <size_t N>
  int parse(const OptionDef (&options)[N]) {
    return parse(options, N);
  }

  // Prints "<ERR> " and the formatted text: the line about a bad option or
  // option argument that comes before the usage line.
  void bad_option(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Prints the usage line (once per run) and answers 1, the exit status of
  // a usage error.
  int usage_error();
  // The same after the line "<ERR> no WHAT named", when an operand the
  // program needs is missing.
  int missing_operand(const char* what);

  // The operands: the arguments after the options, null-terminated.
  char** operands() const;

  // Flushes standard output and answers the exit status: 1 after a usage
  // error, a failure (failure_count), or a failed write to standard output
  // (reported on standard error), else 0.
  int finish();

 private:
  // Stores the value of the option just read; false after its bad_option
  // line when the argument does not do.
  bool take(const OptionDef& option);
  int help(const OptionDef* options, size_t count);

  const ProgramInfo& program_;
  char** argv_;
  bool usage_shown_ = false;
};

}  // namespace vorn
