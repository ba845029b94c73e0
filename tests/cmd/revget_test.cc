// The revget program run end to end on fixture rfiles: what it prints, its
// exit status, and the working files it leaves.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <functional>
#include <map>

#include "tests/cmd/revget_fixture.h"

namespace vorn::revget_e2e {
namespace {

TEST_F(RevgetTest, CommandLineErrorsPrintTheUsageLineAndTouchNothing) {
  ASSERT_TRUE(standard_rfile().write(path("VORN/f")));
  // What was wrong comes on a line of its own before the usage line.
  const struct {
    std::vector<std::string> args;
    std::string why;
  } cases[] = {
      {{}, "<ERR> no working file named\n"},                 // no working file
      {{"-v", "1.2"}, "<ERR> no working file named\n"},      // still none
      {{"-n", "-b"}, "<ERR> no working file named\n"},
      {{"-x", "f"}, "<ERR> -x: unknown option\n"},
      {{"-v"}, "<ERR> -v: version argument expected\n"},
      {{"f", "-v"}, "<ERR> -v: version argument expected\n"},  // ... also after the working file
      {{"-f"}, "<ERR> -f: file_name argument expected\n"},
      {{"-d", "three", "f"}, "<ERR> -d: three: numeric argument expected\n"},
      {{"-o", "", "f"}, "<ERR> -o : not a domain number (0 to 2147483647)\n"},
      {{"-f", "", "f"}, "<ERR> -f: empty path\n"},  // an empty first working file names none
      {{"", ""}, "<ERR> no working file named\n"},  // empty operands alone name none
      {{"--verbose", "f"}, "<ERR> --verbose: unknown option\n"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, 1) << shown;
    EXPECT_EQ(r.out, c.why + kUsage) << shown;
    EXPECT_FALSE(state("f").exists) << shown;
  }
}

TEST_F(RevgetTest, ChecksOutEveryVersionWithItsTimesAndMode) {
  ASSERT_TRUE(standard_rfile().write(path("VORN/f")));
  struct Case {
    std::vector<std::string> args;
    const char* name;
    const std::string& text;
    int32_t mtime;
    uint32_t mode;
  } cases[] = {
      {{"-v", "1.1", "f"}, "1.1", kText1, kTime1, 0640},
      {{"-v", "1.2", "f"}, "1.2", kText2, kTime2, 0604},
      {{"-v", "1.3", "f"}, "1.3", kText3, kTime3, 0751},
      {{"f"}, "1.3", kText3, kTime3, 0751},            // no -v: the latest version time
      {{"-v", "1.1+1", "f"}, "1.2", kText2, kTime2, 0604},
      {{"-f", "f", "-v", "1.2"}, "1.2", kText2, kTime2, 0604},
      {{"f", "-v", "1.1"}, "1.1", kText1, kTime1, 0640},  // options may follow the file
  };
  for (const Case& c : cases) {
    ::unlink(path("f").c_str());
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.out, std::string("<OUT> f(") + c.name + ")\n") << c.name;
    FileState f = state("f");
    EXPECT_TRUE(f.regular) << c.name;
    EXPECT_EQ(f.text, c.text) << c.name;
    EXPECT_EQ(f.mtime, c.mtime) << c.name;
    EXPECT_EQ(f.atime, kAtime + c.mtime % 1000) << c.name;
    EXPECT_EQ(f.mode, c.mode) << c.name;
    // Nothing but the rfile's directory and the working file is left.
    EXPECT_EQ(entries(), (std::vector<std::string>{"VORN", "f"})) << c.name;
  }
}

TEST_F(RevgetTest, DebugLevelDomainAndAliases) {
  RfileBuilder b = standard_rfile();
  RecordFields other = version("1.2", kTime2 + 1, 0100644, 6);
  other.domain = 2;
  other.flags = VR_INLINE;
  other.data = testing::literal_delta("other\n");
  b.add_appended(other);
  RecordFields alias = version("rel>1.1", kTime1, 0100644, 0);
  alias.flags = VR_ALIAS;
  b.add_appended(alias);
  ASSERT_TRUE(b.write(path("VORN/f")));

  RunResult r = run({"-d", "1", "-v", "1.1", "f"});
  EXPECT_EQ(r.out, "[1] check out from the base\n<OUT> f(1.1)\n");

  ::unlink(path("f").c_str());
  r = run({"-o", "2", "-v", "1.2", "f"});
  EXPECT_EQ(r.out, "<OUT> f(1.2)\n");
  EXPECT_EQ(state("f").text, "other\n");

  ::unlink(path("f").c_str());
  r = run({"-v", "rel", "f"});
  EXPECT_EQ(r.out, "<OUT> f(1.1)\n");  // the alias is followed to its record
  EXPECT_EQ(state("f").text, kText1);
}

TEST_F(RevgetTest, RfilePathRules) {
  ASSERT_TRUE(standard_rfile().write(path("d1/VORN/a")));
  RfileBuilder second;
  second.set_base("text of b\n");
  RecordFields v = version("1.1", kTime1, 0100644, 10);
  v.flags = VR_BASE;
  second.add_table(v);
  ASSERT_TRUE(second.write(path("d2/VORN/b")));
  ASSERT_TRUE(second.write(path("store/b")));

  // Each working file from the rfile beside it.
  RunResult r = run({"-v", "1.1", "d1/a", "d2/b"});
  EXPECT_EQ(r.out, "<OUT> d1/a(1.1)\n<OUT> d2/b(1.1)\n");
  EXPECT_EQ(state("d1/a").text, kText1);
  EXPECT_EQ(state("d2/b").text, "text of b\n");

  // -r: one rfile for both; it wins over -D.
  r = run({"-r", "store/b", "-D", "nowhere", "-v", "1.1", "x", "d1/y"});
  EXPECT_EQ(r.out, "<OUT> x(1.1)\n<OUT> d1/y(1.1)\n");
  EXPECT_EQ(state("x").text, "text of b\n");
  EXPECT_EQ(state("d1/y").text, "text of b\n");

  // -D: the directory and the last path component.
  r = run({"-D", "store", "-v", "1.1", "d1/q/b"});
  EXPECT_EQ(r.out, "<ERR> d1/q/b open\n");  // d1/q does not exist
  ASSERT_EQ(::mkdir(path("d1/q").c_str(), 0755), 0);
  r = run({"-D", "store", "-v", "1.1", "d1/q/b"});
  EXPECT_EQ(r.out, "<OUT> d1/q/b(1.1)\n");
  EXPECT_EQ(state("d1/q/b").text, "text of b\n");

  // The path each rule gives, as the open failure shows it.
  // Each run fails: the exit status says so.
  struct Case {
    std::vector<std::string> args;
    const char* out;
  } cases[] = {
      {{"nofile"}, "<ERR> VORN/nofile open\n"},
      {{"x/y/z"}, "<ERR> x/y/VORN/z open\n"},
      {{"-D", "dir", "x/y/z"}, "<ERR> dir/z open\n"},
      {{"-D", "dir", "-r", "rf", "x/y/z"}, "<ERR> rf open\n"},
      {{"-D", "a", "-D", "b", "z"}, "<ERR> b/z open\n"},  // the last value counts
  };
  for (const Case& c : cases) {
    RunResult rr = run(c.args);
    EXPECT_EQ(rr.status, 1);
    EXPECT_EQ(rr.out, c.out);
  }
}

TEST_F(RevgetTest, WorkingFilesInOrderAndAnEmptyOperandReported) {
  RunResult r = run({"-f", "x", "a", "b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "<ERR> VORN/x open\n<ERR> VORN/a open\n<ERR> VORN/b open\n");
  r = run({"a", "b"});
  EXPECT_EQ(r.out, "<ERR> VORN/a open\n<ERR> VORN/b open\n");
  // An empty operand names no file: it is reported, and the files after it
  // are still checked out.
  ASSERT_TRUE(standard_rfile().write(path("VORN/b")));
  r = run({"-v", "1.2", "a", "", "b", ""});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "<ERR> VORN/a open\n<ERR> empty file name\n<OUT> b(1.2)\n<ERR> empty file name\n");
  EXPECT_EQ(state("b").text, kText2);
  // ... also when the empty one comes first.
  ASSERT_EQ(::unlink(path("b").c_str()), 0);
  r = run({"-v", "1.2", "", "b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "<ERR> empty file name\n<OUT> b(1.2)\n");
  EXPECT_EQ(state("b").text, kText2);
}

TEST_F(RevgetTest, RfilesThatCannotServe) {
  ASSERT_TRUE(dir.write_file("VORN/junk", "VORM and more than forty-eight bytes of anything at all"));
  RfileBuilder empty;
  ASSERT_TRUE(empty.write(path("VORN/empty")));
  ASSERT_TRUE(standard_rfile().write(path("sub/VORN/f")));
  struct Case {
    std::vector<std::string> args;
    const char* out;
    int status;
  } cases[] = {
      {{"junk"}, "<ERR> VORN/junk not a rfile\n", 1},
      {{"empty"}, "<ERR> empty(LATEST) not existed\n", 1},
      {{"-v", "1.2", "empty"}, "<ERR> empty(1.2) not existed\n", 1},
      // The last path component only.
      {{"-v", "9.9", "sub/f"}, "<ERR> f(9.9) not existed\n", 1},
      {{"-v", "9.9/1.1", "sub/f"}, "<OUT> sub/f(1.1)\n", 0},
  };
  for (const Case& c : cases) {
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.out;
    EXPECT_EQ(r.out, c.out);
  }
  EXPECT_FALSE(state("junk").exists);
  EXPECT_FALSE(state("empty").exists);
}

// What a check-out of 1.2 does with the file at the working path: it is
// left alone only when its bytes are 1.2's text, and overwritten without a
// backup only when its bytes are the text of a version whose time it
// carries.  Anything else is in no version: moved aside, or reported as a
// conflict by a dry run.
TEST_F(RevgetTest, WorkingFileIsJudgedByItsBytes) {
  RfileBuilder b = standard_rfile();
  // A marker carries its expiry time, which is no version's time; an alias
  // here a time of its own, which counts as the time of the version it
  // stands for.
  RecordFields m = marker("editing<1.3", static_cast<int32_t>(::getuid()), 0600);
  b.add_appended(m);
  RecordFields alias = version("rel>1.1", kStrangeTime, 0100644, static_cast<int32_t>(kText1.size()));
  alias.flags = VR_ALIAS;
  b.add_appended(alias);
  ASSERT_TRUE(b.write(path("VORN/f")));

  const std::string fresh = "<FRESH> f\n";
  const std::string over = "<OUT> f(1.2)\n";
  const std::string aside = "\t<RENAME> f to f.old\n<OUT> f(1.2)\n";
  const std::string conflict = "<CONFLICT> f\n<OUT> f(1.2)\n";
  struct Case {
    const char* label;
    std::string text;
    int32_t mtime;
    std::string out;      // of the check-out
    std::string dry_out;  // of the same with -n
  } cases[] = {
      {"1.2's text and time", kText2, kTime2, fresh, fresh},
      {"1.2's size and time, other bytes", std::string(kText2.size(), 'z'), kTime2, aside, conflict},
      {"1.2's time, one byte more", kText2 + "z", kTime2, aside, conflict},
      {"1.1's text and time", kText1, kTime1, over, over},
      {"1.3's text and time", kText3, kTime3, over, over},
      {"1.1's time, edited", "edited but never checked in\n", kTime1, aside, conflict},
      {"1.1's time, 1.1's size, edited", std::string(kText1.size(), 'e'), kTime1, aside, conflict},
      {"1.1's text, 1.2's time", kText1, kTime2, aside, conflict},
      {"1.3's text, no version's time", kText3, kStrangeTime, aside, conflict},
      {"a marker's expiry time", "", m.mtime, aside, conflict},
      {"an alias's own time, its version's text", kText1, kStrangeTime, over, over},
      {"an alias's own time, 1.3's text", kText3, kStrangeTime, aside, conflict},
  };
  for (const Case& c : cases) {
    for (bool dry : {true, false}) {
      const std::string label = std::string(c.label) + (dry ? " (-n)" : "");
      ::unlink(path("f.old").c_str());
      working_file("f", c.text, c.mtime, 0600);
      RunResult r = dry ? run({"-n", "-v", "1.2", "f"}) : run({"-v", "1.2", "f"});
      EXPECT_EQ(r.out, dry ? c.dry_out : c.out) << label;
      FileState f = state("f");
      const bool kept = dry || c.out == fresh;
      EXPECT_EQ(f.text, kept ? c.text : kText2) << label;
      EXPECT_EQ(f.mtime, kept ? c.mtime : kTime2) << label;
      if (kept) {
        EXPECT_EQ(f.mode, 0600u) << label;
      }
      const bool moved = !dry && c.out == aside;
      EXPECT_EQ(state("f.old").exists, moved) << label;
      if (moved) {
        EXPECT_EQ(state("f.old").text, c.text) << label;
        EXPECT_EQ(state("f.old").mtime, c.mtime) << label;
      }
    }
  }
}

// The working file is a version checked in with a time that has a fraction
// of a second, edited within the same second: the edit survives.
TEST_F(RevgetTest, EditWithinTheSecondOfTheCheckInSurvives) {
  auto set_time = [&](const std::string& rel, time_t sec, long nsec) {
    struct timespec t[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path(rel).c_str(), t, 0), 0);
  };
  ASSERT_TRUE(dir.write_file("f", "a\n"));
  set_time("f", kTime2, 100000000);
  RunResult r = testing::run_program(testing::bin_path("revput"), {"f"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE(dir.write_file("f", "my edit, longer\n"));
  set_time("f", kTime2, 900000000);

  r = run({"-n", "f"});
  EXPECT_EQ(r.out.rfind("<CONFLICT> f\n", 0), 0u) << r.out;
  r = run({"f"});
  EXPECT_EQ(r.out.rfind("\t<RENAME> f to f.old\n<OUT> f(", 0), 0u) << r.out;
  EXPECT_EQ(state("f.old").text, "my edit, longer\n");
  EXPECT_EQ(state("f").text, "a\n");
  // The version itself, checked out again, is fresh.
  r = run({"f"});
  EXPECT_EQ(r.out, "<FRESH> f\n");
}

TEST_F(RevgetTest, ConflictIsOnlyReportedWithDryRun) {
  ASSERT_TRUE(standard_rfile().write(path("VORN/f")));
  working_file("f", "text in no version\n", kStrangeTime);
  RunResult r = run({"-n", "-v", "1.2", "f"});
  EXPECT_EQ(r.out, "<CONFLICT> f\n<OUT> f(1.2)\n");
  EXPECT_EQ(state("f").text, "text in no version\n");
  EXPECT_EQ(state("f").mtime, kStrangeTime);
  EXPECT_EQ(entries(), (std::vector<std::string>{"VORN", "f"}));

  // A dry run creates nothing either.
  r = run({"-n", "-r", "VORN/f", "-v", "1.2", "g"});
  EXPECT_EQ(r.out, "<OUT> g(1.2)\n");
  EXPECT_FALSE(state("g").exists);
}

// A working file that carries an alias's own time holds a version's text
// when it holds the text of the version the alias stands for: it is
// overwritten without a backup.  Another text with that time is not.
TEST_F(RevgetTest, AnAliasCountsAsTheVersionItStandsFor) {
  constexpr int32_t kAliasTime = kTime3 + 500;
  struct Case {
    const char* label;
    std::string text;
    std::string dry_out, out;
  } cases[] = {
      {"the aliased version's text", kText3, "<OUT> f(1.2)\n", "<OUT> f(1.2)\n"},
      {"a text in no version", std::string(kText3.size(), 'x'), "<CONFLICT> f\n<OUT> f(1.2)\n",
       "\t<RENAME> f to f.old\n<OUT> f(1.2)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ::unlink(path("f.old").c_str());
    RfileBuilder b = standard_rfile();
    RecordFields alias = version("cur>1.3", kAliasTime, 0100644, static_cast<int32_t>(kText3.size()));
    alias.flags = VR_ALIAS;
    b.add_appended(alias);
    ASSERT_TRUE(b.write(path("VORN/f")));
    working_file("f", c.text, kAliasTime);
    RunResult r = run({"-n", "-v", "1.2", "f"});
    EXPECT_EQ(r.out, c.dry_out);
    r = run({"-v", "1.2", "f"});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(state("f").text, kText2);
  }
  // Checking out the alias itself over such a file writes the version's
  // own times: the alias's time does not make it fresh.
  working_file("f", kText3, kAliasTime);
  RunResult r = run({"-v", "cur", "f"});
  EXPECT_EQ(r.out, "<OUT> f(1.3)\n");
  EXPECT_EQ(state("f").mtime, kTime3);
}

TEST_F(RevgetTest, ConflictMovesTheFileAside) {
  ASSERT_TRUE(standard_rfile().write(path("VORN/f")));
  working_file("f", "text in no version\n", kStrangeTime, 0640);
  RunResult r = run({"-v", "1.2", "f"});
  EXPECT_EQ(r.out, "\t<RENAME> f to f.old\n<OUT> f(1.2)\n");
  FileState backup = state("f.old");
  EXPECT_EQ(backup.text, "text in no version\n");
  EXPECT_EQ(backup.mtime, kStrangeTime);
  EXPECT_EQ(backup.mode, 0640u);
  FileState f = state("f");
  EXPECT_EQ(f.text, kText2);
  EXPECT_EQ(f.mtime, kTime2);
  EXPECT_EQ(entries(), (std::vector<std::string>{"VORN", "f", "f.old"}));
}

// Whatever already is at f.old survives a move aside: this user's backup
// moves on to the first free f.old.N, and anything else (a directory, a
// link, someone else's file) stays where it is while the text goes to the
// first free f.old.N itself.  -n says the same and moves nothing.
TEST_F(RevgetTest, AnEarlierBackupIsNeverReplaced) {
  const std::string lost = "text in no version\n", earlier = "an earlier backup\n";
  struct Case {
    const char* label;
    std::function<void()> lay_out;
    bool needs_root;
    std::string out, dry_out;
    std::map<std::string, std::string> after;  // file: text
  } cases[] = {
      {"own backup", [&] { ASSERT_TRUE(dir.write_file("f.old", earlier)); }, false,
       "\t<RENAME> f.old to f.old.1\n\t<RENAME> f to f.old\n<OUT> f(1.2)\n",
       "<CONFLICT> f\n\t<RENAME> f.old to f.old.1\n<OUT> f(1.2)\n",
       {{"f.old", lost}, {"f.old.1", earlier}}},
      {"own backups .old and .old.1",
       [&] {
         ASSERT_TRUE(dir.write_file("f.old", earlier));
         ASSERT_TRUE(dir.write_file("f.old.1", "oldest\n"));
       },
       false, "\t<RENAME> f.old to f.old.2\n\t<RENAME> f to f.old\n<OUT> f(1.2)\n",
       "<CONFLICT> f\n\t<RENAME> f.old to f.old.2\n<OUT> f(1.2)\n",
       {{"f.old", lost}, {"f.old.1", "oldest\n"}, {"f.old.2", earlier}}},
      {"directory", [&] { ASSERT_TRUE(dir.write_file("f.old/keep", "x")); }, false,
       "\t<RENAME> f to f.old.1\n<OUT> f(1.2)\n", "<CONFLICT> f\n<OUT> f(1.2)\n",
       {{"f.old/keep", "x"}, {"f.old.1", lost}}},
      {"link",
       [&] {
         ASSERT_TRUE(dir.write_file("target", earlier));
         ASSERT_EQ(::symlink("target", path("f.old").c_str()), 0);
       },
       false, "\t<RENAME> f to f.old.1\n<OUT> f(1.2)\n", "<CONFLICT> f\n<OUT> f(1.2)\n",
       {{"target", earlier}, {"f.old", earlier}, {"f.old.1", lost}}},
      {"someone else's file",
       [&] {
         ASSERT_TRUE(dir.write_file("f.old", earlier));
         ASSERT_EQ(::chown(path("f.old").c_str(), kNobody, kNobody), 0);
       },
       true, "\t<RENAME> f to f.old.1\n<OUT> f(1.2)\n", "<CONFLICT> f\n<OUT> f(1.2)\n",
       {{"f.old", earlier}, {"f.old.1", lost}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.needs_root && !running_as_root()) continue;
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directories(dir.path());
    ASSERT_TRUE(standard_rfile().write(path("VORN/f")));
    working_file("f", lost, kStrangeTime);
    c.lay_out();
    const std::vector<std::string> before = entries();
    RunResult r = run({"-n", "-v", "1.2", "f"});
    EXPECT_EQ(r.out, c.dry_out);
    EXPECT_EQ(entries(), before);
    EXPECT_EQ(state("f").text, lost);
    r = run({"-v", "1.2", "f"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(state("f").text, kText2);
    for (const auto& [rel, text] : c.after) EXPECT_EQ(state(rel).text, text) << rel;
  }
}

// Two slips in a row: each edit made over a checked-out version survives
// the next check-out.
TEST_F(RevgetTest, TwoSlipsInARowLoseNoEdit) {
  ASSERT_TRUE(standard_rfile().write(path("VORN/f")));
  working_file("f", kText3 + "edit A\n", kStrangeTime);
  RunResult r = run({"-v", "1.1", "f"});
  EXPECT_EQ(r.out, "\t<RENAME> f to f.old\n<OUT> f(1.1)\n");
  working_file("f", kText1 + "edit B\n", kStrangeTime + 1);
  r = run({"-v", "1.2", "f"});
  EXPECT_EQ(r.out, "\t<RENAME> f.old to f.old.1\n\t<RENAME> f to f.old\n<OUT> f(1.2)\n");
  EXPECT_EQ(state("f.old.1").text, kText3 + "edit A\n");
  EXPECT_EQ(state("f.old").text, kText1 + "edit B\n");
}

TEST_F(RevgetTest, FailedReconstructionPutsTheBackupBack) {
  ASSERT_TRUE(standard_rfile().write(path("VORN/f")));
  working_file("f", "text in no version\n", kStrangeTime, 0640);
  RunResult r = run({"-v", "bad", "f"});
  EXPECT_EQ(r.out, "<ERR> VORN/f(bad) checkout \n");
  FileState f = state("f");
  EXPECT_EQ(f.text, "text in no version\n");
  EXPECT_EQ(f.mtime, kStrangeTime);
  EXPECT_EQ(f.mode, 0640u);
  EXPECT_EQ(entries(), (std::vector<std::string>{"VORN", "f"}));
}

TEST_F(RevgetTest, AnEarlierBackupSurvivesAFailedCheckOut) {
  ASSERT_TRUE(standard_rfile().write(path("VORN/f")));
  ASSERT_TRUE(dir.write_file("f.old", "an earlier text in no version\n"));
  working_file("f", "text in no version\n", kStrangeTime, 0640);
  RunResult r = run({"-v", "bad", "f"});
  EXPECT_EQ(r.out, "<ERR> VORN/f(bad) checkout \n");
  EXPECT_EQ(state("f").text, "text in no version\n");
  EXPECT_EQ(state("f.old").text, "an earlier text in no version\n");
  EXPECT_EQ(entries(), (std::vector<std::string>{"VORN", "f", "f.old"}));
  // A check-out that succeeds moves it on to f.old.1 and the newer text
  // aside to f.old.
  r = run({"-v", "1.2", "f"});
  EXPECT_EQ(r.out, "\t<RENAME> f.old to f.old.1\n\t<RENAME> f to f.old\n<OUT> f(1.2)\n");
  EXPECT_EQ(state("f.old").text, "text in no version\n");
  EXPECT_EQ(state("f.old.1").text, "an earlier text in no version\n");
  EXPECT_EQ(state("f").text, kText2);
  EXPECT_EQ(entries(), (std::vector<std::string>{"VORN", "f", "f.old", "f.old.1"}));
}

TEST_F(RevgetTest, FailedReconstructionLeavesTheOldTextInPlace) {
  ASSERT_TRUE(standard_rfile().write(path("VORN/f")));
  // It is 1.1, so it is not moved aside; it must still survive.
  working_file("f", kText1, kTime1, 0640);
  RunResult r = run({"-v", "bad", "f", "g"});
  EXPECT_EQ(r.out, "<ERR> VORN/f(bad) checkout \n<ERR> VORN/g open\n");
  FileState f = state("f");
  EXPECT_EQ(f.text, kText1);
  EXPECT_EQ(f.mtime, kTime1);
  // A file that did not exist is not created.
  r = run({"-r", "VORN/f", "-v", "bad", "new"});
  EXPECT_EQ(r.out, "<ERR> VORN/f(bad) checkout \n");
  EXPECT_EQ(entries(), (std::vector<std::string>{"VORN", "f"}));
}

TEST_F(RevgetTest, SymbolicLinkIsReplacedNotWrittenThrough) {
  ASSERT_TRUE(standard_rfile().write(path("VORN/f")));
  // The link leads to the text of 1.1, so it is replaced without a backup.
  working_file("target", kText1, kTime1);
  ASSERT_EQ(::symlink("target", path("f").c_str()), 0);
  RunResult r = run({"-v", "1.2", "f"});
  EXPECT_EQ(r.out, "<OUT> f(1.2)\n");
  EXPECT_TRUE(state("f").regular);
  EXPECT_EQ(state("f").text, kText2);
  EXPECT_EQ(state("target").text, kText1);
  EXPECT_FALSE(state("f.old").exists);
}

TEST_F(RevgetTest, WorkingPathThatIsADirectoryIsNotReplaced) {
  ASSERT_TRUE(standard_rfile().write(path("VORN/f")));
  ASSERT_TRUE(dir.write_file("f/inside", "x"));
  struct utimbuf t = {kTime1, kTime1};
  ASSERT_EQ(::utime(path("f").c_str(), &t), 0);
  RunResult r = run({"-v", "1.2", "f"});
  EXPECT_EQ(r.out, "<ERR> f is a directory\n");
  EXPECT_EQ(state("f/inside").text, "x");
  EXPECT_EQ(entries(), (std::vector<std::string>{"VORN", "f"}));
}

TEST_F(RevgetTest, RealHistoryRoundTripsByteForByte) {
  const std::string corpus = testing::corpus_dir("thanks");
  std::vector<testing::CorpusVersion> versions = testing::read_corpus(corpus);
  if (versions.empty()) GTEST_SKIP() << "no corpus at " << corpus;

  // The newest text is the base; every older one is a delta against it,
  // inline, elsewhere, or appended later, and in the older format too where
  // both decode alike (a target no longer than the base).
  const testing::CorpusVersion& newest = versions.back();
  RfileBuilder b;
  b.set_base(newest.text);
  for (size_t i = 0; i < versions.size(); ++i) {
    const testing::CorpusVersion& v = versions[i];
    RecordFields s = version(v.name, v.time, 0100644, static_cast<int32_t>(v.text.size()));
    if (&v == &newest) {
      s.flags = VR_BASE;
    } else {
      ASSERT_TRUE(delta_encode(newest.text, v.text, &s.data)) << v.name;
      if (i % 2 == 1 && v.text.size() <= newest.text.size()) s.data.replace(0, 4, "kz01");
      if (i % 3 == 0) s.flags = VR_INLINE;
      if (i % 3 == 1) s.data_elsewhere = true;
    }
    if (i % 3 == 2) {
      s.flags |= VR_INLINE;
      b.add_appended(s);
    } else {
      b.add_table(s);
    }
  }
  ASSERT_TRUE(b.write(path("VORN/thanks")));

  for (const testing::CorpusVersion& v : versions) {
    RunResult r = run({"-v", v.name, "thanks"});
    ASSERT_EQ(r.out, "<OUT> thanks(" + v.name + ")\n");
    FileState f = state("thanks");
    ASSERT_TRUE(f.text == v.text) << v.name;
    ASSERT_EQ(f.mtime, v.time) << v.name;
  }
  // Without -v: the newest version time.
  ::unlink(path("thanks").c_str());
  RunResult r = run({"thanks"});
  EXPECT_EQ(r.out, "<OUT> thanks(" + newest.name + ")\n");
}

// Every failure line is followed on standard error by why it failed, so
// that damage, a missing file, a permission and a full disk are told apart;
// standard output stays as it was.  Each case also under -n where the dry
// run meets the same failure.
TEST_F(RevgetTest, EachFailureSaysWhyOnStandardError) {
  // Root reads and writes anything: a refused permission needs another user.
  const uid_t other = running_as_root() ? kNobody : static_cast<uid_t>(-1);
  struct Case {
    const char* label;
    std::function<void()> lay_out;
    std::vector<std::string> args;
    std::string out, err;
    bool also_dry;
    uid_t as_uid = static_cast<uid_t>(-1);
    rlim_t file_size_limit = RLIM_INFINITY;
  } cases[] = {
      {"no VORN directory", [] {}, {"f"}, "<ERR> VORN/f open\n", "revget: VORN/f: no VORN directory here\n", true},
      {"missing rfile", [&] { ASSERT_EQ(::mkdir(path("VORN").c_str(), 0755), 0); }, {"f"}, "<ERR> VORN/f open\n",
       "revget: VORN/f: No such file or directory\n", true},
      {"missing rfile given with -r", [] {}, {"-r", "elsewhere", "f"}, "<ERR> elsewhere open\n",
       "revget: elsewhere: No such file or directory\n", true},
      {"unreadable rfile",
       [&] {
         ASSERT_TRUE(standard_rfile().write(path("VORN/f")));
         ASSERT_EQ(::chmod(path("VORN/f").c_str(), 0), 0);
         open_to_all();
       },
       {"f"}, "<ERR> VORN/f open\n", "revget: VORN/f: Permission denied\n", true, other},
      {"rfile is a directory",
       [&] {
         ASSERT_EQ(::mkdir(path("VORN").c_str(), 0755), 0);
         ASSERT_EQ(::mkdir(path("VORN/f").c_str(), 0755), 0);
       },
       {"f"}, "<ERR> VORN/f not a rfile\n", "revget: VORN/f: is a directory\n", true},
      {"no rfile header", [&] { ASSERT_TRUE(dir.write_file("VORN/f", "VORM and more")); }, {"f"},
       "<ERR> VORN/f not a rfile\n", "revget: VORN/f: no rfile header (too short, or not beginning with \"VORN\")\n",
       true},
      {"no such version", [&] { ASSERT_TRUE(standard_rfile().write(path("VORN/f"))); }, {"-v", "9.9", "f"},
       "<ERR> f(9.9) not existed\n", "revget: VORN/f: no version matches the selection\n", true},
      {"damaged version", [&] { ASSERT_TRUE(standard_rfile().write(path("VORN/f"))); }, {"-v", "bad", "f"},
       "<ERR> VORN/f(bad) checkout \n", "revget: VORN/f: the version's delta does not decode\n", true},
      {"working path not a regular file",
       [&] {
         ASSERT_TRUE(standard_rfile().write(path("VORN/f")));
         ASSERT_EQ(::mkfifo(path("f").c_str(), 0600), 0);
       },
       {"f"}, "<ERR> f not a regular file\n", "revget: f: not a regular file\n", true},
      {"working path a directory",
       [&] {
         ASSERT_TRUE(standard_rfile().write(path("VORN/f")));
         ASSERT_EQ(::mkdir(path("f").c_str(), 0755), 0);
       },
       {"f"}, "<ERR> f is a directory\n", "revget: f: is a directory\n", true},
      {"directory not writable",
       [&] {
         ASSERT_TRUE(standard_rfile().write(path("VORN/f")));
         ASSERT_EQ(::chmod(path("VORN/f").c_str(), 0644), 0);
         ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
       },
       {"-v", "1.2", "f"}, "<ERR> f open\n", "revget: f: Permission denied\n", true, other},
      {"no room for the new text", [&] { ASSERT_TRUE(standard_rfile().write(path("VORN/f"))); }, {"-v", "1.2", "f"},
       "<ERR> VORN/f(1.2) checkout \n", "revget: f: File too large\n", false, static_cast<uid_t>(-1), 10},
  };
  for (const Case& c : cases) {
    for (bool dry : {false, true}) {
      if (dry && !c.also_dry) continue;
      SCOPED_TRACE(std::string(c.label) + (dry ? " (-n)" : ""));
      ::chmod(dir.path().c_str(), 0700);
      std::filesystem::remove_all(dir.path());
      std::filesystem::create_directories(dir.path());
      c.lay_out();
      std::vector<std::string> args = c.args;
      if (dry) args.insert(args.begin(), "-n");
      testing::RunOptions options;
      options.as_uid = c.as_uid;
      options.file_size_limit = c.file_size_limit;
      options.on_xfsz = SIG_IGN;
      RunResult r = testing::run_program(testing::bin_path("revget"), args, dir.path(), options);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err, c.err);
    }
  }
}

// A directory the user may enter and write but not list still takes a
// check-out: its files are reached by name, relative to it.
TEST_F(RevgetTest, ADirectoryThatCannotBeListedStillTakesACheckOut) {
  ASSERT_TRUE(standard_rfile().write(path("VORN/f")));
  ASSERT_EQ(::chmod(path("VORN/f").c_str(), 0644), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0333), 0);
  RunResult r = run({"-v", "1.2", "f"}, running_as_root() ? kNobody : static_cast<uid_t>(-1));
  ::chmod(dir.path().c_str(), 0700);
  EXPECT_EQ(r.out, "<OUT> f(1.2)\n");
  EXPECT_EQ(state("f").text, kText2);
}

// -p to a full standard output says so, not that the version is damaged.
TEST_F(RevgetTest, PrintingToAFullOutputSaysSo) {
  ASSERT_TRUE(standard_rfile().write(path("VORN/f")));
  const std::string command = "exec '" + testing::bin_path("revget") + "' -p -v 1.2 f > /dev/full";
  RunResult r = testing::run_program("/bin/sh", {"-c", command}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "<ERR> VORN/f(1.2) checkout \nrevget: standard output: No space left on device\n");
}

}  // namespace
}  // namespace vorn::revget_e2e
