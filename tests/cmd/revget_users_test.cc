// revget end to end on who may check out what: markers on the selected
// version, the recorded owner and group, and users who are neither root nor
// the records' owner.
#include <gtest/gtest.h>

#include "tests/cmd/revget_fixture.h"

namespace vorn::revget_e2e {
namespace {

TEST_F(RevgetTest, Markers) {
  const int32_t me = static_cast<int32_t>(::getuid());
  const std::string my_name = plat::fmtuid(me);
  struct Case {
    const char* label;
    RecordFields marker;
    std::string out;
    bool written;
    uint32_t mode;  // of the written file
  } cases[] = {
      {"writable", marker("editing<1.2", me, 0600),
       "<Warnning>Version 1.2 has been checkout by " + my_name + " and marked as editing\n<OUT> f(1.2)\n", true,
       0604},
      {"read only", marker("review<1.2", me, 0400),
       "<Warnning>Version 1.2 has been checkout by " + my_name +
           " and marked as review, only read is allowed\n<OUT> f(1.2)\n",
       true, 0404},
      {"refused", marker("frozen<1.2", me, 0066),
       "<ERR>Version 1.2 has been checkout by " + my_name + " and marked as frozen, no checkout is allowed\n", false,
       0},
      // A marker without a version part lies on every version.
      {"every version", marker("release<", me, 0066),
       "<ERR>Version  has been checkout by " + my_name + " and marked as release, no checkout is allowed\n", false,
       0},
      // A marker on another version does not count.
      {"other version", marker("frozen<1.3", me, 0000), "<OUT> f(1.2)\n", true, 0604},
      // The marked version follows the last '<', as everywhere else that
      // reads a marker's name; the text is all before it.
      {"text holding '<'", marker("a<b<1.2", me, 0600),
       "<Warnning>Version 1.2 has been checkout by " + my_name + " and marked as a<b\n<OUT> f(1.2)\n", true, 0604},
  };
  for (Case& c : cases) {
    RfileBuilder b = standard_rfile();
    b.add_appended(c.marker);
    ASSERT_TRUE(b.write(path("VORN/f")));
    ::unlink(path("f").c_str());
    ::unlink(path("f.old").c_str());
    RunResult r = run({"-v", "1.2", "f"});
    EXPECT_EQ(r.out, c.out) << c.label;
    EXPECT_EQ(state("f").exists, c.written) << c.label;
    if (c.written) {
      EXPECT_EQ(state("f").text, kText2) << c.label;
      EXPECT_EQ(state("f").mode, c.mode) << c.label;
    }
    if (!c.written) {
      // Refused before the FRESH and CONFLICT tests: nothing is moved.
      working_file("f", "text in no version\n", kStrangeTime);
      r = run({"-v", "1.2", "f"});
      EXPECT_EQ(r.out, c.out) << c.label;
      EXPECT_EQ(state("f").text, "text in no version\n") << c.label;
      EXPECT_FALSE(state("f.old").exists) << c.label;
    }
  }
}

// A marker has no text: the selection of a check-out passes over markers
// as if they were not there, whatever picks the record, and a dry run says
// what the real run does.  The marker's expiry lies after every version
// time and it sorts last by name.
TEST_F(RevgetTest, SelectionPassesOverMarkers) {
  RfileBuilder b = standard_rfile();
  b.add_appended(marker("zz<1.2", static_cast<int32_t>(::getuid()), 0600));
  ASSERT_TRUE(b.write(path("VORN/f")));
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"f"}, "<OUT> f(1.3)\n"},             // the newest version, not the marker
      {{"-o", "2", "f"}, "<OUT> f(1.3)\n"},  // no LATEST of domain 2: the same fallback
      // The greatest name but the marker's, whose delta is damaged: the dry
      // run finds that too.
      {{"-v", "LATEST", "f"}, "<ERR> VORN/f(bad) checkout \n"},
      {{"-v", "LATEST+0", "f"}, "<OUT> f(1.3)\n"},  // the greatest version time
      {{"-v", "<Jan 1 2001 0:00>", "f"}, "<OUT> f(1.3)\n"},
      {{"-v", "[Jan 1 2030 0:00>", "f"}, "<ERR> f([Jan 1 2030 0:00>) not existed\n"},
      {{"-v", "[Jan 1 2030 0:00>/1.1", "f"}, "<OUT> f(1.1)\n"},
      {{"-v", "1.3+1", "f"}, "<ERR> f(1.3+1) not existed\n"},
      {{"-v", "1.3+1/1.2", "f"},
       "<Warnning>Version 1.2 has been checkout by " + plat::fmtuid(static_cast<int32_t>(::getuid())) +
           " and marked as zz\n<OUT> f(1.2)\n"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    ::unlink(path("f").c_str());
    std::vector<std::string> dry = c.args;
    dry.insert(dry.begin(), "-n");
    RunResult r = run(dry);
    EXPECT_EQ(r.out, c.out) << "-n " << shown;
    EXPECT_FALSE(state("f").exists) << shown;
    r = run(c.args);
    EXPECT_EQ(r.out, c.out) << shown;
  }
}

TEST_F(RevgetTest, MarkerOfAnotherUserNamesItsHolder) {
  // The holder's group bits count for us only through the gid; the bits for
  // others decide here.
  RfileBuilder b = standard_rfile();
  RecordFields m = marker("held<1.2", 4242, 0664);
  b.add_appended(m);
  ASSERT_TRUE(b.write(path("VORN/f")));
  RunResult r = run({"-v", "1.2", "f"});
  EXPECT_EQ(r.out, "<Warnning>Version 1.2 has been checkout by " + plat::fmtuid(4242) +
                       " and marked as held, only read is allowed\n<OUT> f(1.2)\n");
}

TEST_F(RevgetTest, RootGivesTheRecordedOwnerAndGroup) {
  if (!running_as_root()) GTEST_SKIP() << "needs root";
  ASSERT_TRUE(standard_rfile(12345).write(path("VORN/f")));
  RunResult r = run({"-v", "1.3", "f"});
  EXPECT_EQ(r.out, "<OUT> f(1.3)\n");
  FileState f = state("f");
  EXPECT_EQ(f.uid, 12345u);
  EXPECT_EQ(f.gid, ::getgid());
  EXPECT_EQ(f.mode, 0751u);
}

// A user who is neither root nor the records' owner: root drops to nobody,
// anyone else is already such a user for records owned by root.
class OtherUserTest : public RevgetTest {
 protected:
  void SetUp() override {
    open_to_all();
    as_uid = running_as_root() ? kNobody : static_cast<uid_t>(-1);
    owner = running_as_root() ? 0 : static_cast<int32_t>(::getuid()) + 1;
  }
  uid_t as_uid = static_cast<uid_t>(-1);
  int32_t owner = 0;
};

TEST_F(OtherUserTest, TimesAreSetButNotModeOwnerOrGroup) {
  ASSERT_TRUE(standard_rfile(owner).write(path("VORN/f")));
  // A new file gets the creation bits: 0666 less the umask.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  RunResult r = run({"-v", "1.3", "f"}, as_uid);
  EXPECT_EQ(r.out, "<OUT> f(1.3)\n");
  FileState f = state("f");
  EXPECT_EQ(f.text, kText3);
  EXPECT_EQ(f.mtime, kTime3);
  EXPECT_EQ(f.mode, 0666u & ~mask);
  if (running_as_root()) {
    EXPECT_EQ(f.uid, kNobody);
  }

  // An existing file that is overwritten keeps its bits.
  ASSERT_EQ(::chmod(path("f").c_str(), 0606), 0);
  r = run({"-v", "1.2", "f"}, as_uid);
  EXPECT_EQ(r.out, "<OUT> f(1.2)\n");
  f = state("f");
  EXPECT_EQ(f.text, kText2);
  EXPECT_EQ(f.mtime, kTime2);
  EXPECT_EQ(f.mode, 0606u);
}

// A marker that allows only reading: the checked-out file has no write bit
// for anyone, whether revget creates it, writes it over a file whose bits it
// keeps, or finds it fresh.
TEST_F(OtherUserTest, OnlyReadAllowedLeavesNoWriteBit) {
  RfileBuilder b = standard_rfile(owner);
  b.add_appended(marker("review<1.2", 4242, 0644));  // others may read
  ASSERT_TRUE(b.write(path("VORN/f")));
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const std::string warning = "<Warnning>Version 1.2 has been checkout by " + plat::fmtuid(4242) +
                              " and marked as review, only read is allowed\n";
  struct Case {
    const char* label;
    bool exists;
    std::string text;
    int32_t mtime;
    std::string out;
    uint32_t mode;
  } cases[] = {
      {"created", false, "", 0, warning + "<OUT> f(1.2)\n", 0444u & ~mask},
      {"written over 1.1", true, kText1, kTime1, warning + "<OUT> f(1.2)\n", 0444},
      {"moved aside", true, "text in no version\n", kStrangeTime,
       warning + "\t<RENAME> f to f.old\n<OUT> f(1.2)\n", 0444u & ~mask},
      {"fresh", true, kText2, kTime2, warning + "<FRESH> f\n", 0444},
  };
  for (const Case& c : cases) {
    ::unlink(path("f").c_str());
    ::unlink(path("f.old").c_str());
    if (c.exists) {
      working_file("f", c.text, c.mtime, 0666);
      if (running_as_root()) {
        ASSERT_EQ(::chown(path("f").c_str(), kNobody, kNobody), 0);
      }
    }
    RunResult r = run({"-v", "1.2", "f"}, as_uid);
    EXPECT_EQ(r.out, c.out) << c.label;
    EXPECT_EQ(state("f").text, kText2) << c.label;
    EXPECT_EQ(state("f").mode, c.mode) << c.label;
  }
}

// The build may lie where the other user cannot go (a checkout under /root,
// mode 0700): the program is still run for that user.
TEST_F(OtherUserTest, RunsFromADirectoryTheUserCannotEnter) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to run a program as another user";
  TempDir locked;
  ASSERT_EQ(::chmod(locked.path().c_str(), 0700), 0);
  const std::string exe = locked.file("bin/revget");
  ASSERT_TRUE(locked.write_file("bin/revget", ""));
  std::filesystem::copy_file(testing::bin_path("revget"), exe, std::filesystem::copy_options::overwrite_existing);
  ASSERT_EQ(::chmod(exe.c_str(), 0755), 0);
  ASSERT_TRUE(standard_rfile(owner).write(path("VORN/f")));
  RunResult r = testing::run_program(exe, {"-v", "1.2", "f"}, dir.path(), as_uid);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "<OUT> f(1.2)\n");
  EXPECT_EQ(state("f").uid, kNobody);
}

TEST_F(OtherUserTest, ReadOnlyWorkingFileIsNotOverwritten) {
  ASSERT_TRUE(standard_rfile(owner).write(path("VORN/f")));
  working_file("f", kText1, kTime1, 0444);
  if (running_as_root()) {
    ASSERT_EQ(::chown(path("f").c_str(), kNobody, kNobody), 0);
  }
  RunResult r = run({"-v", "1.2", "f"}, as_uid);
  EXPECT_EQ(r.out, "<ERR> f open\n");
  EXPECT_EQ(state("f").text, kText1);
  EXPECT_EQ(entries(), (std::vector<std::string>{"VORN", "f"}));
}

TEST_F(OtherUserTest, UnwritableDirectoryLeavesTheFileAsItWas) {
  ASSERT_TRUE(standard_rfile(owner).write(path("d/VORN/f")));
  working_file("d/f", kText1, kTime1, 0666);
  ASSERT_EQ(::chmod(path("d").c_str(), 0555), 0);
  RunResult r = run({"-v", "1.2", "d/f"}, as_uid);
  ::chmod(path("d").c_str(), 0755);
  EXPECT_EQ(r.out, "<ERR> d/f open\n");
  EXPECT_EQ(state("d/f").text, kText1);
  EXPECT_EQ(entries("d"), (std::vector<std::string>{"VORN", "f"}));
}

// In a directory this user may not write, a dry run stops where the real
// run does.
TEST_F(OtherUserTest, DryRunInAnUnwritableDirectoryStopsWhereTheRealRunDoes) {
  ASSERT_TRUE(standard_rfile(owner).write(path("d/VORN/f")));
  struct Case {
    std::string text;
    int32_t mtime;
    const char* out;
  } cases[] = {
      {kText1, kTime1, "<ERR> d/f open\n"},                      // in a version: to be replaced
      {"text in no version\n", kStrangeTime, "\t<ERR> d/f rename\n"},  // to be moved aside
  };
  for (const Case& c : cases) {
    working_file("d/f", c.text, c.mtime, 0666);
    ASSERT_EQ(::chmod(path("d").c_str(), 0555), 0);
    RunResult dry = run({"-n", "-v", "1.2", "d/f"}, as_uid);
    RunResult real = run({"-v", "1.2", "d/f"}, as_uid);
    ::chmod(path("d").c_str(), 0755);
    EXPECT_EQ(dry.out, c.out) << c.out;
    EXPECT_EQ(real.out, c.out) << c.out;
    EXPECT_EQ(state("d/f").text, c.text);
  }
}

TEST_F(OtherUserTest, FileOfAnotherOwnerIsMovedAsideAndPutBack) {
  if (!running_as_root()) GTEST_SKIP() << "needs root to make a file of another owner";
  // nobody may rename root's file in this directory, but (with protected
  // hard links) not link it: the file itself is moved.
  ASSERT_TRUE(standard_rfile(owner).write(path("VORN/f")));
  working_file("f", "root's text in no version\n", kStrangeTime, 0644);
  RunResult r = run({"-v", "bad", "f"}, as_uid);
  EXPECT_EQ(r.out, "<ERR> VORN/f(bad) checkout \n");
  FileState f = state("f");
  EXPECT_EQ(f.text, "root's text in no version\n");
  EXPECT_EQ(f.uid, 0u);
  EXPECT_EQ(entries(), (std::vector<std::string>{"VORN", "f"}));

  r = run({"-v", "1.2", "f"}, as_uid);
  EXPECT_EQ(r.out, "\t<RENAME> f to f.old\n<OUT> f(1.2)\n");
  EXPECT_EQ(state("f.old").text, "root's text in no version\n");
  EXPECT_EQ(state("f.old").uid, 0u);
  EXPECT_EQ(state("f").text, kText2);
  EXPECT_EQ(state("f").uid, kNobody);
}

}  // namespace
}  // namespace vorn::revget_e2e
