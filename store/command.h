// The one skeleton of every program's entry: it names the program, runs the
// option loop, reports bad options, prints the usage line and --help,
// checks the arguments every program reads alike (-o DOMAIN, paths), hands
// over the operands and works out the exit status.
//
//   constexpr OptionHelp kHelp[] = {{"-n", "report what would be done"}, ..., {}};
//   constexpr CommandSpec kSpec = {"revget", kOptions, kUsage, kHelp};
//   Command cmd(kSpec, argv);
//   for (int c; (c = cmd.next()) != 0;) {
//     switch (c) {
//       case 'o': if (!cmd.domain_arg(&set.domain)) return cmd.usage_error(); break;
//       case 'D': if (!cmd.path_arg(&set.dir)) return cmd.usage_error(); break;
//       case Command::kHelp: return cmd.help();
//       default: return cmd.usage_error();   // already reported
//     }
//   }
//   for (char** f = cmd.operands(); *f != nullptr; ++f) handle(*f);
//   return cmd.finish();
//
// Exit status: 1 after a usage error, 1 when any named file failed (a
// level-0 "<ERR>" line, or note_failure) or standard output could not be
// written, else 0.
#pragma once

#include <cstdint>

namespace vorn {

// One line of --help: the option as typed ("-D VORN_dir") and what it does.
struct OptionHelp {
  const char* option = nullptr;
  const char* text = nullptr;
};

struct CommandSpec {
  const char* name;          // the program's name, for the error reporter
  const char* options;       // option string for plat::optget
  const char* usage;         // usage text, printed as "Usage: %s"
  const OptionHelp* help;    // --help lines, ended by an entry with a null option
};

// Largest domain number: the range of the stored domain field.
constexpr int32_t kDomainMax = INT32_MAX;

// Reads a domain number: decimal digits only, 0 to kDomainMax.  False (out
// untouched) for anything else.
bool parse_domain(const char* text, int32_t* out);

class Command {
 public:
  // What next() answers for "--help".
  static constexpr int kHelp = -2;

  // Names the program to the error reporter, starts the option parser
  // afresh, sets the failure count to 0 and ignores SIGXFSZ (a write past
  // the file-size limit then fails and is reported).
  Command(const CommandSpec& spec, char** argv);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // The next option letter, 0 when the options end, kHelp for "--help".
  // A bad option (unknown, or lacking its argument) answers '?' after its
  // line "<ERR> message" (e.g. "<ERR> -x: unknown option") is printed.
  int next();
  // The text argument of the option next() answered.
  const char* arg() const;
  // The numeric argument of a '#' option.
  long num() const;

  // The option's argument as a domain number (parse_domain); otherwise
  // false after "<ERR> -o TEXT: not a domain number (0 to 2147483647)".
  bool domain_arg(int32_t* out);
  // The option's argument as a path, which must not be empty; otherwise
  // false after "<ERR> -D: empty path".
  bool path_arg(const char** out);
  // Prints "<ERR> " and the formatted text, as the line about a bad option
  // or argument that comes before the usage line.
  void bad_option(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Whether any option so far was bad.
  bool had_bad_option() const { return bad_options_ > 0; }

  // Prints the usage line (once per run) and answers 1, the exit status of
  // a usage error.
  int usage_error();
  // Prints the usage line and one line per option on standard output and
  // answers 0.
  int help();

  // The operands: the arguments after the options, null-terminated.
  char** operands() const;

  // Flushes standard output and answers the exit status: 1 after a usage
  // error, a failure (failure_count), or a failed write to standard output
  // (reported on standard error), else 0.
  int finish();

 private:
  const CommandSpec& spec_;
  char** argv_;
  int bad_options_ = 0;
  bool usage_shown_ = false;
};

}  // namespace vorn
