// The revget program run end to end on fixture rfiles: what it prints, its
// exit status, and the working files it leaves.
#include "store/rfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "delta/encode.h"
#include "platform/ids.h"
#include "tests/cmd/delta_streams.h"
#include "tests/support/corpus.h"
#include "tests/support/rfile_writer.h"
#include "tests/support/run.h"

namespace vorn {
namespace {

using testing::RecordSpec;
using testing::RfileBuilder;
using testing::RunResult;
using testing::TempDir;

const char kUsage[] =
    "Usage: revget [-n] [-p] [-b] [-D VORN_dir] [-d debug_level] [-f file_name] [-o domain] [-r rfile_path] [-v version] "
    "[file_name ...]\n";

// The versions of the standard fixture: the base text 1.1, a current-format
// delta 1.2 inline behind its record, an older-format delta 1.3 elsewhere in
// the file, and "bad", whose delta stops in its second window.
const std::string kText1 = "first version of the file\n";
const std::string kText2 = kText1 + "second line\n";
const std::string kText3 = "third version, written anew\n";
constexpr int32_t kTime1 = 1000000000, kTime2 = 1000001000, kTime3 = 1000002000, kTimeBad = 999990000;
constexpr int32_t kAtime = 1100000000;
// No record has this version time.
constexpr int32_t kStrangeTime = 1200000000;

const uid_t kNobody = 65534;

bool running_as_root() { return ::geteuid() == 0; }

RecordSpec version(const std::string& name, int32_t mtime, uint32_t mode, int32_t size) {
  RecordSpec s;
  s.name = name;
  s.mtime = mtime;
  s.atime = kAtime + mtime % 1000;
  s.ctime = mtime + 5;
  s.mode = mode;
  s.size = size;
  s.uid = static_cast<int32_t>(::getuid());
  s.gid = static_cast<int32_t>(::getgid());
  return s;
}

// The standard fixture; owner is the uid recorded in every version.
RfileBuilder standard_rfile(int32_t owner = static_cast<int32_t>(::getuid())) {
  RfileBuilder b;
  b.set_base(kText1);
  RecordSpec v1 = version("1.1", kTime1, 0100640, static_cast<int32_t>(kText1.size()));
  v1.flags = VR_BASE;
  RecordSpec v2 = version("1.2", kTime2, 0100604, static_cast<int32_t>(kText2.size()));
  v2.flags = VR_INLINE;
  v2.data = testing::copy_source_delta(static_cast<uint32_t>(kText1.size()), "second line\n");
  RecordSpec v3 = version("1.3", kTime3, 0100751, static_cast<int32_t>(kText3.size()));
  v3.data = testing::literal_delta(kText3, "kz01");
  v3.data_elsewhere = true;
  RecordSpec bad = version("bad", kTimeBad, 0100644, 8);
  bad.flags = VR_INLINE;
  bad.data = std::string("kz02\x08\x00\x04\x04" "abcd" "\x43\x09", 12);
  for (RecordSpec* s : {&v1, &v2, &v3, &bad}) {
    s->uid = owner;
    b.add_table(*s);
  }
  return b;
}

// A marker on version: text<version, held by holder with permission bits.
RecordSpec marker(const std::string& name, int32_t holder, uint32_t bits) {
  RecordSpec s;
  s.name = name;
  s.flags = VR_INLINE | VR_MARKER;
  s.mode = 0100000 | bits;
  s.uid = holder;
  s.gid = static_cast<int32_t>(::getgid()) + 1;
  s.mtime = 2100000000;  // expires long after the test
  s.ctime = kTime3 + 100;
  return s;
}

struct FileState {
  bool exists = false;
  bool regular = false;
  std::string text;
  int64_t mtime = 0, atime = 0;
  uint32_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

class RevgetTest : public ::testing::Test {
 protected:
  // Runs revget in the directory; it never writes to standard error.
  RunResult run(const std::vector<std::string>& args, uid_t as_uid = static_cast<uid_t>(-1)) {
    RunResult r = testing::run_program(testing::bin_path("revget"), args, dir.path(), as_uid);
    EXPECT_EQ(r.err, "");
    return r;
  }
  std::string path(const std::string& rel) const { return dir.file(rel); }
  FileState state(const std::string& rel) const {
    FileState f;
    struct stat st;
    if (::lstat(path(rel).c_str(), &st) != 0) return f;
    f.exists = true;
    f.regular = S_ISREG(st.st_mode);
    f.text = dir.read_file(rel);
    f.mtime = st.st_mtim.tv_sec;
    f.atime = st.st_atim.tv_sec;
    f.mode = st.st_mode & 07777;
    f.uid = st.st_uid;
    f.gid = st.st_gid;
    return f;
  }
  // Writes a working file with the given modification time.
  void working_file(const std::string& rel, const std::string& text, int32_t mtime, mode_t mode = 0644) {
    ASSERT_TRUE(dir.write_file(rel, text));
    ASSERT_EQ(::chmod(path(rel).c_str(), mode), 0);
    struct utimbuf t = {mtime, mtime};
    ASSERT_EQ(::utime(path(rel).c_str(), &t), 0);
  }
  // The names in a directory other than "." and "..", sorted.
  std::vector<std::string> entries(const std::string& rel = "") const {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(rel.empty() ? dir.path().c_str() : path(rel).c_str())) {
      while (dirent* e = ::readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
      ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // Lets an unprivileged user work in the directory.
  void open_to_all() { ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0); }

  TempDir dir;
};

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
      {{"", "f"}, "<ERR> no working file named\n"},
      {{"--version", "f"}, "<ERR> --version: unknown option\n"},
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
  RecordSpec other = version("1.2", kTime2 + 1, 0100644, 6);
  other.domain = 2;
  other.flags = VR_INLINE;
  other.data = testing::literal_delta("other\n");
  b.add_appended(other);
  RecordSpec alias = version("rel>1.1", kTime1, 0100644, 0);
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
  RecordSpec v = version("1.1", kTime1, 0100644, 10);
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

TEST_F(RevgetTest, WorkingFilesInOrderUpToAnEmptyOperand) {
  RunResult r = run({"-f", "x", "a", "b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "<ERR> VORN/x open\n<ERR> VORN/a open\n<ERR> VORN/b open\n");
  r = run({"a", "b"});
  EXPECT_EQ(r.out, "<ERR> VORN/a open\n<ERR> VORN/b open\n");
  r = run({"a", "", "b"});
  EXPECT_EQ(r.out, "<ERR> VORN/a open\n");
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
  // A marker carries its expiry time, and an alias here a stale time of its
  // own; neither is a version's time.
  RecordSpec m = marker("editing<1.3", static_cast<int32_t>(::getuid()), 0600);
  b.add_appended(m);
  RecordSpec alias = version("rel>1.1", kStrangeTime, 0100644, static_cast<int32_t>(kText1.size()));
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
      {"an alias's own time", kText1, kStrangeTime, aside, conflict},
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

TEST_F(RevgetTest, ConflictMovesTheFileAside) {
  ASSERT_TRUE(standard_rfile().write(path("VORN/f")));
  working_file("f", "text in no version\n", kStrangeTime, 0640);
  ASSERT_TRUE(dir.write_file("f.old", "an older backup\n"));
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
  // A check-out that succeeds moves the newer text aside over it.
  r = run({"-v", "1.2", "f"});
  EXPECT_EQ(r.out, "\t<RENAME> f to f.old\n<OUT> f(1.2)\n");
  EXPECT_EQ(state("f.old").text, "text in no version\n");
  EXPECT_EQ(state("f").text, kText2);
  EXPECT_EQ(entries(), (std::vector<std::string>{"VORN", "f", "f.old"}));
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

TEST_F(RevgetTest, FailedMoveAsideEndsThatFilesCheckOut) {
  ASSERT_TRUE(standard_rfile().write(path("VORN/f")));
  ASSERT_TRUE(standard_rfile().write(path("VORN/g")));
  working_file("f", "text in no version\n", kStrangeTime);
  // A directory that is not empty cannot be replaced by the backup.
  ASSERT_TRUE(dir.write_file("f.old/keep", "x"));
  RunResult r = run({"-v", "1.2", "f", "g"});
  EXPECT_EQ(r.out, "\t<ERR> f rename\n<OUT> g(1.2)\n");
  EXPECT_EQ(state("f").text, "text in no version\n");
  EXPECT_EQ(state("f").mtime, kStrangeTime);
  EXPECT_EQ(state("f.old/keep").text, "x");
  EXPECT_EQ(state("g").text, kText2);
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

TEST_F(RevgetTest, Markers) {
  const int32_t me = static_cast<int32_t>(::getuid());
  const std::string my_name = plat::fmtuid(me);
  struct Case {
    const char* label;
    RecordSpec marker;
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
  RecordSpec m = marker("held<1.2", 4242, 0664);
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
    RecordSpec s = version(v.name, v.time, 0100644, static_cast<int32_t>(v.text.size()));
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
}  // namespace vorn
