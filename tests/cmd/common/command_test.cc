// The entry skeleton in-process: the one domain parser, and an option table
// read into its targets.
#include "cmd/common/command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/diag.h"
#include "tests/support/capture.h"
#include "tests/support/run.h"

namespace vorn {
namespace {

TEST(ParseDomain, DecimalDigitsFromZeroToTheLargestStoredValue) {
  // The refused numbers fail in different ways: 2147483648 is one too large, 4294967297 would be 1
  // if cut to 32 bits, and the twenty nines do not fit 64 bits either. 1e3 begins with a digit, so
  // reading must not stop at the first character that is none and keep the 1.
  const struct {
    const char* text;
    bool ok;
    int32_t value;
  } cases[] = {
      {"0", true, 0},           {"7", true, 7},          {"007", true, 7},
      {"2147483647", true, INT32_MAX},
      {"2147483648", false, 0}, {"4294967297", false, 0}, {"99999999999999999999", false, 0},
      {"-1", false, 0},         {"+1", false, 0},         {" 1", false, 0},
      {"1 ", false, 0},         {"0x10", false, 0},       {"1e3", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    // No accepted text can give -5, so finding it afterwards proves that a refused value was not
    // stored, not even as 0.
    int32_t out = -5;
    EXPECT_EQ(parse_domain(c.text, &out), c.ok) << "[" << c.text << "]";
    EXPECT_EQ(out, c.ok ? c.value : -5) << "[" << c.text << "]: untouched when refused";
  }
  int32_t out = -5;
  EXPECT_FALSE(parse_domain(nullptr, &out));
}

// Every kind of option, in one table.
struct Targets {
  bool flag = false;
  int count = 0;
  // Two options, -c and -u, share this target; it stays 0 when neither is given.
  char letter = 0;
  // Null means that the option was not given, which differs from an option given with an empty
  // value.
  const char* text = nullptr;
  const char* path = nullptr;
  int number = 0;
  int32_t domain = 0;
  std::vector<const char*> list;
};

// What parse() read, copied out of the argument words that die with it.
struct Parsed {
  // 0 or 1 when parse() of the Command ended the run itself; 100 plus the answer of finish() when
  // it went on. So 100 is a clean run and 101 one that went on after an error.
  int status;
  // Its pointers and its list are emptied before the return; tests read the copies below instead.
  Targets t;
  std::string text, path;
  std::vector<std::string> list;
  std::vector<std::string> operands;
  std::string out;
};

Parsed parse(std::vector<std::string> args, bool go_on = false) {
  static const ProgramInfo kStop = {"prog", "prog [options] file ..."};
  static const ProgramInfo kGoOnProgram = {"prog", "prog [options] file ...", true};
  // The program's own name goes in front, as argv[0] of a real command line.
  args.insert(args.begin(), "prog");
  // Owns the argument words. The text, path and list targets point into them, so they have to be
  // copied while this object lives.
  testing::ArgWords argv(std::move(args));
  Parsed p;
  p.out = testing::printed([&] {
    Command cmd(go_on ? kGoOnProgram : kStop, argv.argv());
    // The table holds the addresses of the fields of p.t, so reading the options fills p directly.
    const OptionDef options[] = {
        flag_option('f', "a flag", &p.t.flag),
        count_option('n', "counted", &p.t.count),
        letter_option('c', "one of two", &p.t.letter),
        letter_option('u', "the other", &p.t.letter),
        text_option('v', "version", "any text", &p.t.text),
        path_option('D', "dir", "a path", &p.t.path),
        number_option('d', "level", "a number", &p.t.number),
        domain_option('o', "a domain", &p.t.domain),
        list_option('w', "word", "collected", &p.t.list),
    };
    p.status = cmd.parse(options);
    for (char** o = cmd.operands(); *o != nullptr; ++o) p.operands.emplace_back(*o);
    // finish() is asked only when the run goes on. Adding 100 keeps its 0 or 1 apart from the 0 of
    // --help and the 1 of a bad option.
    if (p.status == kGoOn) p.status = 100 + cmd.finish();
  });
  p.text = p.t.text != nullptr ? p.t.text : "(none)";
  p.path = p.t.path != nullptr ? p.t.path : "(none)";
  for (const char* w : p.t.list) p.list.emplace_back(w);
  // The words end with this function, so the pointers to them are dropped here and no test can
  // follow one.
  p.t.text = p.t.path = nullptr;
  p.t.list.clear();
  return p;
}

TEST(CommandParse, EveryKindReachesItsTarget) {
  // The words mix the forms an option may take: -nn counts twice, -vX and -wtwo carry the value in
  // the same word, and -3 is taken as the value of -d although it begins with a dash. The operands
  // a and b stand before and between the options and still come out in order.
  Parsed p = parse({"a", "-f", "-nn", "-c", "-u", "-vX", "-D", "dir", "-d", "-3", "-o", "12", "-w", "one",
                    "b", "-wtwo"});
  EXPECT_EQ(p.status, 100) << p.out;  // went on; finish() answered 0
  EXPECT_EQ(p.out, "");
  EXPECT_TRUE(p.t.flag);
  EXPECT_EQ(p.t.count, 2);
  EXPECT_EQ(p.t.letter, 'u') << "the last of -c and -u counts";
  EXPECT_EQ(p.text, "X");
  EXPECT_EQ(p.path, "dir");
  EXPECT_EQ(p.t.number, -3);
  EXPECT_EQ(p.t.domain, 12);
  EXPECT_EQ(p.list, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(p.operands, (std::vector<std::string>{"a", "b"}));
}

TEST(CommandParse, TheFirstBadOptionEndsTheRunWithItsLineAndTheUsageLine) {
  // The first two cases hold a second bad option, -x or -y, that must not be reported, since the
  // first one ends the run.
  const struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"-x", "-y"}, "<ERR> -x: unknown option\n"},
      {{"-D", "", "-x"}, "<ERR> -D: empty path\n"},
      {{"-o", "-1"}, "<ERR> -o -1: not a domain number (0 to 2147483647)\n"},
      {{"-d", "z"}, "<ERR> -d: z: numeric argument expected\n"},
      {{"f", "-v"}, "<ERR> -v: version argument expected\n"},
      {{"--long"}, "<ERR> --long: unknown option\n"},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.args);
    EXPECT_EQ(p.status, 1) << c.line;
    // The whole output is compared, so a further error line or a second usage line would fail the
    // test.
    EXPECT_EQ(p.out, c.line + "Usage: prog [options] file ...\n");
  }
}

TEST(CommandParse, GoingOnReportsEveryBadOptionAndTheUsageLineOnce) {
  // Three bad options surround the good -f. The refused x is still used up as the value of -o, so
  // it does not turn up among the operands.
  Parsed p = parse({"-x", "-f", "-o", "x", "-y", "file"}, true);
  EXPECT_EQ(p.status, 101) << "went on, and finish() answers 1";
  EXPECT_EQ(p.out,
            "<ERR> -x: unknown option\n"
            "<ERR> -o x: not a domain number (0 to 2147483647)\n"
            "<ERR> -y: unknown option\n"
            "Usage: prog [options] file ...\n");
  EXPECT_TRUE(p.t.flag) << "the good options still count";
  EXPECT_EQ(p.t.domain, 0);
  EXPECT_EQ(p.operands, std::vector<std::string>{"file"});
}

TEST(CommandParse, HelpListsTheTableAndAnswersZero) {
  // The status is 0 and not 100, so --help ends the run inside parse() and finish() is not asked,
  // whatever stands before or after the word.
  Parsed p = parse({"-f", "--help", "file"});
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.out,
            "Usage: prog [options] file ...\n"
            "  -f                  a flag\n"
            "  -n                  counted\n"
            "  -c                  one of two\n"
            "  -u                  the other\n"
            "  -v version          any text\n"
            "  -D dir              a path\n"
            "  -d level            a number\n"
            "  -o domain           a domain\n"
            "  -w word             collected\n"
            "  --help              print this help and exit\n"
            "  --version           print the program's name and version and exit\n");
}

TEST(CommandFinish, AnErrorLineOrANotedFailureMakesItOne) {
  const char* argv[] = {"prog", nullptr};
  const ProgramInfo program = {"prog", "prog"};
  {
    // Each Command answers for its own time only: the last block expects 0 although the loop
    // before it ended in failures.
    Command cmd(program, const_cast<char**>(argv));
    testing::printed([] { diag_log(0, "<OUT> f(1.1)"); });
    EXPECT_EQ(cmd.finish(), 0);
  }
  // The mark counts at the start of a line, behind a tab, and with no space after it.
  for (const char* line : {"<ERR> f open", "\t<ERR> utime", "<ERR>Version 1.2 has been checkout"}) {
    Command cmd(program, const_cast<char**>(argv));
    testing::printed([&] { diag_log(0, "%s", line); });
    EXPECT_EQ(cmd.finish(), 1) << line;
  }
  {
    Command cmd(program, const_cast<char**>(argv));
    // The same mark at level 3 is a trace line, unlike the level 0 lines above, so it must not
    // change the status.
    testing::printed([] { diag_log(3, "<ERR> only a trace"); });
    EXPECT_EQ(cmd.finish(), 0) << "a trace is no failure";
    // A failure can also be noted without any line being printed; asked again, the same Command
    // now answers 1.
    note_failure();
    EXPECT_EQ(cmd.finish(), 1);
  }
}

}  // namespace
}  // namespace vorn
