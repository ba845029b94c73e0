// What killed runs leave behind, and how the next run in that directory
// deals with it: scratch directories of check-outs (with a text waiting in
// them to become the backup), and temporary files of first check-ins.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/run.h"

namespace vorn {
namespace {

using testing::run_built;
using testing::RunResult;
using testing::TempDir;


std::vector<std::string> entries(const std::string& path) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(path)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A directory with the rfile of f holding one version, f checked out.
void one_version(const TempDir& dir) {
  ASSERT_TRUE(dir.write_file("f", "version one\n"));
  ASSERT_EQ(run_built("revput", dir, {"-v", "1.1", "f"}).out, "<IN> f(1.1)\n");
}

// A check-out killed after the new text took the working path, before the
// text it moved aside took "f.old": that text waits in the scratch
// directory.  The next run puts it at f.old, or beside an earlier f.old,
// and says where; a scratch directory holding only a second link of the
// working file, or the new text, just goes.
TEST(LeftoversTest, AStrandedBackupIsPutBackAndTheRestRemoved) {
  const struct {
    const char* what;
    bool earlier_backup;     // f.old exists
    bool working_present;    // f exists
    const char* expected;    // the line, "" for none
    const char* restored_at; // where the waiting text goes
  } cases[] = {
      {"no earlier backup", false, true, "<RESTORED> f.old from an interrupted check-out\n", "f.old"},
      {"an earlier backup", true, true, "<RESTORED> f.old.1 from an interrupted check-out\n", "f.old.1"},
      // Put back at f, the check-out then moves it aside as usual.
      {"no working file", false, false, "<RESTORED> f from an interrupted check-out\n", "f.old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    one_version(dir);
    ASSERT_TRUE(dir.write_file(".revget-Ab12Cd/f.old", "text in no version\n"));
    ASSERT_TRUE(dir.write_file(".revget-Ab12Cd/new", "half a new te"));
    if (c.earlier_backup) {
      ASSERT_TRUE(dir.write_file("f.old", "an earlier backup\n"));
    }
    if (!c.working_present) {
      ASSERT_EQ(unlink(dir.file("f").c_str()), 0);
    }

    RunResult r = run_built("revget", dir, {"-v", "1.1", "f"});
    EXPECT_EQ(r.out.substr(0, std::string(c.expected).size()), c.expected) << r.out;
    EXPECT_EQ(dir.read_file(c.restored_at), "text in no version\n");
    if (c.earlier_backup) {
      EXPECT_EQ(dir.read_file("f.old"), "an earlier backup\n");
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file(".revget-Ab12Cd")));
  }
}

TEST(LeftoversTest, ASecondLinkOfTheWorkingFileJustGoes) {
  TempDir dir;
  one_version(dir);
  std::filesystem::create_directory(dir.file(".revget-Ab12Cd"));
  ASSERT_EQ(link(dir.file("f").c_str(), dir.file(".revget-Ab12Cd/f.old").c_str()), 0);
  RunResult r = run_built("revget", dir, {"-v", "1.1", "f"});
  EXPECT_EQ(r.out, "<FRESH> f\n");
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"VORN", "f"}));
}

// A scratch directory or temporary file whose run still lives (it holds
// the flock) is left alone.
TEST(LeftoversTest, WhatALiveRunHoldsIsLeftAlone) {
  TempDir dir;
  one_version(dir);
  ASSERT_TRUE(dir.write_file(".revget-Ab12Cd/new", "being written"));
  ASSERT_TRUE(dir.write_file("VORN/.revput.Ab12Cd", "being written"));
  const int d = open(dir.file(".revget-Ab12Cd").c_str(), O_RDONLY | O_DIRECTORY);
  const int t = open(dir.file("VORN/.revput.Ab12Cd").c_str(), O_RDONLY);
  ASSERT_GE(d, 0);
  ASSERT_GE(t, 0);
  ASSERT_EQ(flock(d, LOCK_EX), 0);
  ASSERT_EQ(flock(t, LOCK_EX), 0);
  ASSERT_TRUE(dir.write_file("g", "g text\n"));
  EXPECT_EQ(run_built("revput", dir, {"g"}).status, 0);
  EXPECT_EQ(run_built("revget", dir, {"-v", "1.1", "f"}).out, "<FRESH> f\n");
  EXPECT_EQ(dir.read_file(".revget-Ab12Cd/new"), "being written");
  EXPECT_EQ(dir.read_file("VORN/.revput.Ab12Cd"), "being written");
  close(d);
  close(t);

  // Once their runs are gone, the next run removes them.
  ASSERT_TRUE(dir.write_file("h", "h text\n"));
  EXPECT_EQ(run_built("revput", dir, {"h"}).status, 0);
  EXPECT_EQ(run_built("revget", dir, {"-v", "1.1", "f"}).out, "<FRESH> f\n");
  EXPECT_FALSE(std::filesystem::exists(dir.file(".revget-Ab12Cd")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("VORN/.revput.Ab12Cd")));
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

// Runs a program with a limit on the size of the files it writes and
// SIGXFSZ as the system sets it up (a write past the limit kills a process
// that does not ignore it).  Its status is 128 + the signal when it is killed.
RunResult run_limited(const TempDir& dir, const std::vector<std::string>& args, rlim_t limit) {
  testing::RunOptions options;
  options.file_size_limit = limit;
  options.on_xfsz = SIG_DFL;
  return testing::run_program(testing::bin_path(args[0].c_str()), {args.begin() + 1, args.end()}, dir.path(),
                              options);
}

// A write past the file-size limit fails (EFBIG) instead of killing the
// program: it reports the failure, exits 1 and leaves nothing behind.
TEST(FileSizeLimitTest, AWritePastTheLimitIsReportedNotFatal) {
  const std::string big(200000, 'x');
  const struct {
    const char* what;
    std::vector<std::string> args;
    bool has_rfile;
  } cases[] = {
      {"first check-in", {"revput", "g"}, false},
      {"appending check-in", {"revput", "f"}, true},
      {"check-out", {"revget", "-v", "1.2", "f"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_TRUE(dir.write_file("f", "small\n"));
    ASSERT_EQ(run_built("revput", dir, {"-v", "1.1", "f"}).status, 0);
    ASSERT_TRUE(dir.write_file("f", big));
    ASSERT_EQ(run_built("revput", dir, {"-v", "1.2", "f"}).status, 0);
    // Text that no delta makes small.
    std::string noise;
    uint32_t x = 12345;
    for (int i = 0; i < 150000; ++i) {
      x = x * 1103515245u + 12345u;
      noise += static_cast<char>('a' + (x >> 16) % 26);
    }
    ASSERT_TRUE(dir.write_file("f", noise + "\n"));
    ASSERT_TRUE(dir.write_file("g", big));
    const std::string rfile = dir.read_file("VORN/f");
    const RunResult r = run_limited(dir, c.args, 100000);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("<ERR>"), std::string::npos) << r.out;
    EXPECT_EQ(dir.read_file("VORN/f"), rfile);
    EXPECT_FALSE(std::filesystem::exists(dir.file("VORN/g")));
    // Nothing moved aside, no scratch directory or temporary file left.
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"VORN", "f", "g"}));
    EXPECT_EQ(entries(dir.file("VORN")), std::vector<std::string>{"f"});
  }
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

// A writer killed while it held a replica's lock left the lock file.  The
// next check-in is reported in, then breaks the stale lock with a line and
// brings the replica up.  (A live holder's lock: ReplicateTest.)
TEST(StaleLockTest, AStaleReplicaLockIsBrokenOnceTheVersionIsIn) {
  TempDir dir;
  ASSERT_TRUE(dir.write_file("f", "one\n"));
  ASSERT_EQ(run_built("revput", dir, {"-v", "1.1", "f"}).status, 0);
  ASSERT_TRUE(dir.write_file("VORN/REPLICA/r/.lock", ""));
  ASSERT_TRUE(dir.write_file("f", "two\n"));
  RunResult r = run_built("revput", dir, {"-v", "1.2", "f"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "<IN> f(1.2)\n<UNLOCK> " + dir.path() + "/VORN/REPLICA/r/.lock stale lock broken\n");
  EXPECT_EQ(dir.read_file("VORN/REPLICA/r/f"), dir.read_file("VORN/f"));
  EXPECT_FALSE(std::filesystem::exists(dir.file("VORN/REPLICA/r/.lock")));
}

// A writer that waits for another writer's rfile lock for more than a few
// seconds says so, then goes on when the lock is free.  The lock is held
// until the waiting writer has said so, however slowly it runs.
TEST(StaleLockTest, AWriterWaitingForTheRfileLockSaysSo) {
  TempDir dir;
  ASSERT_TRUE(dir.write_file("f", "one\n"));
  ASSERT_EQ(run_built("revput", dir, {"-v", "1.1", "f"}).status, 0);
  // Close-on-exec: the writer must not inherit the lock it waits for.
  int fd = open(dir.file("VORN/f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  ASSERT_TRUE(dir.write_file("f", "two\n"));
  testing::RunOptions options;
  options.on_output = [&fd](const std::string& out) {
    if (fd >= 0 && out.find("<WAIT>") != std::string::npos) {
      close(fd);  // lets the lock go
      fd = -1;
    }
  };
  // A writer that never says so is killed, far later than any wait here.
  RunResult r = testing::run_program(
      "/usr/bin/timeout", {"-s", "KILL", "120", testing::bin_path("revput"), "-v", "1.2", "f"}, dir.path(), options);
  if (fd >= 0) close(fd);
  EXPECT_EQ(r.out, "<WAIT> VORN/f locked by another writer\n<IN> f(1.2)\n");
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

// A symbolic link in a replica directory is never written through nor
// replaced (a copy takes the place of nothing but a copy), and the replica
// directory is the one of the rfile's real directory, not of the path's
// text.
TEST(ReplicaPathTest, LinksNeverLeadAWriterElsewhere) {
  TempDir dir;
  ASSERT_TRUE(dir.write_file("victim", "someone else's file\n"));
  ASSERT_TRUE(dir.write_file("f", "one\n"));
  ASSERT_EQ(run_built("revput", dir, {"-v", "1.1", "f"}).status, 0);
  std::filesystem::create_directories(dir.file("VORN/REPLICA/r"));
  ASSERT_EQ(symlink("../../../victim", dir.file("VORN/REPLICA/r/f").c_str()), 0);
  ASSERT_TRUE(dir.write_file("f", "two\n"));
  char* real = ::realpath(dir.path().c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  const std::string copy = std::string(real) + "/VORN/REPLICA/r/f";
  std::free(real);
  const RunResult r = run_built("revput", dir, {"-v", "1.2", "f"});
  EXPECT_EQ(r.out, "<IN> f(1.2)\n<ERR> replica " + copy + " not brought up to date\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(copy + ": a symbolic link"), std::string::npos) << r.err;
  EXPECT_EQ(dir.read_file("victim"), "someone else's file\n");
  struct stat st;
  ASSERT_EQ(lstat(dir.file("VORN/REPLICA/r/f").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  // a/link/.. is other, whose repository the rfile lands in; a's replica
  // gets nothing.
  std::filesystem::create_directories(dir.file("a/VORN/REPLICA/r"));
  std::filesystem::create_directories(dir.file("other/x"));
  std::filesystem::create_directories(dir.file("other/VORN/REPLICA/r"));
  ASSERT_EQ(symlink(dir.file("other/x").c_str(), dir.file("a/link").c_str()), 0);
  ASSERT_TRUE(dir.write_file("g", "g text\n"));
  EXPECT_EQ(run_built("revput", dir, {"-r", "a/link/../VORN/g", "g"}).status, 0);
  EXPECT_TRUE(std::filesystem::exists(dir.file("other/VORN/g")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("a/VORN/REPLICA/r/g")));
  EXPECT_EQ(dir.read_file("other/VORN/REPLICA/r/g"), dir.read_file("other/VORN/g"));
}

}  // namespace
}  // namespace vorn
