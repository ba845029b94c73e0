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
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cmd/revget/revget.h"
#include "cmd/revmark/revmark.h"
#include "cmd/revput/checkin.h"
#include "cmd/revput/revput.h"
#include "platform/fs.h"
#include "store/rfile/record_write.h"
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
// The sweep checks a leftover directory through a descriptor (its owner,
// the flock) and must act on that directory alone.  Here the directory is
// swapped for a link to the user's private directory right after the
// check, as another user of a shared directory could do: the private files
// stay where they are, and only the checked directory's contents are dealt
// with.
std::string g_swap_from, g_swap_away, g_swap_to;

int swapping_flock(int fd, int operation) {
  const int r = plat::posix_fs().flock(fd, operation);
  if (r == 0 && (operation & LOCK_NB) != 0 && !g_swap_from.empty()) {
    EXPECT_EQ(::rename(g_swap_from.c_str(), g_swap_away.c_str()), 0);
    EXPECT_EQ(::symlink(g_swap_to.c_str(), g_swap_from.c_str()), 0);
    g_swap_from.clear();
  }
  return r;
}

TEST(LeftoversTest, TheSweepActsOnTheCheckedDirectoryOnly) {
  TempDir dir;
  one_version(dir);
  ASSERT_TRUE(dir.write_file("private/new", "a private file\n"));
  ASSERT_TRUE(dir.write_file("private/secret.old", "a private text\n"));
  ASSERT_TRUE(dir.write_file("shared/.revget-abcdef/new", "half a new text\n"));
  ASSERT_TRUE(dir.write_file("shared/.revget-abcdef/f.old", "a stranded text\n"));
  ASSERT_EQ(::mkdir(dir.file("shared/VORN").c_str(), 0755), 0);
  ASSERT_EQ(::rename(dir.file("VORN/f").c_str(), dir.file("shared/VORN/f").c_str()), 0);
  g_swap_from = dir.file("shared/.revget-abcdef");
  g_swap_away = dir.file("away");
  g_swap_to = dir.file("private");

  plat::FsTable table = plat::posix_fs();
  table.flock = swapping_flock;
  testing::ArgWords words({"revget", "-v", "1.1", dir.file("shared/f")});
  ::testing::internal::CaptureStdout();
  plat::set_fs_table(&table);
  const int status = revget_main(words.argc(), words.argv());
  std::fflush(stdout);
  plat::set_fs_table(nullptr);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(g_swap_from.empty()) << "the sweep never checked the leftover";

  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(dir.read_file("private/new"), "a private file\n");
  EXPECT_EQ(dir.read_file("private/secret.old"), "a private text\n");
  EXPECT_FALSE(std::filesystem::exists(dir.file("shared/secret")));
  // The checked directory was emptied: its stranded text restored, its
  // half-written text gone.
  EXPECT_EQ(entries(dir.file("away")), std::vector<std::string>{});
  EXPECT_EQ(out, "<RESTORED> " + dir.file("shared/f") + " from an interrupted check-out\n\t<RENAME> " +
                     dir.file("shared/f") + " to " + dir.file("shared/f.old") + "\n<OUT> " + dir.file("shared/f") +
                     "(1.1)\n");
  EXPECT_EQ(dir.read_file("shared/f.old"), "a stranded text\n");
  // The link in the leftover's place is not followed by the removal.
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("shared/.revget-abcdef")));
}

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
// until the waiting writer has said so, however slowly it runs.  The
// writer runs on a thread of its own, with its standard output in a file
// that this thread watches, and says so after 200 ms rather than seconds.
TEST(StaleLockTest, AWriterWaitingForTheRfileLockSaysSo) {
  TempDir dir;
  ASSERT_TRUE(dir.write_file("f", "one\n"));
  ASSERT_EQ(run_built("revput", dir, {"-v", "1.1", "f"}).status, 0);
  const std::string rfile = dir.file("VORN/f");
  int fd = open(rfile.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct flock lk = {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &lk), 0);
  ASSERT_TRUE(dir.write_file("f", "two\n"));

  set_rfile_lock_quiet(200);
  const std::string out_path = dir.file("out");
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(saved, 0);
  ASSERT_GE(out, 0);
  ASSERT_EQ(dup2(out, STDOUT_FILENO), STDOUT_FILENO);
  close(out);
  std::atomic<bool> done{false};
  int status = -1;
  std::thread writer([&] {
    testing::ArgWords words({"revput", "-v", "1.2", dir.file("f")});
    status = revput_main(words.argc(), words.argv());
    std::fflush(stdout);
    done = true;
  });
  // The lock goes once the writer has said that it waits; a writer that
  // never says so gives up at the end of its wait.
  bool said = false;
  while (!done) {
    if (!said && dir.read_file("out").find("<WAIT>") != std::string::npos) {
      close(fd);  // lets the lock go
      fd = -1;
      said = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  writer.join();
  dup2(saved, STDOUT_FILENO);
  close(saved);
  if (fd >= 0) close(fd);
  set_rfile_lock_quiet(kRfileLockQuiet * 1000);
  EXPECT_TRUE(said);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(dir.read_file("out"), "<WAIT> " + rfile + " locked by another writer\n<IN> " + dir.file("f") + "(1.2)\n");
}

// A lock that a user who may only read the rfile can take holds no writer
// up for long: an exclusive flock on a read-only descriptor is not the
// writers' lock at all, and a read lock makes revput and revmark give up
// once the wait runs out, saying so, with the rfile as it was.
TEST(StaleLockTest, AReadersLockHoldsNoWriterUp) {
  TempDir dir;
  ASSERT_TRUE(dir.write_file("f", "one\n"));
  ASSERT_EQ(run_built("revput", dir, {"-v", "1.1", "f"}).status, 0);
  {
    const int fd = open(dir.file("VORN/f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    ASSERT_TRUE(dir.write_file("f", "two\n"));
    // Killed long before a writer that waits for the flock would end.
    RunResult r = testing::run_program(
        "/usr/bin/timeout", {"-s", "KILL", "20", testing::bin_path("revput"), "-v", "1.2", "f"}, dir.path());
    close(fd);
    EXPECT_EQ(r.out, "<IN> f(1.2)\n");
  }

  const std::string before = dir.read_file("VORN/f");
  const int fd = open(dir.file("VORN/f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct flock lk = {};
  lk.l_type = F_RDLCK;
  lk.l_whence = SEEK_SET;
  ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &lk), 0);
  set_rfile_lock_wait(100);
  ASSERT_TRUE(dir.write_file("f", "three\n"));
  const std::string rfile = dir.file("VORN/f");
  const struct {
    int (*main)(int, char**);
    std::vector<std::string> args;
    std::string out;
  } writers[] = {
      {revput_main, {"revput", "-v", "1.3", dir.file("f")}, "<ERR> " + rfile + " open\n"},
      {revmark_main, {"revmark", "-v", "1.2", "edit", dir.file("f")}, "Marker edit<1.2 not written to " + rfile + "\n"},
      {revmark_main, {"revmark", "-u", "edit", dir.file("f")}, "<ERR> " + rfile + " open\n"},
  };
  for (const auto& w : writers) {
    SCOPED_TRACE(w.args[0] + " " + w.args[1]);
    testing::ArgWords words(w.args);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int status = w.main(words.argc(), words.argv());
    std::fflush(stdout);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, w.out);
    EXPECT_NE(err.find(rfile + ": still locked by another process after 100 ms, gave up\n"), std::string::npos) << err;
    EXPECT_EQ(dir.read_file("VORN/f"), before);
  }
  set_rfile_lock_wait(kRfileLockWait);
  close(fd);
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

namespace vorn {
namespace {

// The file system as the sweep sees it, except that the first readdir
// first moves the directory being read aside and puts another one in its
// place, holding an unlocked file of the same temporary name: the moment
// someone swaps the directory after the sweep opened it.  Every listing of
// that directory is counted.
struct SwapOnReaddir {
  static inline std::string dir;
  static inline bool armed = false;
  static inline int listings = 0;
  static struct dirent* readdir(DIR* d) {
    if (armed) {
      armed = false;
      EXPECT_EQ(::rename(dir.c_str(), (dir + ".moved").c_str()), 0);
      EXPECT_EQ(::mkdir(dir.c_str(), 0755), 0);
      FILE* f = std::fopen((dir + "/.revput.Ab12Cd").c_str(), "w");
      EXPECT_NE(f, nullptr);
      if (f != nullptr) std::fclose(f);
    }
    return plat::posix_fs().readdir(d);
  }
  static DIR* opendir(const char* path) {
    if (dir == path) ++listings;
    return plat::posix_fs().opendir(path);
  }
  static DIR* fdopendir(int fd) {
    struct stat opened, named;
    if (::fstat(fd, &opened) == 0 && ::stat(dir.c_str(), &named) == 0 && opened.st_ino == named.st_ino) ++listings;
    return plat::posix_fs().fdopendir(fd);
  }

  plat::FsTable table = plat::posix_fs();
  SwapOnReaddir(std::string d, bool swap) {
    dir = std::move(d);
    armed = swap;
    listings = 0;
    table.readdir = &SwapOnReaddir::readdir;
    table.opendir = &SwapOnReaddir::opendir;
    table.fdopendir = &SwapOnReaddir::fdopendir;
    plat::set_fs_table(&table);
  }
  ~SwapOnReaddir() { plat::set_fs_table(nullptr); }
  SwapOnReaddir(const SwapOnReaddir&) = delete;
  SwapOnReaddir& operator=(const SwapOnReaddir&) = delete;
};

// The sweep removes what it found in the directory it opened, never a file
// of the same name in a directory put at the path since.
TEST(TempSweepTest, WorksInTheDirectoryItOpened) {
  TempDir dir;
  ASSERT_TRUE(dir.write_file("VORN/.revput.Ab12Cd", "dead writer's"));
  {
    SwapOnReaddir swap(dir.file("VORN"), true);
    EXPECT_EQ(remove_dead_temps(dir.file("VORN")), 1);
  }
  EXPECT_FALSE(testing::exists(dir.file("VORN.moved/.revput.Ab12Cd")));
  EXPECT_TRUE(testing::exists(dir.file("VORN/.revput.Ab12Cd")));
}

// One run reads a repository directory for dead temporaries once, however
// many new rfiles it puts there.
TEST(TempSweepTest, OncePerDirectoryAndRun) {
  TempDir dir;
  ASSERT_TRUE(dir.write_file("VORN/.revput.Ab12Cd", "dead writer's"));
  std::vector<std::string> args = {"revput", "-v", "1.1"};
  for (const char* name : {"a", "b", "c"}) {
    ASSERT_TRUE(dir.write_file(name, std::string(name) + " text\n"));
    args.push_back(dir.file(name));
  }
  SwapOnReaddir count(dir.file("VORN"), false);
  testing::ArgWords words(args);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(revput_main(words.argc(), words.argv()), 0);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(SwapOnReaddir::listings, 1);
  EXPECT_FALSE(testing::exists(dir.file("VORN/.revput.Ab12Cd")));
}

}  // namespace
}  // namespace vorn
