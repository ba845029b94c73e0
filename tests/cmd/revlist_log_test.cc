// revlist -L, the log view: versions newest check-in first, with their
// times, author, size, the aliases and live markers that stand for them,
// and their messages.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "cmd/revlist/log_view.h"
#include "platform/ids.h"
#include "store/rfile/record_note.h"
#include "tests/support/rfile_writer.h"
#include "tests/support/run.h"

namespace vorn {
namespace {

using testing::RfileBuilder;
using testing::RunResult;
using testing::TempDir;

constexpr int32_t kT = 1000000000;  // Sun Sep  9 01:46:40 2001 UTC

// The dates below are UTC's, here and in the programs run.
const bool kInUtc = [] {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The value returned carries nothing; giving the constant an initializer is what runs setenv and
  // tzset ahead of the test bodies, without a fixture.
  return true;
}();

std::string note(const Author& author, const std::string& message) {
  return note_bytes({author, message});
}

// Names in one order, check-in times in another; an old record without a
// note; an alias, an alias of the alias, a live marker and an expired one.
std::string history() {
  // By falling ctime the versions come out a2, c0, b1 (kT + 60, kT + 30, kT), while by name they
  // would be a2, b1, c0. The expected texts below are worked out from these numbers, so a change
  // to one needs a change to the other.
  RfileBuilder b;
  b.set_base("base\n");
  // ctime is the check-in time and mtime the version's own: b1 gets Date 01:46:40 (kT) and Version
  // time 01:45:00 (kT - 100).
  b.add_table({.name = "b1", .flags = VR_BASE, .mtime = kT - 100, .ctime = kT, .size = 5,
               .behind_name = note(author_uid(0), "first")});
  // The tab has to come through as it is, while the escape byte 0x1b has to be printed as the four
  // characters \033, so that a terminal does not act on it.
  b.add_appended({.name = "a2", .flags = VR_INLINE, .mtime = kT + 50, .ctime = kT + 60, .size = 7,
                  .behind_name = note(author_name("ann@elsewhere"), "two lines\n\tsecond \x1b[31m")});
  b.add_appended({.name = "c0", .flags = VR_INLINE, .mtime = kT + 20, .ctime = kT + 30, .size = 6});
  b.add_appended({.name = "LATEST>a2", .flags = VR_ALIAS, .ctime = kT + 60});
  // An alias keeps its name and target in the one name field, parted by '>'. REL reaches a2 in two
  // steps, through LATEST.
  b.add_appended({.name = "REL>LATEST", .flags = VR_ALIAS, .ctime = kT + 61});
  // A marker's name is parted from its version by '<', and its mtime is the moment it runs out.
  // 1900000000 is 17:46:40 on Mar 17 2030, so edit is live while the clock is before that; gone,
  // with mtime kT, ran out in 2001.
  b.add_appended({.name = "edit<b1", .flags = VR_INLINE | VR_MARKER, .mtime = 1900000000, .ctime = kT + 70});
  b.add_appended({.name = "gone<b1", .flags = VR_INLINE | VR_MARKER, .mtime = kT, .ctime = kT + 71});
  return b.bytes();
}

// REL stands beside LATEST although it points at the alias and not at a2. Each message line gets
// four blanks in front, so the second keeps its own tab behind them.
const std::string kA2 =
    "version a2\n"
    "Date:         Sun Sep  9 01:47:40 2001 +0000\n"
    "Version time: Sun Sep  9 01:47:30 2001 +0000\n"
    "Author:       ann@elsewhere\n"
    "Size:         7\n"
    "Aliases:      LATEST, REL\n"
    "\n"
    "    two lines\n"
    "    \tsecond \\033[31m\n"
    "\n";
// Without a note there is no message block at all: the entry ends with Size and one blank line.
const std::string kC0 =
    "version c0\n"
    "Date:         Sun Sep  9 01:47:10 2001 +0000\n"
    "Version time: Sun Sep  9 01:47:00 2001 +0000\n"
    "Author:       (not recorded)\n"
    "Size:         6\n"
    "\n";
// Marked names edit alone, since gone has run out.
const std::string kB1 =
    "version b1\n"
    "Date:         Sun Sep  9 01:46:40 2001 +0000\n"
    "Version time: Sun Sep  9 01:45:00 2001 +0000\n"
    "Author:       root\n"
    "Size:         5\n"
    "Marked:       edit by root until Sun Mar 17 17:46:40 2030 +0000\n"
    "\n"
    "    first\n"
    "\n";
const std::string kB1Iso =
    "version b1\n"
    "Date:         2001-09-09 01:46:40 +0000\n"
    "Version time: 2001-09-09 01:45:00 +0000\n"
    "Author:       root\n"
    "Size:         5\n"
    "Marked:       edit by root until 2030-03-17 17:46:40 +0000\n"
    "\n"
    "    first\n"
    "\n";

TEST(RevlistLogTest, TheLogOfAnRfile) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  const std::string heading = "\n./VORN/f:\n";
  // The window case gives 01:47:00, which is c0's mtime (kT + 20); its ctime would be 01:47:10. A
  // selection that finds nothing still prints the heading, but exits with 1.
  const std::vector<Case> cases = {
      {"newest check-in first, not in name order", {"-L", "f"}, 0, heading + kA2 + kC0 + kB1},
      {"ISO dates", {"-L", "-I", "-v", "b1", "f"}, 0, heading + kB1Iso},
      {"an alias of an alias followed", {"-L", "-v", "REL", "f"}, 0, heading + kA2},
      {"a window selects by version time", {"-L", "-v", "[Sep 9 2001 01:47:00]", "f"}, 0, heading + kC0},
      {"BASE", {"-L", "-v", "BASE", "f"}, 0, heading + kB1},
      {"a selection of nothing", {"-L", "-v", "none", "f"}, 1, heading},
      {"-L overrides the listing's own options", {"-L", "-l", "-i", "-m", "f"}, 0, heading + kA2 + kC0 + kB1},
  };
  TempDir dir;
  ASSERT_TRUE(dir.write_file("VORN/f", history()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RunResult r = testing::run_built("revlist", dir, c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

// The listing's own lines are what they were on an rfile whose records
// carry notes: the same lines as for the records without them.
TEST(RevlistLogTest, ListingLinesIgnoreNotes) {
  TempDir dir;
  ASSERT_TRUE(dir.write_file("VORN/f", history()));
  // These records repeat history() field for field apart from behind_name. A change there has to
  // be made here too, or the outputs differ for a reason other than the notes.
  RfileBuilder plain;
  plain.set_base("base\n");
  plain.add_table({.name = "b1", .flags = VR_BASE, .mtime = kT - 100, .ctime = kT, .size = 5});
  plain.add_appended({.name = "a2", .flags = VR_INLINE, .mtime = kT + 50, .ctime = kT + 60, .size = 7});
  plain.add_appended({.name = "c0", .flags = VR_INLINE, .mtime = kT + 20, .ctime = kT + 30, .size = 6});
  plain.add_appended({.name = "LATEST>a2", .flags = VR_ALIAS, .ctime = kT + 60});
  plain.add_appended({.name = "REL>LATEST", .flags = VR_ALIAS, .ctime = kT + 61});
  plain.add_appended({.name = "edit<b1", .flags = VR_INLINE | VR_MARKER, .mtime = 1900000000, .ctime = kT + 70});
  plain.add_appended({.name = "gone<b1", .flags = VR_INLINE | VR_MARKER, .mtime = kT, .ctime = kT + 71});
  ASSERT_TRUE(plain.write(dir.file("VORN/g")));
  for (const std::vector<std::string>& opts :
       std::vector<std::vector<std::string>>{{}, {"-l"}, {"-l", "-c"}, {"-i", "-m"}, {"-l", "-v", "LATEST"}}) {
    std::vector<std::string> a = opts, b = opts;
    a.push_back("f");
    b.push_back("g");
    const RunResult with = testing::run_built("revlist", dir, a);
    const RunResult without = testing::run_built("revlist", dir, b);
    EXPECT_EQ(std::regex_replace(with.out, std::regex("VORN/f"), "VORN/g"), without.out);
    // Two empty outputs would also compare equal. A newline after the leading one shows that at
    // least the heading was printed.
    EXPECT_NE(with.out.find('\n', 1), std::string::npos);
  }
}

// Versions checked in in the same second: the later name first, so that
// the order does not hang on the order of the areas.
TEST(RevlistLogTest, EntriesOfOneSecond) {
  // z, m and a share one ctime; m lies in the table, the other two in the appended area. By
  // falling name m lands between them, which no order by area could give, and n, a second younger,
  // leads.
  RfileBuilder b;
  b.set_base("x");
  b.add_table({.name = "m", .flags = VR_BASE, .ctime = kT});
  b.add_appended({.name = "z", .flags = VR_INLINE, .ctime = kT});
  b.add_appended({.name = "a", .flags = VR_INLINE, .ctime = kT});
  b.add_appended({.name = "n", .flags = VR_INLINE, .ctime = kT + 1});
  TempDir dir;
  ASSERT_TRUE(b.write(dir.file("VORN/f")));
  VersionList list = testing::read_list_at(dir.file("VORN/f"));
  std::vector<std::string> order;
  for (const LogEntry& e : log_entries(list.get(), false)) order.push_back(e.version->name());
  EXPECT_EQ(order, (std::vector<std::string>{"n", "z", "m", "a"}));
}

// From revput to the log: messages, the author, a marker, the LATEST alias.
TEST(RevlistLogTest, EndToEnd) {
  TempDir dir;
  // The file's mtime is set because the log shows it as Version time: kT gives 01:46:40, and kT +
  // 3600 below gives 02:46:40.
  ASSERT_TRUE(dir.write_file("f", "one\n", kT));
  auto run = [&](const char* program, const std::vector<std::string>& args) {
    const RunResult r = testing::run_built(program, dir, args);
    EXPECT_EQ(r.status, 0) << program << ": " << r.out << r.err;
  };
  run("revput", {"-v", "v1", "-m", "the first", "f"});
  ASSERT_TRUE(dir.write_file("msg", "the second\nwith a reason\n"));
  ASSERT_TRUE(dir.write_file("f", "one\ntwo\n", kT + 3600));
  run("revput", {"-v", "v2", "-F", "msg", "f"});
  run("revmark", {"-v", "v1", "look", "f"});
  const RunResult r = testing::run_built("revlist", dir, {"-L", "-I", "f"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string me = plat::fmtuid(static_cast<int>(::getuid()));
  // Check-in times and the marker's end depend on when the test runs, so their form is matched and
  // not their value.
  const std::string date = "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d [+-]\\d{4}";
  // v2 precedes v1 even when both check-ins fall in one second, as the later name then goes first.
  const std::regex expected(
      "\n\\./VORN/f:\n"
      "version v2\nDate:         " + date + "\nVersion time: 2001-09-09 02:46:40 \\+0000\n"
      "Author:       " + me + "\nSize:         8\nAliases:      LATEST\n\n"
      "    the second\n    with a reason\n\n"
      "version v1\nDate:         " + date + "\nVersion time: 2001-09-09 01:46:40 \\+0000\n"
      "Author:       " + me + "\nSize:         4\nMarked:       look by " + me + " until " + date + "\n\n"
      "    the first\n\n");
  // regex_match has to cover the whole output, so a line too many fails as well as a missing one.
  EXPECT_TRUE(std::regex_match(r.out, expected)) << r.out;
}

}  // namespace
}  // namespace vorn
