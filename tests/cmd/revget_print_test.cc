// revget -p end to end: the version's text alone on standard output, every
// message on standard error, and no working file looked at or written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <string>
#include <vector>

#include "delta/encode.h"
#include "platform/ids.h"
#include "store/rfile/rfile.h"
#include "tests/support/delta_streams.h"
#include "tests/support/rfile_writer.h"
#include "tests/support/run.h"

namespace vorn {
namespace {

using testing::RecordFields;
using testing::RfileBuilder;
using testing::RunResult;
using testing::TempDir;

// Texts with bytes that a text-mode copy would alter: NUL, CR, no final
// newline.
const std::string kBase("base text\r\n\0with a NUL and no newline", 37);
// Both operands are std::string, so the NUL inside kBase is carried along; a C string would end
// there. kBase must be defined above this line, since globals of one file are initialised from top
// to bottom.
const std::string kSecond = kBase + "\nand a second line\n";
const std::string kThird = "third, written anew\n";
// The times rise with the version names, so 1.3 is the latest and is what revget picks when no -v
// is given.
constexpr int32_t kTime1 = 1000000000, kTime2 = 1000001000, kTime3 = 1000002000;
constexpr int32_t kStrangeTime = 1200000000;  // no record's version time

// The size comes from the text a check-out must yield, not from the stored delta. No flags are set
// here: each caller marks the record as base or inline, or sets data_elsewhere.
RecordFields version(const std::string& name, int32_t mtime, const std::string& text) {
  RecordFields s;
  s.name = name;
  s.mtime = s.atime = mtime;
  s.ctime = mtime + 5;
  s.mode = 0100644;
  s.size = static_cast<int32_t>(text.size());
  s.uid = static_cast<int32_t>(::getuid());
  s.gid = static_cast<int32_t>(::getgid());
  return s;
}

// 1.1 the base text, 1.2 the second text as a delta against it.
RfileBuilder base_and_delta(const std::string& base, const std::string& second) {
  RfileBuilder b;
  b.set_base(base);
  RecordFields v1 = version("1.1", kTime1, base);
  // This record carries no data of its own; its text is the one given to set_base.
  v1.flags = VR_BASE;
  RecordFields v2 = version("1.2", kTime2, second);
  v2.flags = VR_INLINE;
  // EXPECT rather than ASSERT, because an ASSERT returns without a value and so compiles only in a
  // void function.
  EXPECT_TRUE(delta_encode(base, second, &v2.data));
  b.add_table(v1);
  b.add_table(v2);
  return b;
}

// 1.1 the base, 1.2 a delta against it, 1.3 a literal delta, plus extra
// records (markers) in the appended area.
RfileBuilder three_versions(const std::vector<RecordFields>& extra = {}) {
  RfileBuilder b = base_and_delta(kBase, kSecond);
  RecordFields v3 = version("1.3", kTime3, kThird);
  // Unlike 1.2, this delta is built from kThird alone, with no base text passed in. Together the
  // three records cover a base text, an inline delta and a delta stored elsewhere.
  v3.data = testing::literal_delta(kThird);
  v3.data_elsewhere = true;
  b.add_table(v3);
  for (const RecordFields& s : extra) b.add_appended(s);
  return b;
}

// The holder is the user running the test, so the owner bits are the ones that count: 0600 lets
// him write, 0400 only read, and 0066 refuses him although group and others have both bits. The
// gid is one off the process's own, which keeps the marker from matching by primary group.
RecordFields marker(const std::string& name, uint32_t bits) {
  RecordFields s;
  s.name = name;
  s.flags = VR_INLINE | VR_MARKER;
  s.mode = 0100000 | bits;
  s.uid = static_cast<int32_t>(::getuid());
  s.gid = static_cast<int32_t>(::getgid()) + 1;
  s.mtime = 2100000000;  // expires long after the test
  s.ctime = kTime3 + 100;
  return s;
}

class RevgetPrintTest : public ::testing::Test {
 protected:
  // The program runs inside the temporary directory, so the tests name files by relative paths and
  // the messages show them the same way.
  RunResult run(const std::vector<std::string>& args) {
    return testing::run_program(testing::bin_path("revget"), args, dir.path());
  }
  bool exists(const std::string& rel) const {
    struct stat st;
    // lstat does not follow links, so even a dangling link at the path would count as a file left
    // behind.
    return ::lstat(dir.file(rel).c_str(), &st) == 0;
  }
  TempDir dir;
};

TEST_F(RevgetPrintTest, EveryVersionByteForByteAndNoFileWritten) {
  ASSERT_TRUE(three_versions().write(dir.file("VORN/f")));
  struct Case {
    std::vector<std::string> args;
    // A reference is enough here, as the texts it is bound to are globals that outlive the table.
    const std::string& text;
    const char* err;
  } cases[] = {
      {{"-p", "-v", "1.1", "f"}, kBase, "<OUT> f(1.1)\n"},
      {{"-p", "-v", "1.2", "f"}, kSecond, "<OUT> f(1.2)\n"},
      {{"-p", "-v", "1.3", "f"}, kThird, "<OUT> f(1.3)\n"},
      {{"-p", "f"}, kThird, "<OUT> f(1.3)\n"},
      {{"f", "-p", "-v", "BASE+1"}, kSecond, "<OUT> f(1.2)\n"},
      // The debug note goes to standard error with the rest.
      {{"-p", "-d", "1", "-v", "1.1", "f"}, kBase, "[1] check out from the base\n<OUT> f(1.1)\n"},
  };
  for (const Case& c : cases) {
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, 0) << c.err;
    // Compared inside EXPECT_TRUE so that a mismatch does not dump bytes such as NUL and CR into
    // the test log; the label tells which case failed.
    EXPECT_TRUE(r.out == c.text) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(exists("f")) << c.err;
  }
}

TEST_F(RevgetPrintTest, WorkingFileIsNeitherComparedNorTouched) {
  ASSERT_TRUE(three_versions().write(dir.file("VORN/f")));
  struct Case {
    const char* label;
    std::string text;
    int32_t mtime;
  } cases[] = {
      {"fresh", kSecond, kTime2},                // would be <FRESH>
      {"known", "older text\n", kTime1},        // would be overwritten
      {"conflict", "in no version\n", kStrangeTime},  // would be moved aside
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(dir.write_file("f", c.text));
    // Mode 0600 differs from the 0644 in the record. In the "fresh" case the text and time already
    // equal those of 1.2, so the mode is what would betray a rewrite.
    ASSERT_EQ(::chmod(dir.file("f").c_str(), 0600), 0);
    struct utimbuf t = {c.mtime, c.mtime};
    // Set last, because writing the file gives it the current time.
    ASSERT_EQ(::utime(dir.file("f").c_str(), &t), 0);
    RunResult r = run({"-p", "-v", "1.2", "f"});
    EXPECT_EQ(r.status, 0) << c.label;
    EXPECT_TRUE(r.out == kSecond) << c.label;
    EXPECT_EQ(r.err, "<OUT> f(1.2)\n") << c.label;
    struct stat st;
    ASSERT_EQ(::stat(dir.file("f").c_str(), &st), 0);
    EXPECT_EQ(dir.read_file("f"), c.text) << c.label;
    EXPECT_EQ(st.st_mtim.tv_sec, c.mtime) << c.label;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << c.label;
    EXPECT_FALSE(exists("f.old")) << c.label;
  }
}

TEST_F(RevgetPrintTest, SeveralFilesInTurn) {
  ASSERT_TRUE(three_versions().write(dir.file("VORN/a")));
  RfileBuilder other;
  other.set_base("text of b\n");
  RecordFields v = version("1.1", kTime1, "text of b\n");
  v.flags = VR_BASE;
  other.add_table(v);
  ASSERT_TRUE(other.write(dir.file("d/VORN/b")));

  // Naming a twice, with another rfile between, shows that nothing of one file's text carries over
  // into the next. The texts follow each other with no separator, even though kBase has no final
  // newline.
  RunResult r = run({"-p", "-v", "1.1", "a", "d/b", "a"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out == kBase + "text of b\n" + kBase);
  EXPECT_EQ(r.err, "<OUT> a(1.1)\n<OUT> d/b(1.1)\n<OUT> a(1.1)\n");

  // A file that fails prints nothing of its own, the others still come, and
  // the exit status tells that one is missing.
  r = run({"-p", "-v", "1.1", "a", "nothing", "d/b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out == kBase + "text of b\n");
  EXPECT_EQ(r.err,
            "<OUT> a(1.1)\n<ERR> VORN/nothing open\nrevget: VORN/nothing: No such file or directory\n"
            "<OUT> d/b(1.1)\n");
}

TEST_F(RevgetPrintTest, MarkersAreHonouredAsForACheckOut) {
  const std::string me = plat::fmtuid(static_cast<int32_t>(::getuid()));
  struct Case {
    const char* label;
    RecordFields marker;
    int status;
    bool text;
    std::string err;
  } cases[] = {
      {"writable", marker("editing<1.2", 0600), 0, true,
       "<Warnning>Version 1.2 has been checkout by " + me + " and marked as editing\n<OUT> f(1.2)\n"},
      {"read only", marker("review<1.2", 0400), 0, true,
       "<Warnning>Version 1.2 has been checkout by " + me +
           " and marked as review, only read is allowed\n<OUT> f(1.2)\n"},
      {"refused", marker("frozen<1.2", 0066), 1, false,
       "<ERR>Version 1.2 has been checkout by " + me + " and marked as frozen, no checkout is allowed\n"
       "revget: VORN/f: a marker on version 1.2 allows this user no check-out\n"},
  };
  for (const Case& c : cases) {
    // The rfile is written anew for each case, so just one marker is in force at a time.
    ASSERT_TRUE(three_versions({c.marker}).write(dir.file("VORN/f")));
    RunResult r = run({"-p", "-v", "1.2", "f"});
    EXPECT_EQ(r.status, c.status) << c.label;
    EXPECT_TRUE(r.out == (c.text ? kSecond : "")) << c.label;
    EXPECT_EQ(r.err, c.err) << c.label;
    EXPECT_FALSE(exists("f")) << c.label;
  }
}

TEST_F(RevgetPrintTest, FailuresGiveNoTextAndExitStatusOne) {
  RfileBuilder b = three_versions();
  // Only the length of this string is used, giving a recorded size of 8. The time lies 100 seconds
  // before 1.1, so this record is never the latest.
  RecordFields bad = version("bad", kTime1 - 100, "12345678");
  bad.flags = VR_INLINE;
  // The explicit length is needed because the data holds a NUL. The literal is split before "abcd"
  // because those letters are hex digits and would be read as part of the preceding escape.
  bad.data = std::string("kz02\x08\x00\x04\x04" "abcd" "\x43\x09", 12);  // stops in its second window
  b.add_table(bad);
  ASSERT_TRUE(b.write(dir.file("VORN/f")));
  // The first four letters differ from the expected "VORN" only in the last one.
  ASSERT_TRUE(dir.write_file("VORN/junk", "VORM and more than forty-eight bytes of anything at all"));
  struct Case {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"-p", "-v", "9.9", "f"}, "<ERR> f(9.9) not existed\nrevget: VORN/f: no version matches the selection\n"},
      {{"-p", "-v", "bad", "f"}, "<ERR> VORN/f(bad) checkout \nrevget: VORN/f: the version's delta does not decode\n"},
      {{"-p", "junk"},
       "<ERR> VORN/junk not a rfile\nrevget: VORN/junk: no rfile header (too short, or not beginning with \"VORN\")\n"},
      {{"-p", "-x", "f"},
       "<ERR> -x: unknown option\n"
       "Usage: revget [-n] [-p] [-b] [-D VORN_dir] [-d debug_level] [-f file_name] [-o domain] [-r rfile_path] "
       "[-v version] [file_name ...]\n"},
  };
  for (const Case& c : cases) {
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.err;
    // Under -p even the usage text must stay off standard output, where it goes without -p; a
    // reader of the pipe would otherwise take it for the version's text.
    EXPECT_EQ(r.out, "") << c.err;
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(RevgetPrintTest, DryRunPrintsNoText) {
  ASSERT_TRUE(three_versions().write(dir.file("VORN/f")));
  RunResult r = run({"-p", "-n", "-v", "1.2", "f"});
  EXPECT_EQ(r.status, 0);
  // The report line and the exit status are those of a real run; only the text is held back.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "<OUT> f(1.2)\n");
}

TEST_F(RevgetPrintTest, LargeTextComesWhole) {
  // Several megabytes: the text leaves in more than one write to the pipe.
  std::string base, newer;
  // A line is 21 bytes plus its digits, so the 200000 lines make 5288890 bytes, far more than a
  // pipe holds at once.
  for (int i = 0; i < 200000; ++i) base += "line " + std::to_string(i) + " of a long text\n";
  newer = base;
  // An insertion at the midpoint leaves long stretches of base text on both sides, so the delta
  // for 1.2 has to bring back megabytes before and after the new line.
  newer.insert(newer.size() / 2, "a line in the middle\n");
  ASSERT_TRUE(base_and_delta(base, newer).write(dir.file("VORN/big")));
  for (const char* name : {"1.1", "1.2"}) {
    RunResult r = run({"-p", "-v", name, "big"});
    EXPECT_EQ(r.status, 0) << name;
    // name[2] is the digit after the dot, which picks the expected text. On failure the size is
    // shown in place of the megabytes of text, enough to tell a cut-off output from an altered
    // one.
    EXPECT_TRUE(r.out == (name[2] == '1' ? base : newer)) << name << ": " << r.out.size() << " bytes";
  }
}

}  // namespace
}  // namespace vorn
