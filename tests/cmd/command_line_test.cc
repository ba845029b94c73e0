// What every program does with its command line, run end to end: --help,
// the line that names a bad option before the usage line, the -o domain
// values, empty path options, and the exit status that tells a script
// whether every named file succeeded.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/run.h"

namespace vorn {
namespace {

using testing::exists;
using testing::put_file;
using testing::run_built;
using testing::RunResult;
using testing::TempDir;

// The two check-in times lie 86400 seconds, one day, apart, so v1 and v2 never share a
// modification time and each text can be told by the time it carries.
constexpr int32_t kT1 = 1000000000;
constexpr int32_t kT2 = 1000086400;


// Runs the program with its standard output on /dev/full, where every
// write fails with ENOSPC.
RunResult run_to_full(const char* program, const TempDir& dir, std::vector<std::string> args) {
  // With sh -c the first word after the script becomes $0 and the rest become "$@", so the
  // program's path and its arguments reach exec unsplit, an empty argument included. The exec puts
  // the program in the shell's place, so the status the test sees is the program's own.
  args.insert(args.begin(), {"-c", "exec \"$0\" \"$@\" > /dev/full", testing::bin_path(program)});
  return testing::run_program("/bin/sh", args, dir.path());
}



// A working file f holding v2, with versions v1 and v2 in VORN/f.
void two_versions(const TempDir& dir) {
  // The file is written again before each check-in, and the second text is longer (13 bytes
  // against 6), so the two versions differ in text, size and time. The working file ends up
  // holding v2, which is why a later revget of v2 finds nothing to do while one of v1 has a text
  // to write.
  put_file(dir, "f", "first\n", kT1);
  ASSERT_EQ(run_built("revput", dir, {"-v", "v1", "f"}).status, 0);
  put_file(dir, "f", "first\nsecond\n", kT2);
  ASSERT_EQ(run_built("revput", dir, {"-v", "v2", "f"}).status, 0);
}

// Splits at newlines and drops them. A final newline adds no empty line, but a blank line inside
// the text is kept: "a\n\nb\n" gives "a", "" and "b", and an empty text gives no lines at all, so
// callers check the size before they index.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline ends at the end of the text; start then moves one past the
    // end, which stops the loop.
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The usage line a program prints after a command-line error.
std::string usage_line_of(const char* program) {
  TempDir dir;
  // Both streams are joined because the programs differ in where they report: revdiff writes its
  // option errors to standard error, the others to standard output. The usage line comes last,
  // after the line about the option.
  RunResult r = run_built(program, dir, {"-Z"});
  const std::vector<std::string> lines = lines_of(r.out + r.err);
  return lines.empty() ? "" : lines.back();
}

// ---------------------------------------------------------------------------
// --help

TEST(Help, UsageLineThenOneLinePerOptionOnStandardOutput) {
  // Each letter must have exactly one line in the help, so a new option of a program has to be
  // added to its string here; a line that describes something else is counted in more.
  const struct {
    const char* program;
    std::string letters;  // every option the program takes
    size_t more = 0;      // lines about what is no option of its own
  } cases[] = {
      {"revget", "npbDdforv"},
      {"revlist", "cilmuov"},
      {"revput", "Drov"},
      {"revmark", "ufDrepv"},
      {"revdiff", "Drov", 1},  // the diff options
      {"revcheck", "", 1},     // its operands
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    TempDir dir;
    RunResult r = run_built(c.program, dir, {"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], usage_line_of(c.program)) << "the same usage line as after an error";
    EXPECT_EQ(lines.size(), c.letters.size() + c.more + 2) << r.out;
    for (char letter : c.letters) {
      const std::string head = std::string("  -") + letter;
      int found = 0;
      for (const std::string& line : lines) {
        // A line counts only when a space follows the letter directly and at least five characters
        // stand behind the head, so a bare letter without a description is not enough. For -v the
        // head is "  -v", which the "  --help" line does not begin with.
        if (line.compare(0, head.size(), head) == 0 && line.size() > head.size() + 4 &&
            (line[head.size()] == ' ')) {
          ++found;
        }
      }
      EXPECT_EQ(found, 1) << "one line for -" << letter;
    }
    EXPECT_EQ(lines.back().compare(0, 8, "  --help"), 0);
  }
}

TEST(Help, WinsOverOperandsAndTouchesNothing) {
  TempDir dir;
  two_versions(dir);
  // The rfile is compared byte for byte afterwards, so even a check-in or a mark that leaves the
  // versions readable would show.
  const std::string before = dir.read_file("VORN/f");
  for (const char* program : {"revget", "revput", "revmark", "revlist"}) {
    SCOPED_TRACE(program);
    // --help stands behind a complete request and is followed by one more operand. Without it,
    // revget would replace f with v1, so the programs must see the word before they act on
    // anything named earlier.
    RunResult r = run_built(program, dir, {"-v", "v1", "f", "--help", "edit"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.compare(0, 7, "Usage: "), 0) << r.out;
  }
  EXPECT_EQ(dir.read_file("VORN/f"), before);
  EXPECT_EQ(dir.read_file("f"), "first\nsecond\n");
  // f.old is the name revget gives a working file that it moves aside, so its absence shows that
  // no check-out was begun.
  EXPECT_FALSE(exists(dir.file("f.old")));
}

// ---------------------------------------------------------------------------
// Bad options: the line before the usage line names the option and what
// was wrong.

TEST(BadOption, EveryUsageLineAfterABadOptionNamesIt) {
  // In -nbq the letters n and b are good options, so the message must name the single letter at
  // fault and not the whole word. In "f", "-v" the option is the last word and has no value left
  // to take. In -p 9 the value is there, but 9 is no octal digit.
  const struct {
    const char* program;
    std::vector<std::string> args;
    const char* why;
  } cases[] = {
      {"revget", {"-x", "f"}, "<ERR> -x: unknown option"},
      {"revget", {"-nbq", "f"}, "<ERR> -q: unknown option"},
      {"revget", {"--verbose", "f"}, "<ERR> --verbose: unknown option"},
      {"revget", {"f", "-v"}, "<ERR> -v: version argument expected"},
      {"revget", {"-d", "x", "f"}, "<ERR> -d: x: numeric argument expected"},
      {"revget", {"-D"}, "<ERR> -D: VORN_dir argument expected"},
      {"revput", {"-x", "f"}, "<ERR> -x: unknown option"},
      {"revput", {"f", "-r"}, "<ERR> -r: rfile_path argument expected"},
      {"revmark", {"-x", "edit", "f"}, "<ERR> -x: unknown option"},
      {"revmark", {"edit", "f", "-p"}, "<ERR> -p: mode argument expected"},
      {"revmark", {"-p", "9", "edit", "f"}, "<ERR> -p 9: not an octal mode"},
      {"revlist", {"-x"}, "<ERR> -x: unknown option"},
      {"revlist", {"-v"}, "<ERR> -v: versions argument expected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + c.args[0]);
    TempDir dir;
    RunResult r = run_built(c.program, dir, c.args);
    EXPECT_EQ(r.status, 1);
    const std::vector<std::string> lines = lines_of(r.out);
    // Two lines must exist before the next check, since size() - 2 is unsigned and would wrap
    // round on a shorter output.
    ASSERT_GE(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[lines.size() - 2], c.why);
    EXPECT_EQ(lines.back(), usage_line_of(c.program));
  }
}

TEST(BadOption, RevlistNamesEachBadWordAndPrintsTheUsageLineOnce) {
  TempDir dir;
  two_versions(dir);
  // The good -v v1 stands between bad words to show that revlist keeps reading options after an
  // error, and that the selection still applies: v1 is listed and v2 is not.
  RunResult r = run_built("revlist", dir, {"--help-me", "-q", "-v", "v1", "-z", "VORN/f"});
  EXPECT_EQ(r.status, 1);
  // The whole output is compared, so order counts: the bad words as they came, the usage line,
  // then the listing. Of the two newlines after the usage line, the first ends it, as lines_of()
  // had cut that off, and the second is the blank line that a listing begins with.
  EXPECT_EQ(r.out,
            "<ERR> --help-me: unknown option\n"
            "<ERR> -q: unknown option\n"
            "<ERR> -z: unknown option\n" +
                usage_line_of("revlist") + "\n\nVORN/f:\nVORN/f/v1\n");
}

// ---------------------------------------------------------------------------
// -o DOMAIN: one reading everywhere, a decimal number from 0 to 2147483647.

TEST(DomainOption, OutsideTheStoredRangeIsAUsageError) {
  // 2147483648 is one above the largest value. Cut to 32 bits, 4294967297 would turn into 1 and
  // 4294967295 into -1, so the range has to be checked before the value is narrowed. The sign, the
  // spaces and the 0x prefix are forms that strtol with base 0 would accept in part or whole; here
  // only plain digits count.
  for (const char* value : {"-1", "2147483648", "4294967297", "4294967295", "x", "+1", " 1", "1 ", "0x10", ""}) {
    for (const char* program : {"revget", "revput", "revlist"}) {
      // The brackets make a leading or trailing space, and the empty value, visible in a failure
      // message.
      SCOPED_TRACE(std::string(program) + " -o [" + value + "]");
      TempDir dir;
      two_versions(dir);
      const std::string before = dir.read_file("VORN/f");
      RunResult r = run_built(program, dir, {"-o", value, "-v", "v9", "f"});
      EXPECT_EQ(r.status, 1);
      const std::vector<std::string> lines = lines_of(r.out);
      ASSERT_GE(lines.size(), 2u) << r.out;
      // The refusal is looked for at the front of the output, not at its end, because revlist goes
      // on after a bad option and may print more behind the usage line.
      EXPECT_EQ(lines[0], std::string("<ERR> -o ") + value + ": not a domain number (0 to 2147483647)");
      EXPECT_EQ(lines[1], usage_line_of(program));
      EXPECT_EQ(dir.read_file("VORN/f"), before) << "nothing stored";
    }
  }
}

// revdiff has its own option loop (diff's options pass through it) but the
// same reading of -o; its trouble status is 2.
TEST(DomainOption, RevdiffReadsItAlike) {
  for (const char* value : {"-1", "4294967297", "0x10", "x"}) {
    SCOPED_TRACE(value);
    TempDir dir;
    two_versions(dir);
    RunResult r = run_built("revdiff", dir, {"-o", value, "f"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("not a domain number (0 to 2147483647)"), std::string::npos) << r.err;
  }
  // The counterpart with a good value: f still holds the text of v2, so an accepted -o 0 finds no
  // difference and the status is 0. This shows that the 2 above comes from the value and not from
  // the option itself.
  TempDir dir;
  two_versions(dir);
  EXPECT_EQ(run_built("revdiff", dir, {"-o", "0", "f"}).status, 0);
}

TEST(DomainOption, RevputStampsTheNumberAsGiven) {
  const struct {
    const char* value;
    const char* shown;  // the domain column of revlist -i
  } cases[] = {
      {"0", nullptr},  // 0: this host's domain
      {"7", "     7 "},
      {"007", "     7 "},
      {"2147483647", "2147483647 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // A new directory for each value makes n the first version of its rfile every time, so one
    // domain's check-in cannot meet another's.
    TempDir dir;
    put_file(dir, "f", "text\n", kT1);
    RunResult put = run_built("revput", dir, {"-o", c.value, "-v", "n", "f"});
    EXPECT_EQ(put.status, 0);
    EXPECT_EQ(put.out, "<IN> f(n)\n");
    RunResult listed = run_built("revlist", dir, {"-i", "-o", c.value, "-v", "n", "VORN/f"});
    EXPECT_EQ(listed.status, 0) << listed.out;
    // For 0 the number shown depends on the host that runs the test, so only the statuses are
    // checked. Otherwise the number is right-aligned in six columns with a space behind it; 007 is
    // shown as 7, and 2147483647 with its ten digits simply runs wider.
    if (c.shown != nullptr) {
      EXPECT_EQ(listed.out, std::string("\nVORN/f:\n") + c.shown + "VORN/f/n\n");
    }
    // revget reads the same number: the version of that domain is found.
    RunResult got = run_built("revget", dir, {"-n", "-o", c.value, "-v", "n", "f"});
    EXPECT_EQ(got.status, 0) << got.out;
  }
}

// ---------------------------------------------------------------------------
// Empty path options are refused: an empty -D once put rfiles in "/".

TEST(EmptyPath, RefusedInEveryProgramBeforeAnyFileIsTouched) {
  // A name no other file in "/" has, so that a fault cannot harm one.
  const std::string name = "vorn-empty-path-test-" + std::to_string(getpid());
  // -D and -r are tried in three programs each, and -f with an empty value in revget. The case
  // with -p has the same mistake but sends its messages to the other stream.
  const struct {
    const char* program;
    std::vector<std::string> args;
    const char* why;
  } cases[] = {
      {"revget", {"-D", "", name}, "<ERR> -D: empty path"},
      {"revget", {"-r", "", name}, "<ERR> -r: empty path"},
      {"revget", {"-f", ""}, "<ERR> -f: empty path"},
      {"revget", {"-p", "-D", "", name}, "<ERR> -D: empty path"},
      {"revput", {"-D", "", name}, "<ERR> -D: empty path"},
      {"revput", {"-r", "", name}, "<ERR> -r: empty path"},
      {"revmark", {"-D", "", "edit", name}, "<ERR> -D: empty path"},
      {"revmark", {"-r", "", "edit", name}, "<ERR> -r: empty path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + c.args[0]);
    TempDir dir;
    // The working file exists, so a refusal cannot come from a missing file; it has to come from
    // the empty path.
    put_file(dir, name, "text\n", kT1);
    RunResult r = run_built(c.program, dir, c.args);
    EXPECT_EQ(r.status, 1);
    // With -p the messages go to standard error.
    const std::vector<std::string> lines = lines_of(r.out + r.err);
    ASSERT_GE(lines.size(), 2u) << r.out << r.err;
    EXPECT_EQ(lines[lines.size() - 2], c.why);
    EXPECT_EQ(lines.back(), usage_line_of(c.program));
    // An empty directory joined to a name with a slash gives "/name", which is where a stray rfile
    // would land. Should one turn up, the test fails and then removes it.
    EXPECT_FALSE(exists("/" + name));
    if (exists("/" + name)) ::unlink(("/" + name).c_str());
    // An empty path must not fall back on the default directory either, so VORN must not have been
    // made.
    EXPECT_FALSE(exists(dir.file("VORN")));
  }
}

// ---------------------------------------------------------------------------
// Exit status: 0 only when every named file succeeded.

TEST(ExitStatus, OneWhenAnyNamedFileFailed) {
  // Every case starts from two_versions(), with f holding v2. Where two files are named and one
  // fails, the status is 1 although the other was handled, as in the check-out of f and g, whose
  // first line reports success.
  const struct {
    const char* label;
    const char* program;
    std::vector<std::string> args;
    int status;
    // An empty string here stands for a real blank line, the one a revlist listing starts with.
    // The output as a whole must not be empty.
    const char* first_line;  // the first line printed (a check that the case ran as meant)
    bool edited = false;     // f holds a text of no version
  } cases[] = {
      {"checked out", "revget", {"-v", "v1", "f"}, 0, "<OUT> f(v1)"},
      {"already that version", "revget", {"-v", "v2", "f"}, 0, "<FRESH> f"},
      {"dry run", "revget", {"-n", "-v", "v1", "f"}, 0, "<OUT> f(v1)"},
      {"no such version", "revget", {"-v", "v9", "f"}, 1, "<ERR> f(v9) not existed"},
      {"one of two has no rfile", "revget", {"-v", "v1", "f", "g"}, 1, "<OUT> f(v1)"},
      {"no rfile", "revget", {"g"}, 1, "<ERR> VORN/g open"},
      {"rfile that is none", "revget", {"-r", "f", "f"}, 1, "<ERR> f not a rfile"},
      {"printed", "revget", {"-p", "-v", "v1", "f"}, 0, "first"},
      {"checked in", "revput", {"-v", "v3", "f"}, 0, "<IN> f(v3)", true},
      {"already a version", "revput", {"f"}, 0, "<FRESH> f"},
      {"no working file", "revput", {"-v", "v3", "g", "f"}, 1, "<ERR> g open"},
      {"name taken", "revput", {"-v", "v1", "f"}, 1, "Version v1 existed", true},
      {"empty operand", "revput", {"-v", "v3", "", "f"}, 1, "<ERR> empty file name", true},
      {"marked", "revmark", {"-v", "v1", "edit", "f"}, 0, "<MARK> f(edit<v1)"},
      {"nothing to release", "revmark", {"-u", "edit", "f"}, 1, "<ERR> f(edit) no marker"},
      {"version to mark missing", "revmark", {"-v", "v9", "edit", "f"}, 1, "Version v9 not found"},
      {"empty operand before a mark", "revmark", {"-v", "v1", "edit", "", "f"}, 1, "<ERR> empty file name"},
      {"listed", "revlist", {"VORN/f"}, 0, ""},
      {"selected", "revlist", {"-v", "v1", "VORN/f"}, 0, ""},
      {"selection finds nothing", "revlist", {"-v", "v9", "VORN/f"}, 1, ""},
      {"cannot open", "revlist", {"VORN/f", "nothing"}, 1, ""},
      {"no rfile", "revlist", {"VORN"}, 1, "[./VORN/VORN] not a rfile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    two_versions(dir);
    // The edit differs from both versions in text and time. Without it revput would answer <FRESH>
    // and never reach the check-in or the clash of names that these cases are about.
    if (c.edited) put_file(dir, "f", "an edit\n", kT2 + 9);
    RunResult r = run_built(c.program, dir, c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], c.first_line);
  }
}

TEST(ExitStatus, AWarningThatAllowsTheCheckOutIsNoFailure) {
  TempDir dir;
  two_versions(dir);
  // This user's own marker: the owner bits let them write.
  ASSERT_EQ(run_built("revmark", dir, {"-v", "v1", "edit", "f"}).status, 0);
  RunResult r = run_built("revget", dir, {"-v", "v1", "f"});
  EXPECT_EQ(r.status, 0) << r.out;
  // The 11 is the length of the literal, which has to match the program's spelling letter for
  // letter. The warning comes first and the check-out follows it.
  EXPECT_EQ(r.out.compare(0, 11, "<Warnning>V"), 0) << r.out;
  EXPECT_NE(r.out.find("<OUT> f(v1)\n"), std::string::npos) << r.out;
}

TEST(ExitStatus, MovedAsideOrAConflictUnderDryRunIsNoFailure) {
  TempDir dir;
  two_versions(dir);
  // This text belongs to no version, so revget cannot simply write over it without losing work.
  put_file(dir, "f", "my own edit\n", kT2 + 5);
  // The dry run has to come first: it only reports the conflict and leaves f alone, so the real
  // run after it still finds the edit and moves it to f.old.
  RunResult dry = run_built("revget", dir, {"-n", "-v", "v1", "f"});
  EXPECT_EQ(dry.status, 0);
  EXPECT_EQ(lines_of(dry.out)[0], "<CONFLICT> f");
  RunResult moved = run_built("revget", dir, {"-v", "v1", "f"});
  EXPECT_EQ(moved.status, 0) << moved.out;
  EXPECT_EQ(lines_of(moved.out)[0], "\t<RENAME> f to f.old");
}

TEST(ExitStatus, AFailedWriteToStandardOutputIsAFailure) {
  if (!exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  // The cases cover a listing, a message line, a printed text and the help. With a working
  // standard output, revput f and the dry run of v1 exit with 0 in the table of
  // OneWhenAnyNamedFileFailed, so a 1 here comes from the failed write.
  const struct {
    const char* program;
    std::vector<std::string> args;
  } cases[] = {
      {"revlist", {"-l", "VORN/f"}},
      {"revlist", {"VORN/f"}},
      {"revget", {"-n", "-v", "v1", "f"}},
      {"revget", {"-p", "-v", "v1", "f"}},
      {"revput", {"f"}},
      {"revget", {"--help"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + c.args[0]);
    TempDir dir;
    two_versions(dir);
    RunResult r = run_to_full(c.program, dir, c.args);
    EXPECT_EQ(r.status, 1) << r.err;
    // Standard output is the stream that broke, so standard error is the one place left to say so.
    EXPECT_NE(r.err, "") << "said on standard error";
  }
}

}  // namespace
}  // namespace vorn
