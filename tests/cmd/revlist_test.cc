// The listing line formatter, and the revlist program run end to end on
// fixture rfiles.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "cmd/revlist/listing.h"
#include "platform/format.h"
#include "platform/ids.h"
#include "platform/timefmt.h"
#include "tests/support/rfile_writer.h"
#include "tests/support/run.h"

namespace vorn {
namespace {

using testing::RecordFields;
using testing::RfileBuilder;
using testing::RunResult;
using testing::TempDir;

// Uids and gids without passwd or group entries print as their numbers.
constexpr int kUid = 54321;
// Differs from kUid, so that a line with the owner and group columns swapped does not match.
constexpr int kGid = 54322;

// Fills in a block whose three times lie in different years, so the date printed tells which one
// was taken. st_blocks is not set here, which is why block counts in these tests come from the
// size unless a test stores one.
StatBlock stat_of(uint32_t mode) {
  StatBlock st;
  st.set(stat_off::st_mode, static_cast<int32_t>(mode));
  st.set(stat_off::st_ino, 42);
  st.set(stat_off::st_nlink, 1);
  st.set(stat_off::st_uid, kUid);
  st.set(stat_off::st_gid, kGid);
  st.set(stat_off::st_size, 1234);
  st.set(stat_off::st_mtime, 978393600);  // Jan  2  2001
  st.set(stat_off::st_ctime, 1015113600); // Mar  3  2002
  st.set(stat_off::st_atime, 1052092800); // May  5  2003
  return st;
}

// Formats one line into an empty string and checks on the way that the returned count is the
// length of what was added.
std::string line_of(const StatBlock& st, uint32_t flags, const char* name = "./VORN/foo",
                    const char* link = "1.2", const char* info = nullptr) {
  std::string line;
  const size_t n = format_list_line(&line, name, st, info, link, flags);
  EXPECT_EQ(n, line.size());
  return line;
}

// Expected dates go through the library's own formatter, so the tests do not fix the date text
// themselves. tmform returns the end of what it wrote, and that bounds the string.
std::string date_of(int32_t t) {
  char buf[128];
  char* end = plat::tmform(buf, sizeof buf, "%?%l", static_cast<time_t>(t));
  return std::string(buf, end);
}

class ListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // format_list_line and date_of run in this process, so tzset has to follow setenv for the new
    // zone to be picked up here.
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_F(ListingTest, NameTypeMarkAndLink) {
  struct L {
    uint32_t mode, flags;
    const char* link;
    std::string want;
  };
  // The file type in the mode decides how the link text is joined: "/" for a regular file, "->"
  // for a symbolic link. With kListMark the sign goes between path and link text, and one execute
  // bit of any class is enough for the '*'. The inode column is six wide and the block column
  // five, each followed by a blank.
  const std::vector<L> cases = {
      {0100644, 0, "1.2", "./VORN/foo/1.2"},
      {0100644, kListMark, "1.2", "./VORN/foo/1.2"},
      {0100755, 0, "1.2", "./VORN/foo/1.2"},
      {0100755, kListMark, "1.2", "./VORN/foo*/1.2"},
      {0100640 | 0010, kListMark, "1.2", "./VORN/foo*/1.2"},  // group execute alone
      {0100641, kListMark, "1.2", "./VORN/foo*/1.2"},         // others execute alone
      {040755, 0, nullptr, "./VORN/foo"},
      {040755, kListMark, nullptr, "./VORN/foo/"},
      {0120777, 0, "1.2", "./VORN/foo->1.2"},
      {0120777, kListMark, "1.2", "./VORN/foo@->1.2"},
      {0100644, kListIno, "1.2", "    42 ./VORN/foo/1.2"},
      {0100644, kListBlocks, "1.2", "    2 ./VORN/foo/1.2"},  // 1234 bytes: 2 blocks of 1024
      {0100644, kListIno | kListBlocks, "1.2", "    42     2 ./VORN/foo/1.2"},
  };
  for (const L& c : cases) {
    EXPECT_EQ(line_of(stat_of(c.mode), c.flags, "./VORN/foo", c.link), c.want)
        << std::oct << c.mode << " flags " << std::hex << c.flags;
  }
}

TEST_F(ListingTest, InfoTextPrecedesName) {
  // The text is set off from the name by one blank; with a null info, as in the other tests,
  // neither text nor blank appears.
  EXPECT_EQ(line_of(stat_of(0100644), 0, "p", "n", "info"), "info p/n");
}

TEST_F(ListingTest, BlockCountFromStoredBlocks) {
  StatBlock st = stat_of(0100644);
  // Stored blocks count 512 bytes each, so 8 of them print as 4 of 1024. The size of 1234 would
  // have given 2, which shows that the stored count goes first.
  st.set(stat_off::st_blocks, 8);
  EXPECT_EQ(line_of(st, kListBlocks), "    4 ./VORN/foo/1.2");
}

// The mode and date texts are the library's; the test checks what stands
// around them and which time is shown.
TEST_F(ListingTest, LongColumns) {
  const StatBlock st = stat_of(0100644);
  struct C {
    uint32_t flags;
    std::string after_mode;
  };
  const std::string mdate = date_of(st.st_mtime()), cdate = date_of(st.st_ctime()),
                    adate = date_of(st.st_atime());
  // If two of these dates printed alike, the cases below could not tell which time was shown.
  ASSERT_NE(mdate, cdate);
  ASSERT_NE(mdate, adate);
  // Links take three columns, owner and group eight each after a blank, and the size eight more,
  // right-aligned. Leaving out a column closes the gap: without owner and group the size follows
  // the links directly. When both time flags are set, kListAtime wins.
  const std::vector<C> cases = {
      {kListLong, "  1 54321    54322       1234 " + mdate + " ./VORN/foo/1.2"},
      {kListLong | kListCtime, "  1 54321    54322       1234 " + cdate + " ./VORN/foo/1.2"},
      {kListLong | kListAtime, "  1 54321    54322       1234 " + adate + " ./VORN/foo/1.2"},
      {kListLong | kListAtime | kListCtime, "  1 54321    54322       1234 " + adate + " ./VORN/foo/1.2"},
      {kListLong | kListNoGroup, "  1 54321       1234 " + mdate + " ./VORN/foo/1.2"},
      {kListLong | kListNoOwner, "  1 54322       1234 " + mdate + " ./VORN/foo/1.2"},
      {kListLong | kListNoOwner | kListNoGroup, "  1    1234 " + mdate + " ./VORN/foo/1.2"},
  };
  for (const C& c : cases) {
    const std::string line = line_of(st, c.flags);
    // The mode text is ten characters; the length is checked first because substr throws when its
    // start lies past the end.
    ASSERT_GT(line.size(), 10u);
    EXPECT_EQ(line.substr(0, 10), plat::fmtmode(st.st_mode(), 0));
    EXPECT_EQ(line.substr(10), c.after_mode) << std::hex << c.flags;
  }
  // Number columns come before the mode.
  const std::string line = line_of(st, kListLong | kListIno);
  // The inode column with its blank fills 0 to 6 and the mode 7 to 16, so the links begin at 17.
  EXPECT_EQ(line.substr(0, 7), "    42 ");
  EXPECT_EQ(line.substr(17), "  1 54321    54322       1234 " + mdate + " ./VORN/foo/1.2");
}

TEST_F(ListingTest, DevicesShowTheirNumberInTheSizeColumn) {
  // One character device and one block device. Their st_size is still 1234 from stat_of, but the
  // device number must take its place.
  for (uint32_t mode : {020644u, 060644u}) {
    StatBlock st = stat_of(mode);
    st.set(stat_off::st_rdev, (8 << 8) | 1);
    const std::string dev = plat::fmtdev((8 << 8) | 1);
    char column[32];
    std::snprintf(column, sizeof column, "%8s ", dev.c_str());
    const std::string line = line_of(st, kListLong);
    EXPECT_EQ(line.substr(10), std::string("  1 54321    54322   ") + column + date_of(st.st_mtime()) +
                                   " ./VORN/foo/1.2")
        << std::oct << mode;
  }
}

TEST_F(ListingTest, WideValuesShiftLaterColumns) {
  // The column widths are minimums: a link count of five digits in three columns, or an id of ten
  // in eight, is printed whole and pushes the rest to the right.
  StatBlock st = stat_of(0100644);
  st.set(stat_off::st_uid, 1234567890);
  st.set(stat_off::st_gid, 2123456789);
  st.set(stat_off::st_size, 2000000000);
  st.set(stat_off::st_nlink, 12345);
  // The size column brings no blank of its own, so a full-width group runs
  // straight into a full-width size.
  EXPECT_EQ(line_of(st, kListLong).substr(10),
            "12345 1234567890 21234567892000000000 " + date_of(st.st_mtime()) + " ./VORN/foo/1.2");
}

TEST_F(ListingTest, LongPathsAndNamesPrintWhole) {
  const std::string path(700, 'p');
  const std::string name(255, 'n');
  // Nothing is cut to a fixed length: 7 characters of inode column, 700 of path, the slash and 255
  // of name make a line of 963. kListMark adds nothing, as the mode has no execute bit.
  EXPECT_EQ(line_of(stat_of(0100644), kListIno | kListMark, path.c_str(), name.c_str()),
            "    42 " + path + "/" + name);
}

TEST_F(ListingTest, ListEntryPrintsAliasTarget) {
  struct E {
    uint32_t mode;
    const char* alias;
    std::string want;
  };
  // A null and an empty alias both leave the arrow out. A directory loses its name "v" but keeps
  // the alias target.
  const std::vector<E> cases = {
      {0100644, nullptr, "./VORN/foo/v\n"},
      {0100644, "", "./VORN/foo/v\n"},
      {0100644, "1.2", "./VORN/foo/v\t->1.2\n"},
      {040755, "1.2", "./VORN/foo\t->1.2\n"},
  };
  for (const E& c : cases) {
    ::testing::internal::CaptureStdout();
    list_entry("./VORN/foo", stat_of(c.mode), "v", 0, c.alias);
    // The capture works on the file descriptor, so text still held in stdio's buffer is pushed out
    // before it is read back.
    std::fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.want);
  }
}

// ---- revlist end to end ----

RecordFields rec(const std::string& name, uint32_t mode, int32_t domain, int32_t ino,
               uint32_t flags = 0) {
  // Owner, group, size and times are the same for each record, the times being those of stat_of,
  // so records differ in what the caller passes. An alias gives its target inside name, as in
  // "al>1.2".
  RecordFields s;
  s.name = name;
  s.mode = mode;
  s.domain = domain;
  s.ino = ino;
  s.flags = flags;
  s.uid = kUid;
  s.gid = kGid;
  s.size = 77;
  s.mtime = 978393600;
  s.ctime = 1015113600;
  s.atime = 1052092800;
  return s;
}

// Records in list order: 1.1 1.2 al dir lnk noal.
RfileBuilder foo_rfile() {
  // The listing order does not follow the order of adding: al and noal are appended last, yet al
  // comes before dir. Domains 1 and 2 are mixed so that -i and -o have something to tell apart,
  // and the inode numbers differ from the domains, so printing the wrong one would show.
  RfileBuilder b;
  b.set_base("hello\n");
  b.add_table(rec("1.1", 0100644, 1, 11, VR_BASE));
  b.add_table(rec("1.2", 0100755, 2, 12));
  b.add_table(rec("dir", 040755, 1, 14));
  b.add_table(rec("lnk", 0120777, 2, 15));
  b.add_appended(rec("al>1.2", 0100644, 1, 13, VR_ALIAS));
  // An alias whose target is empty; it must list without an arrow.
  b.add_appended(rec("noal>", 0100644, 1, 16, VR_ALIAS));
  return b;
}

// The record's name serves as a label: in the lookup tests it shows which of several rfiles was
// opened.
RfileBuilder one_record_rfile(const std::string& name) {
  RfileBuilder b;
  b.add_table(rec(name, 0100644, 1, 1));
  return b;
}

class RevlistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set for date_of in this process as well as for the programs it starts, so that both print
    // dates in the same zone.
    setenv("TZ", "UTC", 1);
    tzset();
    ASSERT_TRUE(foo_rfile().write(dir_.file("VORN/foo")));
  }

  // Runs in the temporary directory, so relative operands such as VORN/foo and the lookup under
  // ./VORN find the files made there.
  RunResult run(const std::vector<std::string>& args) {
    return testing::run_program(testing::bin_path("revlist"), args, dir_.path());
  }

  TempDir dir_;
};

// What foo_rfile lists without options. A directory record prints the path alone, without its
// name; a link is joined with "->", and an alias target follows a tab.
const char kFooLines[] =
    "VORN/foo/1.1\n"
    "VORN/foo/1.2\n"
    "VORN/foo/al\t->1.2\n"
    "VORN/foo\n"
    "VORN/foo->lnk\n"
    "VORN/foo/noal\n";

TEST_F(RevlistTest, ListsEveryRecordInListOrder) {
  // The operand is itself an rfile, so its path is printed as given, without the ./VORN/ that a
  // looked-up name gets.
  RunResult r = run({"VORN/foo"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("\nVORN/foo:\n") + kFooLines);
  EXPECT_EQ(r.err, "");
}

TEST_F(RevlistTest, NoOperandsPrintNothing) {
  RunResult r = run({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
}

TEST_F(RevlistTest, Options) {
  // A -v selection that finds nothing in a named rfile is a failure.
  struct O {
    std::vector<std::string> args;
    std::string lines;
    int status = 0;
  };
  // -i prints the domain, not the inode number. "zz/dir" passes over the missing zz and finds dir.
  // With -o a name counts when its record lies in that domain: 1.2 is in 2 and al in 1, so -o 2
  // finds the first and not the second. In "-iv" the argument of v is the next word.
  const std::vector<O> cases = {
      {{"-m", "VORN/foo"},
       "VORN/foo/1.1\nVORN/foo*/1.2\nVORN/foo/al\t->1.2\nVORN/foo/\nVORN/foo@->lnk\nVORN/foo/noal\n"},
      {{"-i", "VORN/foo"},
       "     1 VORN/foo/1.1\n     2 VORN/foo/1.2\n     1 VORN/foo/al\t->1.2\n"
       "     1 VORN/foo\n     2 VORN/foo->lnk\n     1 VORN/foo/noal\n"},
      {{"-v", "1.2", "VORN/foo"}, "VORN/foo/1.2\n"},
      {{"-v", "al", "VORN/foo"}, "VORN/foo/al\t->1.2\n"},  // the alias itself
      {{"-v", "noal", "VORN/foo"}, "VORN/foo/noal\n"},
      {{"-v", "zz/dir", "VORN/foo"}, "VORN/foo\n"},
      {{"-v", "BASE", "-m", "VORN/foo"}, "VORN/foo/1.1\n"},
      {{"-v", "zz", "VORN/foo"}, "", 1},
      {{"-v", "", "VORN/foo"}, "", 1},
      {{"-o", "1", "-v", "1.2", "VORN/foo"}, "", 1},
      {{"-o", "2", "-v", "1.2", "VORN/foo"}, "VORN/foo/1.2\n"},
      {{"-o", "2", "-v", "al", "VORN/foo"}, "", 1},
      {{"-o", "2", "VORN/foo"}, kFooLines},  // -o alone narrows nothing
      {{"-iv", "lnk", "VORN/foo"}, "     2 VORN/foo->lnk\n"},
  };
  for (const O& c : cases) {
    RunResult r = run(c.args);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(r.status, c.status) << joined;
    // The heading is expected in every case, also where the selection finds nothing and the status
    // is 1.
    EXPECT_EQ(r.out, "\nVORN/foo:\n" + c.lines) << joined;
  }
}

// A record that replaces another of its name and domain shows its own alias
// target, read from its own record: none when it is no alias, or an alias
// whose name held no '>'.
TEST_F(RevlistTest, ReplacedAliasShowsOnlyItsOwnTarget) {
  struct A {
    const char* label;
    RecordFields first, later;
    const char* line;
  } cases[] = {
      {"alias, then no alias", rec("cur>1.1", 0100644, 1, 1, VR_ALIAS), rec("cur", 0100644, 1, 2),
       "VORN/cur/cur\n"},
      {"alias, then alias without target", rec("cur>1.1", 0100644, 1, 1, VR_ALIAS),
       rec("cur", 0100644, 1, 2, VR_ALIAS), "VORN/cur/cur\n"},
      {"alias, then another alias", rec("cur>1.1", 0100644, 1, 1, VR_ALIAS),
       rec("cur>1.2", 0100644, 1, 2, VR_ALIAS), "VORN/cur/cur\t->1.2\n"},
      {"no alias, then alias", rec("cur", 0100644, 1, 1), rec("cur>1.2", 0100644, 1, 2, VR_ALIAS),
       "VORN/cur/cur\t->1.2\n"},
  };
  for (A& c : cases) {
    // rec gives all records the same ctime; the later one is made a second newer so that it is
    // plainly the one that replaces the first.
    c.later.ctime = c.first.ctime + 1;
    RfileBuilder b;
    b.add_table(rec("1.1", 0100644, 1, 11, VR_BASE));
    b.add_appended(c.first);
    b.add_appended(c.later);
    ASSERT_TRUE(b.write(dir_.file("VORN/cur")));
    RunResult r = run({"-v", "cur", "VORN/cur"});
    EXPECT_EQ(r.out, std::string("\nVORN/cur:\n") + c.line) << c.label;
    // Listed once by selection and once whole, since the target has to be right both ways; the
    // whole listing also shows that the replaced record has no line of its own.
    r = run({"VORN/cur"});
    EXPECT_EQ(r.out, std::string("\nVORN/cur:\nVORN/cur/1.1\n") + c.line) << c.label;
  }
}

TEST_F(RevlistTest, LongListingShowsTheChosenTime) {
  struct T {
    std::vector<std::string> args;
    int32_t shown;
  };
  // The later of -c and -u decides, also within one word as in -lcu. This differs from the
  // formatter's flags, where the access time wins whenever both are set.
  const std::vector<T> cases = {
      {{"-l"}, 978393600},
      {{"-l", "-c"}, 1015113600},
      {{"-l", "-u"}, 1052092800},
      {{"-l", "-c", "-u"}, 1052092800},
      {{"-l", "-u", "-c"}, 1015113600},
      {{"-lcu"}, 1052092800},
  };
  // c is a copy because the selection and the operand are added to its arguments.
  for (T c : cases) {
    c.args.insert(c.args.end(), {"-v", "1.1", "VORN/foo"});
    RunResult r = run(c.args);
    ASSERT_EQ(r.status, 0);
    const std::string want = "  1 54321    54322         77 " + date_of(c.shown) + " VORN/foo/1.1\n";
    const std::string head = "\nVORN/foo:\n";
    ASSERT_EQ(r.out.substr(0, head.size()), head);
    const std::string line = r.out.substr(head.size());
    ASSERT_GT(line.size(), 10u);
    EXPECT_EQ(line.substr(10), want) << c.args[1];
  }
}

TEST_F(RevlistTest, LongListingWithDomainColumn) {
  RunResult r = run({"-il", "-v", "lnk", "VORN/foo"});
  const std::string head = "\nVORN/foo:\n";
  ASSERT_EQ(r.out.substr(0, head.size()), head);
  const std::string line = r.out.substr(head.size());
  // With -l and -i together the first column is the domain, 2 for lnk, and not its inode number
  // 15. Its seven characters and the ten of the mode put the links at 17.
  EXPECT_EQ(line.substr(0, 7), "     2 ");
  EXPECT_EQ(line.substr(17), "  1 54321    54322         77 " + date_of(978393600) + " VORN/foo->lnk\n");
}

TEST_F(RevlistTest, OperandLookup) {
  // foo, bar and qux exist as working files, which are no rfiles, so the search has to go on from
  // them to ./VORN.
  ASSERT_TRUE(dir_.write_file("foo", "working text\n"));
  ASSERT_TRUE(dir_.write_file("bar", "working text\n"));
  ASSERT_TRUE(dir_.write_file("VORN/baz", "not an rfile at all, long enough to hold a header....\n"));
  ASSERT_TRUE(dir_.write_file("qux", "working text\n"));
  ASSERT_TRUE(dir_.write_file("VORN/qux", "VORX and more bytes than a header takes up, really\n"));
  // Both rfiles could stand for the operand src/foo. The one under ./VORN/src is tried before the
  // one in src/VORN, so the record named "right" must be listed.
  ASSERT_TRUE(one_record_rfile("wrong").write(dir_.file("src/VORN/foo")));
  ASSERT_TRUE(one_record_rfile("right").write(dir_.file("VORN/src/foo")));
  ASSERT_TRUE(one_record_rfile("only").write(dir_.file("direct")));
  // An rfile without records is no failure when nothing was selected: the heading alone is
  // printed, with status 0.
  ASSERT_TRUE(RfileBuilder().write(dir_.file("VORN/empty")));

  // An operand that cannot be opened or is no rfile is a failure.
  struct Q {
    std::string operand, out;
    int status;
  };
  const std::vector<Q> cases = {
      {"foo", std::string("\n./VORN/foo:\n") +
                  "./VORN/foo/1.1\n./VORN/foo/1.2\n./VORN/foo/al\t->1.2\n./VORN/foo\n"
                  "./VORN/foo->lnk\n./VORN/foo/noal\n", 0},
      {"direct", "\ndirect:\ndirect/only\n", 0},
      {"src/foo", "\n./VORN/src/foo:\n./VORN/src/foo/right\n", 0},
      {"missing", "can't open ./VORN/missing\n", 1},
      {"bar", "[./VORN/bar] not a rfile\n", 1},
      {"baz", "[./VORN/baz] not a rfile\n", 1},
      {"qux", "[./VORN/qux] not a rfile\n", 1},
      {"VORN", "[./VORN/VORN] not a rfile\n", 1},  // a directory is no rfile
      {"empty", "\n./VORN/empty:\n", 0},
  };
  for (const Q& c : cases) {
    RunResult r = run({c.operand});
    EXPECT_EQ(r.status, c.status) << c.operand;
    EXPECT_EQ(r.out, c.out) << c.operand;
  }

  // Operands are handled one after another; one that fails makes the exit
  // status 1 once all are listed.
  RunResult r = run({"-v", "1.1", "missing", "foo", "bar", "VORN/foo"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "can't open ./VORN/missing\n"
            "\n./VORN/foo:\n./VORN/foo/1.1\n"
            "[./VORN/bar] not a rfile\n"
            "\nVORN/foo:\nVORN/foo/1.1\n");
}

// After the operand and ./VORN/operand, the rfile beside the file
// (dir/VORN/name, where revget and revput keep it) is tried; the messages
// for an operand found nowhere name ./VORN/operand as before.
TEST_F(RevlistTest, OperandLookupBesideTheFile) {
  ASSERT_TRUE(one_record_rfile("beside").write(dir_.file("lib/VORN/foo")));
  ASSERT_TRUE(dir_.write_file("lib/work", "working text\n"));
  ASSERT_TRUE(one_record_rfile("kept").write(dir_.file("lib/VORN/work")));
  ASSERT_TRUE(dir_.write_file("lib/plain", "working text\n"));
  ASSERT_TRUE(dir_.write_file("lib/VORN/bad", "no rfile here, but long enough to hold a header\n"));
  // VORN goes in front of the last part of the path: a/b/c is looked for as a/b/VORN/c.
  ASSERT_TRUE(one_record_rfile("deep").write(dir_.file("a/b/VORN/c")));

  struct Q {
    std::string operand, out;
  };
  // gone has no file anywhere and bad has one that is no rfile in lib/VORN, yet both say "can't
  // open". plain exists as a working file, and that changes the message to "not a rfile".
  const std::vector<Q> cases = {
      {"lib/foo", "\nlib/VORN/foo:\nlib/VORN/foo/beside\n"},
      {"lib/work", "\nlib/VORN/work:\nlib/VORN/work/kept\n"},  // the working file is no rfile
      {"a/b/c", "\na/b/VORN/c:\na/b/VORN/c/deep\n"},
      {"lib/gone", "can't open ./VORN/lib/gone\n"},
      {"lib/bad", "can't open ./VORN/lib/bad\n"},
      {"lib/plain", "[./VORN/lib/plain] not a rfile\n"},
  };
  // A listing begins with a newline and the failure lines do not, so the first character of the
  // expected output also gives the expected status.
  for (const Q& c : cases) {
    RunResult r = run({c.operand});
    // Found nowhere: a failure.
    EXPECT_EQ(r.status, c.out.rfind("\n", 0) == 0 ? 0 : 1) << c.operand;
    EXPECT_EQ(r.out, c.out) << c.operand;
  }
}

// A long listing of many varied records, in more than one output block
// and over two operands, is line for line what the per-line formatting of
// the parts gives: mode text, links, owner and group names (known and
// unknown ids), size, the date (recent or not), path, name, alias target.
TEST_F(RevlistTest, LongListingOfAVariedRfileIsLineForLine) {
  const int32_t now = static_cast<int32_t>(std::time(nullptr));
  const int ids[] = {0, kUid, static_cast<int>(getuid()), 1, kGid};
  const uint32_t modes[] = {0100644, 0100755, 0104750, 040755, 0100000, 0102644, 0101777};
  RfileBuilder b;
  for (int i = 0; i < 3000; ++i) {
    // 7919 shares no factor with 3000, so i * 7919 % 3000 takes each value from 0 to 2999 once:
    // the names are distinct but come in scattered order (v0, v1919, v838).
    RecordFields s = rec("v" + std::to_string(i * 7919 % 3000), modes[i % 7], 1 + i % 3, i);
    if (i % 11 == 0) s = rec("al" + std::to_string(i) + ">v" + std::to_string(i / 2), modes[i % 7], 1, i, VR_ALIAS);
    s.uid = ids[i % 5];
    // i % 5 for the owner and i / 5 % 5 for the group run through all 25 pairs of the five ids.
    s.gid = ids[(i / 5) % 5];
    s.nlink = 1 + i % 3;
    s.size = i * 37;
    // Odd records lie up to 399 days before now, even ones in 1989, so both recent and old dates
    // come up.
    s.mtime = i % 2 ? now - 86400 * (i % 400) : 600000000 + i * 1000;
    (i % 4 ? b.add_table(s) : b.add_appended(s));
  }
  ASSERT_TRUE(b.write(dir_.file("VORN/many")));

  std::string lines;
  // The expected lines follow the order of the list as the library reads it, so this test checks
  // the text of the lines and leaves the order to others.
  VersionList list = testing::read_list_at(dir_.file("VORN/many"));
  for (const VersionNode* n = list.get(); n != nullptr; n = n->next) {
    const VersionRecord& r = n->record;
    const StatBlock st = r.stat();
    lines += plat::fmtmode(st.st_mode(), 0) + plat::_stdsprintf("%3u", static_cast<unsigned>(st.st_nlink()));
    lines += plat::_stdsprintf(" %-8s %-8s", plat::fmtuid(st.st_uid()).c_str(), plat::fmtgid(st.st_gid()).c_str());
    lines += plat::_stdsprintf("%8lu ", static_cast<unsigned long>(st.st_size())) + date_of(st.st_mtime());
    lines += " VORN/many";
    // A directory record shows the path alone, as in kFooLines.
    if (st.type() != kModeDir) lines += std::string("/") + r.name();
    if (n->alias && !n->alias->empty()) lines += "\t->" + *n->alias;
    lines += "\n";
  }
  // Makes sure the listing is long enough to need more than two blocks of 65536 bytes; with fewer
  // or shorter records the test would lose its point.
  ASSERT_GT(lines.size(), 2u * 65536);
  // The failing operand stands between two good ones, so its message must appear after the whole
  // first listing and before the second.
  RunResult r = run({"-l", "VORN/many", "VORN/nothing", "VORN/many"});
  // How a date prints can depend on the current time, and the expected lines were made before the
  // program ran. If the minute has changed since now was taken, the two may differ rightly, so the
  // comparison is skipped.
  if (std::time(nullptr) / 60 != now / 60) GTEST_SKIP() << "the clock passed a minute";
  EXPECT_EQ(r.status, 1) << "VORN/nothing cannot be opened";
  EXPECT_EQ(r.out, "\nVORN/many:\n" + lines + "can't open ./VORN/VORN/nothing\n\nVORN/many:\n" + lines);
}

TEST_F(RevlistTest, LongPathsPrintWhole) {
  // Six directories of 200 letters and the name make 6 * 201 + 3 = 1209 characters, while each
  // part stays below the usual limit of 255 for one name.
  std::string rel;
  for (int i = 0; i < 6; ++i) rel += std::string(200, static_cast<char>('a' + i)) + "/";
  rel += "foo";
  ASSERT_TRUE(one_record_rfile("1.1").write(dir_.file("VORN/" + rel)));
  RunResult r = run({rel});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "\n./VORN/" + rel + ":\n./VORN/" + rel + "/1.1\n");

  RunResult missing = run({rel + "x"});
  EXPECT_EQ(missing.out.substr(0, 20), "can't open ./VORN/aa");
}

TEST_F(RevlistTest, BadOptionsPrintUsageAndListingGoesOn) {
  // Each bad option word has its line; the usage line comes once, and the
  // exit status is 1 although the operands are listed.
  const std::string usage = "Usage: revlist [-c] [-i] [-l] [-m] [-u] [-o domain] [-v versions] [rfile ..]\n";
  struct B {
    std::vector<std::string> args;
    std::string out;
  };
  // A word after -o is taken as its argument even when it starts with '-'. The refused -1 then
  // sets no domain, so 1.2, which is in domain 2, is still listed. The cases with a lone -v or -o
  // have no operand left and print no heading.
  const std::vector<B> cases = {
      {{"-z", "VORN/foo"}, "<ERR> -z: unknown option\n" + usage + "\nVORN/foo:\n" + kFooLines},
      {{"-z", "-v", "1.1", "VORN/foo"}, "<ERR> -z: unknown option\n" + usage + "\nVORN/foo:\nVORN/foo/1.1\n"},
      {{"-v"}, "<ERR> -v: versions argument expected\n" + usage},
      {{"-o"}, "<ERR> -o: domain argument expected\n" + usage},
      {{"-z", "-y", "VORN/foo"},
       "<ERR> -z: unknown option\n<ERR> -y: unknown option\n" + usage + "\nVORN/foo:\n" + kFooLines},
      {{"--foo", "VORN/foo"}, "<ERR> --foo: unknown option\n" + usage + "\nVORN/foo:\n" + kFooLines},
      {{"-o", "-1", "-v", "1.2", "VORN/foo"},
       "<ERR> -o -1: not a domain number (0 to 2147483647)\n" + usage + "\nVORN/foo:\nVORN/foo/1.2\n"},
  };
  for (const B& c : cases) {
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
  }
}

// Every failure line is followed on standard error by why: the system's
// text, or the check the path failed.  Standard output stays as it was.
TEST_F(RevlistTest, FailuresSayWhyOnStandardError) {
  // Nobody writes to this fifo, so a plain blocking open for reading would hang the listing
  // instead of failing.
  ASSERT_EQ(::mkfifo(dir_.file("VORN/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir_.file("VORN/dir").c_str(), 0700), 0);
  // This one begins with the right four letters but is too short, and the next is long enough but
  // begins with the wrong ones, so each fails a different check.
  ASSERT_TRUE(dir_.write_file("VORN/short", "VORN and less than a header"));
  ASSERT_TRUE(dir_.write_file("VORN/magic", "VORX and more bytes than a header takes up, really\n"));
  ASSERT_TRUE(dir_.write_file("work", "a working file that is long enough to hold a header\n"));
  // Writing a file in it creates nodir, which then serves as a working directory without a VORN of
  // its own.
  ASSERT_TRUE(dir_.write_file("nodir/placeholder", ""));
  // Closed to the user who runs the listing: root drops to nobody.
  ASSERT_TRUE(foo_rfile().write(dir_.file("VORN/closed")));
  ASSERT_EQ(::chmod(dir_.file("VORN/closed").c_str(), 0), 0);
  // The other user must be able to get as far as the rfile, so that the refusal comes from the
  // file's own mode and not from a directory above it.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir_.file("VORN").c_str(), 0755), 0);
  // Permission bits do not stop root, so as root the closed case runs under uid 65534. Otherwise
  // the value is -1, the same as for the cases that name no user.
  const uid_t other = ::geteuid() == 0 ? 65534 : static_cast<uid_t>(-1);

  const std::string forms =
      "write \"Jun 30 2026 10:20\", \"Jun 30 10:20\", \"Jun 30 2026 10:20:59\" or \"Jun 30 10:20:59\"";
  struct F {
    std::vector<std::string> args;
    std::string cwd, out, err;
    uid_t as_uid = static_cast<uid_t>(-1);
  };
  // Standard output names the path under ./VORN as before, while the reason names the path that
  // failed the check, such as "work" itself. For -v 9.9 the error text is empty although the
  // status is 1.
  const std::vector<F> cases = {
      {{"missing"}, "", "can't open ./VORN/missing\n", "revlist: ./VORN/missing: No such file or directory\n"},
      {{"x"}, "nodir", "can't open ./VORN/x\n", "revlist: ./VORN/x: no VORN directory here\n"},
      {{"closed"}, "", "can't open ./VORN/closed\n", "revlist: ./VORN/closed: Permission denied\n", other},
      {{"dir"}, "", "[./VORN/dir] not a rfile\n", "revlist: ./VORN/dir: is a directory\n"},
      {{"fifo"}, "", "[./VORN/fifo] not a rfile\n", "revlist: ./VORN/fifo: not a regular file\n"},
      {{"short"}, "", "[./VORN/short] not a rfile\n", "revlist: ./VORN/short: not an rfile: short header\n"},
      {{"magic"}, "", "[./VORN/magic] not a rfile\n", "revlist: ./VORN/magic: not an rfile: bad magic\n"},
      // Found only as the operand itself: that is the path told of.
      {{"work"}, "", "[./VORN/work] not a rfile\n", "revlist: work: not an rfile: bad magic\n"},
      {{"VORN"}, "", "[./VORN/VORN] not a rfile\n", "revlist: VORN: is a directory\n"},
      // A selection whose window is no date says so; one that finds nothing
      // in a readable window or by name has nothing to add.
      {{"-v", "<Jun 30>", "VORN/foo"}, "", "\nVORN/foo:\n",
       "revlist: VORN/foo: \"Jun 30\" is not a date: " + forms + "\n"},
      {{"-v", "[2026-12-01 10:00]", "VORN/foo"}, "", "\nVORN/foo:\n",
       "revlist: VORN/foo: \"2026-12-01 10:00\" is not a date: " + forms + "; a '-' or '+' starts an offset\n"},
      {{"-v", "9.9", "VORN/foo"}, "", "\nVORN/foo:\n", ""},
      // One reason per failure, each after its own line.
      {{"missing", "foo", "dir"}, "",
       "can't open ./VORN/missing\n\n./VORN/foo:\n./VORN/foo/1.1\n./VORN/foo/1.2\n./VORN/foo/al\t->1.2\n"
       "./VORN/foo\n./VORN/foo->lnk\n./VORN/foo/noal\n[./VORN/dir] not a rfile\n",
       "revlist: ./VORN/missing: No such file or directory\nrevlist: ./VORN/dir: is a directory\n"},
  };
  for (const F& c : cases) {
    // An empty cwd stands for the temporary directory itself.
    const std::string cwd = c.cwd.empty() ? dir_.path() : dir_.file(c.cwd);
    RunResult r = testing::run_program(testing::bin_path("revlist"), c.args, cwd, c.as_uid);
    const std::string shown = c.args.back();
    EXPECT_EQ(r.status, 1) << shown;
    EXPECT_EQ(r.out, c.out) << shown;
    EXPECT_EQ(r.err, c.err) << shown;
  }
}

}  // namespace
}  // namespace vorn
