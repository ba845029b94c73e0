/*
 * Runs optget over argument vectors and compares the sequence of answers, the operand index and
 * the messages, then checks the usage text optusage builds from the same option strings. optget
 * keeps its place and its results in global state, so parse calls optreset first, copies
 * _opt_info_ after each answer and stops at 0. Options may come after operands: the vector is
 * reordered as it is read, and at the end index marks the first operand.
 */
#include "platform/option.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/error.h"
#include "tests/support/run.h"

namespace {

// A bare letter is a flag, a colon after it asks for text and a # for a number. The bracketed name
// appears in usage text and messages and is never matched as an option.
constexpr const char* kRevget = "bD:[VORN_DIR]d#[debug_level]f:[vfile]no#[domain]r:[rfile]v:[version]";
// Text after the space describes the operands; its letters are not options.
constexpr const char* kRevlist = "iclmo#[domain]uv:[versions] [path ..]";

// One answer of optget and what _opt_info_ held with it.
struct Event {
  // The option letter, or '?' for an unknown option or bad number, or ':' for a missing argument.
  int ret;
  std::string arg;  // "" for none
  long num;
  // Still holds the letter concerned when ret is '?' or ':'.
  int option;
};

bool operator==(const Event& a, const Event& b) {
  return a.ret == b.ret && a.arg == b.arg && a.num == b.num && a.option == b.option;
}
std::ostream& operator<<(std::ostream& os, const Event& e) {
  return os << "{ret=" << e.ret << " '" << static_cast<char>(e.ret) << "' arg=\"" << e.arg << "\" num=" << e.num
            << " option='" << static_cast<char>(e.option) << "'}";
}

struct Parsed {
  std::vector<Event> events;
  int index;
};

Parsed parse(const char* options, std::vector<std::string> args) {
  // The program name takes slot 0, so with no options the first operand has index 1.
  args.insert(args.begin(), "prog");
  vorn::testing::ArgWords argv(std::move(args));
  plat::optreset();
  Parsed p;
  // The bound ends the loop even if optget never answers 0; the events then fail to match instead
  // of the test hanging.
  for (int guard = 0; guard < 50; ++guard) {
    int c = plat::optget(argv.argv(), options);
    if (c == 0) break;
    const plat::OptInfo& i = plat::_opt_info_;
    // The next call overwrites _opt_info_, so its values are copied now. A null arg becomes "",
    // and num is recorded as 0 for the two failure answers, so the rows expect nothing of it
    // there.
    p.events.push_back({c, i.arg != nullptr ? i.arg : "", c == ':' || c == '?' ? 0 : i.num, i.option});
  }
  p.index = plat::_opt_info_.index;
  return p;
}

// These builders spell out the expected answers: the first three repeat the letter in ret and
// option, while unknown and missing put '?' or ':' in ret.
Event flag(char c) { return {c, "", 0, c}; }
Event text(char c, const char* a) { return {c, a, 0, c}; }
Event number(char c, const char* a, long n) { return {c, a, n, c}; }
Event unknown(char c, const char* a = "") { return {'?', a, 0, c}; }
Event missing(char c) { return {':', "", 0, c}; }

struct Case {
  const char* name;
  const char* options;
  std::vector<std::string> args;
  std::vector<Event> events;
  int index;  // first operand
};

// A rejected number still uses up its word: after -d 3x the next answer is -b. The index shows the
// reordering: in file -v 1.2 other, the option and its argument move ahead of file, so the
// operands start at 3. A double dash moves ahead too, which is why a -- -n gives 2 with -n left as
// an operand.
TEST(Optget, Grammar) {
  const Case cases[] = {
      {"no arguments", kRevget, {}, {}, 1},
      {"single flag", kRevget, {"-b"}, {flag('b')}, 2},
      {"clustered flags", kRevget, {"-nb", "file"}, {flag('n'), flag('b')}, 2},
      {"attached text", kRevget, {"-vfoo"}, {text('v', "foo")}, 2},
      {"separate text", kRevget, {"-v", "foo", "file"}, {text('v', "foo")}, 3},
      {"flag then attached text", kRevget, {"-nvLATEST"}, {flag('n'), text('v', "LATEST")}, 2},
      {"flag then separate text", kRevget, {"-nv", "x"}, {flag('n'), text('v', "x")}, 3},
      {"attached number", kRevget, {"-d3"}, {number('d', "3", 3)}, 2},
      {"separate number", kRevget, {"-d", "12"}, {number('d', "12", 12)}, 3},
      {"signed numbers", kRevget, {"-d-4", "-o", "+7"}, {number('d', "-4", -4), number('o', "+7", 7)}, 4},
      {"not a number", kRevget, {"-dx"}, {unknown('d', "x")}, 2},
      {"number with tail", kRevget, {"-d", "3x", "-b"}, {unknown('d', "3x"), flag('b')}, 4},
      {"empty number", kRevget, {"-d", ""}, {unknown('d', "")}, 3},
      {"number out of range", kRevget, {"-d", "99999999999999999999"}, {unknown('d', "99999999999999999999")}, 3},
      {"missing text at end", kRevget, {"-v"}, {missing('v')}, 2},
      {"missing number at end", kRevget, {"-b", "-d"}, {flag('b'), missing('d')}, 3},
      {"unknown letter", kRevget, {"-x"}, {unknown('x')}, 2},
      {"unknown inside cluster", kRevget, {"-bxn"}, {flag('b'), unknown('x'), flag('n')}, 2},
      {"grammar characters are not letters", kRevget, {"-:", "-#", "-["}, {unknown(':'), unknown('#'), unknown('[')}, 4},
      {"bracket names are not letters", kRevget, {"-V"}, {unknown('V')}, 2},
      {"double dash ends options", kRevget, {"-b", "--", "-n"}, {flag('b')}, 3},
      {"options may follow operands", kRevget, {"-b", "file", "-n"}, {flag('b'), flag('n')}, 3},
      {"argument after an operand", kRevget, {"file", "-v", "1.2", "other"}, {text('v', "1.2")}, 3},
      {"missing argument after an operand", kRevget, {"file", "-v"}, {missing('v')}, 2},
      {"operands after double dash stay", kRevget, {"a", "--", "-n"}, {}, 2},
      {"lone dash is an operand", kRevget, {"-", "-b"}, {flag('b')}, 2},
      {"option argument may look like an option", kRevget, {"-v", "-b"}, {text('v', "-b")}, 3},
      {"text given twice", kRevget, {"-va", "-vb"}, {text('v', "a"), text('v', "b")}, 3},
      {"operand text is not options", kRevlist, {"-p"}, {unknown('p')}, 2},
      {"a long word is one unknown option", kRevget, {"--help", "-b"}, {unknown('-'), flag('b')}, 3},
      {"a long word takes no argument word", kRevget, {"f", "--vf", "g"}, {unknown('-')}, 2},
      {"revlist letters", kRevlist, {"-lc", "-o2", "-uv", "LATEST", "rf"},
       {flag('l'), flag('c'), number('o', "2", 2), flag('u'), text('v', "LATEST")}, 5},
      {"unnamed arguments", "a:b#c", {"-afoo", "-b", "5", "-c"}, {text('a', "foo"), number('b', "5", 5), flag('c')}, 5},
  };
  for (const Case& c : cases) {
    Parsed p = parse(c.options, c.args);
    EXPECT_EQ(p.events, c.events) << c.name;
    EXPECT_EQ(p.index, c.index) << c.name;
  }
}

TEST(Optget, OperandsKeepTheirOrderAfterOptionsAreMoved) {
  vorn::testing::ArgWords words({"prog", "a", "-v", "1.2", "b", "-n", "--", "-c", "d"});
  char** argv = words.argv();
  plat::optreset();
  std::string letters;
  for (int c; (c = plat::optget(argv, kRevget)) != 0;) letters += static_cast<char>(c);
  EXPECT_EQ(letters, "vn");
  std::vector<std::string> operands;
  // The vector now reads prog -v 1.2 -n -- a b -c d, so index is 5 and the null pointer ends the
  // operands.
  for (int i = plat::_opt_info_.index; argv[i] != nullptr; ++i) operands.push_back(argv[i]);
  EXPECT_EQ(operands, (std::vector<std::string>{"a", "b", "-c", "d"}));
}

// optget only fills in message; printing and counting the error are left to its caller, so errors
// stays 0.
TEST(Optget, MessagesAndNoErrorCount) {
  plat::_error_info_.errors = 0;
  parse(kRevget, {"-x"});
  EXPECT_FALSE(plat::_opt_info_.message.empty());
  parse(kRevget, {"-v"});
  // The name in the message comes from the brackets after v in the option string.
  EXPECT_NE(plat::_opt_info_.message.find("version"), std::string::npos) << plat::_opt_info_.message;
  parse(kRevget, {"--help"});
  EXPECT_EQ(plat::_opt_info_.message, "--help: unknown option");
  {
    // The word itself, as the vector holds it.
    std::string prog = "p", word = "--help";
    char* argv[] = {prog.data(), word.data(), nullptr};
    plat::optreset();
    EXPECT_EQ(plat::optget(argv, kRevget), '?');
    // Comparing pointers shows that word refers to the caller's argument and is not a copy.
    EXPECT_EQ(plat::_opt_info_.word, argv[1]);
  }
  parse(kRevget, {"-d", "zz"});
  EXPECT_NE(plat::_opt_info_.message.find("zz"), std::string::npos) << plat::_opt_info_.message;
  EXPECT_EQ(plat::_error_info_.errors, 0);
}

TEST(Optget, ResetStartsAfresh) {
  // Leave a cluster half-read, then parse another vector.
  std::string a1 = "-nb";
  char prog[] = "p";
  char* first[] = {prog, a1.data(), nullptr};
  plat::optreset();
  // The b of -nb is still pending here; optreset must drop it, along with the old index, for the
  // second vector to start at its first word.
  ASSERT_EQ(plat::optget(first, kRevget), 'n');
  std::string a2 = "-v", a3 = "x";
  char* second[] = {prog, a2.data(), a3.data(), nullptr};
  plat::optreset();
  EXPECT_EQ(plat::optget(second, kRevget), 'v');
  EXPECT_STREQ(plat::_opt_info_.arg, "x");
  EXPECT_EQ(plat::optget(second, kRevget), 0);
  EXPECT_EQ(plat::_opt_info_.index, 3);
  // Past the end, it keeps answering 0.
  EXPECT_EQ(plat::optget(second, kRevget), 0);
}

// Flags are gathered into one leading group wherever they stand in the string, and options with
// arguments follow in string order. Without a bracketed name, a text argument shows as arg and a
// number as #; operand text comes last, with no leading space when it stands alone.
TEST(Optusage, BuiltFromTheOptionString) {
  struct {
    const char* options;
    const char* usage;
  } cases[] = {
      {kRevget, "[-bn] [-D VORN_DIR] [-d debug_level] [-f vfile] [-o domain] [-r rfile] [-v version]"},
      {kRevlist, "[-iclmu] [-o domain] [-v versions] [path ..]"},
      {"a:b#c", "[-c] [-a arg] [-b #]"},
      {"ab", "[-ab]"},
      {"v:[name]", "[-v name]"},
      {" file ...", "file ..."},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(plat::optusage(c.options), c.usage) << c.options;
}

}  // namespace
