// Option parsing and the command skeleton: any option table (every
// program's table is one of them: the seeds hold all six) over any argument
// vector, read by Command::parse through plat::optget.
//
// Input:
//   byte 0     bits 0-3: n, the table's options (at most 15); bit 0x80 the
//              revlist way (a bad option is reported and passed over)
//   2n bytes   each option's letter and kind (kind byte modulo 8, in the
//              order of OptionKind)
//   the rest   the arguments after the program name, each ended by a NUL
//              (at most 64)
//
// Besides the sanitizers' checks, what parse answers agrees with what it
// printed (judged when no word holds a newline), never both a parse and a
// usage error:
//   - kGoOn without the revlist way: nothing printed; with it, a usage line
//     exactly when an "<ERR>" line came before it;
//   - 1: one or more "<ERR>" lines, then exactly one usage line, last (or,
//     the revlist way, first of a help text asked for after them);
//   - 0: the help text, only for a "--help" argument.
// After kGoOn the vector holds the same words as before (options are moved
// in front, never lost or made up), the operands lie inside it and end at
// its null, every path read is not empty and every domain is in range.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/scratch_dir.h"
#include "cmd/common/command.h"

namespace {

using namespace vorn;

constexpr char kUsage[] = "[options] file ...";

struct Values {
  bool flag[16] = {};
  int count[16] = {};
  char letter[16] = {};
  const char* text[16] = {};
  int number[16] = {};
  int32_t domain[16] = {};
  std::vector<const char*> list[16];
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzzing::CapturedStdout out;
  if (size < 1) return 0;
  const size_t n = data[0] & 0x0F;
  const bool go_on = data[0] & 0x80;
  if (size < 1 + 2 * n) return 0;

  Values v;
  std::vector<OptionDef> table;
  for (size_t i = 0; i < n; ++i) {
    const char letter = static_cast<char>(data[1 + 2 * i]);
    // The option string gives ':', '#', '[' and ']' a meaning, and a NUL
    // or blank would end it: no table holds such letters.
    if (letter == '\0' || std::strchr(":#[] -?", letter)) return 0;
    for (const OptionDef& o : table)
      if (o.letter == letter) return 0;
    switch (data[2 + 2 * i] % 8) {
      case 0: table.push_back(flag_option(letter, "a flag", &v.flag[i])); break;
      case 1: table.push_back(count_option(letter, "a count", &v.count[i])); break;
      case 2: table.push_back(letter_option(letter, "a letter", &v.letter[i])); break;
      case 3: table.push_back(text_option(letter, "text", "a text", &v.text[i])); break;
      case 4: table.push_back(path_option(letter, "path", "a path", &v.text[i])); break;
      case 5: table.push_back(number_option(letter, "number", "a number", &v.number[i])); break;
      case 6: table.push_back(domain_option(letter, "a domain", &v.domain[i])); break;
      default: table.push_back(list_option(letter, "item", "a list", &v.list[i])); break;
    }
  }

  std::vector<std::string> words{"prog"};
  const std::string rest(reinterpret_cast<const char*>(data) + 1 + 2 * n, size - 1 - 2 * n);
  for (size_t at = 0; at < rest.size() && words.size() <= 64;) {
    const size_t stop = std::min(rest.find('\0', at), rest.size());
    words.push_back(rest.substr(at, stop - at));
    at = stop + 1;
  }
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  const ProgramInfo program{"prog", kUsage, go_on, nullptr};
  out.start();
  int status;
  char** operands;
  {
    Command cmd(program, argv.data());
    status = cmd.parse(table.data(), table.size());
    operands = cmd.operands();
  }
  const std::string printed = out.text();
  const size_t errors = fuzzing::count_lines_starting(printed, "<ERR> ");
  const size_t usages = fuzzing::count_lines_starting(printed, "Usage: ");
  const bool asked_help =
      std::any_of(words.begin() + 1, words.end(), [](const std::string& w) { return w == "--help"; });
  const bool asked_version =
      std::any_of(words.begin() + 1, words.end(), [](const std::string& w) { return w == "--version"; });
  // --version prints the program's name and version alone and stops there.
  const std::string version_prefix = "prog (vorn) ";
  size_t last_line = 0;  // where the last line starts
  if (printed.size() >= 2) {
    const size_t newline = printed.rfind('\n', printed.size() - 2);
    if (newline != std::string::npos) last_line = newline + 1;
  }
  const bool version_last = asked_version && printed.size() >= last_line + version_prefix.size() &&
                            printed.compare(last_line, version_prefix.size(), version_prefix) == 0;
  const std::string usage_line = std::string("Usage: ") + kUsage + "\n";
  const bool usage_last = printed.size() >= usage_line.size() &&
                          printed.compare(printed.size() - usage_line.size(), usage_line.size(), usage_line) == 0;

  // A bad option's line repeats the word as typed: a newline in a word
  // would make lines of its own, so the printed lines are judged only
  // without one.
  const bool one_line_words =
      std::none_of(words.begin(), words.end(), [](const std::string& w) { return w.find('\n') != std::string::npos; });
  if (status == 1) {
    if (!one_line_words) return 0;
    // The revlist way reads on after a bad option, so a later --help still
    // prints the help text (its first line the usage line); the bad option
    // keeps the status at 1.
    const bool help_after_error = go_on && asked_help && printed.find("\n" + usage_line) != std::string::npos;
    // ... and a later --version its version line, without the usage line.
    const bool version_after_error = go_on && version_last && usages == 0;
    if (errors == 0 || !((usages == 1 && (usage_last || help_after_error)) || version_after_error)) std::abort();
    return 0;
  }
  if (status == 0) {
    if (!one_line_words) return 0;
    if (errors != 0) std::abort();
    if (version_last && printed.size() >= version_prefix.size() &&
        printed.compare(0, version_prefix.size(), version_prefix) == 0)
      return 0;
    if (!asked_help || printed.compare(0, usage_line.size(), usage_line) != 0) std::abort();
    return 0;
  }
  if (status != kGoOn) std::abort();
  if (!go_on && !printed.empty()) std::abort();
  if (go_on && one_line_words && ((errors == 0) != (usages == 0) || usages > 1)) std::abort();

  // The words are the same, in some order; the operands end at the null.
  std::vector<std::string> before(words.begin(), words.end()), after;
  for (char** a = argv.data(); *a; ++a) after.emplace_back(*a);
  std::sort(before.begin(), before.end());
  std::sort(after.begin(), after.end());
  if (before != after) std::abort();
  if (operands < argv.data() + 1 || operands > argv.data() + argv.size() - 1) std::abort();

  for (size_t i = 0; i < n; ++i) {
    if (table[i].kind == OptionKind::kPath && v.text[i] && !*v.text[i]) std::abort();
    if (v.domain[i] < 0) std::abort();
  }
  return 0;
}
