// revput over many files in one run: unchanged files told without the
// writers' lock, the replica directory looked up once per repository
// directory, the working file read once, new rfiles written as unnamed
// files where the file system makes them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cmd/revput/revput.h"
#include "platform/fs.h"
#include "store/rfile/record_write.h"
#include "tests/cmd/revput_fixture.h"

namespace vorn::revput_e2e {
namespace {

constexpr uid_t kNobody = 65534;

struct InProcess {
  int status;
  std::string out, err;
};

InProcess revput_here(const std::vector<std::string>& args) {
  std::vector<std::string> words = {"revput"};
  words.insert(words.end(), args.begin(), args.end());
  testing::ArgWords argv(words);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int status = revput_main(argv.argc(), argv.argv());
  std::fflush(stdout);
  InProcess r{status, ::testing::internal::GetCapturedStdout(), {}};
  r.err = ::testing::internal::GetCapturedStderr();
  return r;
}

// Names left in a directory by a writer: temporary rfiles and copies.
std::vector<std::string> scratch_in(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    const std::string name = e.path().filename();
    if (name.rfind(".revput.", 0) == 0 || name.rfind(".replica.", 0) == 0 || name == ".lock") out.push_back(name);
  }
  return out;
}

// An unchanged file is told before the writers' lock is taken: it is
// reported FRESH while another process holds the lock, as it writes
// nothing.  A changed file still waits for the lock and gives up when the
// wait runs out.
TEST(RecheckinTest, UnchangedFilesAreToldWithoutTheLock) {
  TempDir dir;
  put_file(dir, "f", "one\n", kT1);
  put_file(dir, "g", "one\n", kT1);
  ASSERT_EQ(revput(dir, {"-v", "1.1", "f", "g"}).status, 0);
  put_file(dir, "f", "one\n", kT2);  // touched, the same bytes
  put_file(dir, "g", "two\n", kT2);
  const std::string f_before = dir.read_file("VORN/f"), g_before = dir.read_file("VORN/g");

  std::vector<int> held;
  for (const char* rel : {"VORN/f", "VORN/g"}) {
    const int fd = ::open(dir.file(rel).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct flock lk = {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &lk), 0);
    held.push_back(fd);
  }
  set_rfile_lock_wait(100);
  InProcess r = revput_here({"-v", "1.2", dir.file("f"), dir.file("g")});
  set_rfile_lock_wait(kRfileLockWait);
  for (const int fd : held) ::close(fd);

  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "<FRESH> " + dir.file("f") + "\n<ERR> " + dir.file("VORN/g") + " open\n");
  EXPECT_NE(r.err.find(dir.file("VORN/g") + ": still locked by another process after 100 ms, gave up\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(dir.read_file("VORN/f"), f_before);
  EXPECT_EQ(dir.read_file("VORN/g"), g_before);
}

// What an unchanged working file is told when its rfile is something the
// look without the lock must leave to the locked path: the locked path's
// own answer, byte for byte, and the rfile as it was.
TEST(RecheckinTest, UnchangedFilesSayWhatTheLockedPathSays) {
  std::string large;
  for (int i = 0; large.size() <= (size_t{1} << 20); ++i) large += "line " + std::to_string(i * 7919 % 100003) + "\n";
  const struct {
    const char* what;
    std::string text;
    // Changes the rfile of f (which holds text as 1.1) before the run;
    // as_other: the run is made by a user who may not write it.
    void (*spoil)(const TempDir& dir);
    bool as_other;
    std::string out, reason;  // "" when no reason line is wanted
  } cases[] = {
      {"a torn tail is not cut back for nothing", "one\n",
       [](const TempDir& dir) {
         // The start of a record, as an append killed early leaves it.
         FILE* f = std::fopen(dir.file("VORN/f").c_str(), "ab");
         std::fwrite("\x73\x00\x00\x00\x84", 1, 5, f);
         std::fclose(f);
       },
       false, "<FRESH> f\n", ""},
      {"an rfile too large to be read at once", large, [](const TempDir&) {}, false, "<FRESH> f\n", ""},
      {"a header that is not an rfile's", "one\n",
       [](const TempDir& dir) {
         std::string bytes = dir.read_file("VORN/f");
         bytes[0] = 'v';
         ASSERT_TRUE(dir.write_file("VORN/f", bytes));
       },
       false, "<ERR> VORN/f not a rfile\n", "revput: VORN/f: its header is not an rfile's\n"},
      {"an rfile this user may not write", "one\n",
       [](const TempDir& dir) { ASSERT_EQ(::chmod(dir.file("VORN/f").c_str(), 0444), 0); }, true, "<ERR> VORN/f open\n",
       "revput: VORN/f: Permission denied\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    put_file(dir, "f", c.text, kT1);
    ASSERT_EQ(revput(dir, {"-v", "1.1", "f"}).status, 0);
    put_file(dir, "f", c.text, kT2);
    c.spoil(dir);
    const std::string before = dir.read_file("VORN/f");
    // Root writes whatever it likes: the other user is nobody then.
    const uid_t as = c.as_other && ::geteuid() == 0 ? kNobody : static_cast<uid_t>(-1);
    RunResult r = testing::run_program(testing::bin_path("revput"), {"-v", "1.2", "f"}, dir.path(), as);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, c.out.rfind("<FRESH>", 0) == 0 ? 0 : 1);
    if (!c.reason.empty()) {
      EXPECT_EQ(r.err, c.reason);
    }
    EXPECT_EQ(dir.read_file("VORN/f"), before);
  }
}

// The replica directory is looked up once per repository directory: in a
// run over files of two directories, only one of which has replicas, every
// file of that one has its copy brought up to date, a FRESH one too (its
// copy was missing), whichever directory comes first.
TEST(RecheckinTest, EveryRepositoryDirectoryHasItsOwnReplicas) {
  TempDir dir;
  for (const char* rel : {"a/f", "a/g", "b/f", "b/g"}) put_file(dir, rel, "one\n", kT1);
  ASSERT_EQ(revput(dir, {"-v", "1.1", "b/f", "b/g", "a/f", "a/g"}).status, 0);
  std::filesystem::create_directories(dir.file("a/VORN/REPLICA/r1"));
  put_file(dir, "a/f", "two\n", kT2);
  put_file(dir, "b/f", "two\n", kT2);
  RunResult r = revput(dir, {"-v", "1.2", "b/f", "b/g", "a/f", "a/g"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "<IN> b/f(1.2)\n<FRESH> b/g\n<IN> a/f(1.2)\n<FRESH> a/g\n");
  EXPECT_EQ(dir.read_file("a/VORN/REPLICA/r1/f"), dir.read_file("a/VORN/f"));
  EXPECT_EQ(dir.read_file("a/VORN/REPLICA/r1/g"), dir.read_file("a/VORN/g"));
  EXPECT_FALSE(testing::exists(dir.file("b/VORN/REPLICA")));
  EXPECT_EQ(scratch_in(dir.path()), std::vector<std::string>{});
}

// A working file that changes while it is read is not checked in: it
// grows, shrinks, or is rewritten to the same size under the reader.
struct ChangingFs {
  static inline std::string path;
  static inline int change = 0;  // 1 grows, 2 shrinks, 3 same size, new time
  static ssize_t read(int fd, void* buffer, size_t n) {
    struct stat a, b;
    if (change != 0 && ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_ino == b.st_ino &&
        a.st_dev == b.st_dev) {
      const int how = change;
      change = 0;
      const int w = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      if (how == 1) {
        ::lseek(w, 0, SEEK_END);
        if (::write(w, "more\n", 5) != 5) return -1;
      } else if (how == 2) {
        if (::ftruncate(w, 2) != 0) return -1;
      } else {
        if (::write(w, "ONE\n", 4) != 4) return -1;
        const struct timespec times[2] = {{kT2, 0}, {kT2, 0}};
        ::futimens(w, times);
      }
      ::close(w);
    }
    return plat::posix_fs().read(fd, buffer, n);
  }
};

TEST(RecheckinTest, AFileChangedWhileBeingReadIsNotCheckedIn) {
  const struct {
    const char* what;
    int change;
    bool existing;  // the rfile exists (an append) or not (a first check-in)
  } cases[] = {
      {"grows, first check-in", 1, false},     {"shrinks, first check-in", 2, false},
      {"rewritten, first check-in", 3, false}, {"grows, append", 1, true},
      {"rewritten, append", 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    if (c.existing) {
      put_file(dir, "f", "zero\n", kT1);
      ASSERT_EQ(revput(dir, {"-v", "1.1", "f"}).status, 0);
    }
    put_file(dir, "f", "one\n", kT1);
    const std::string before = dir.read_file("VORN/f");
    plat::FsTable table = plat::posix_fs();
    table.read = &ChangingFs::read;
    ChangingFs::path = dir.file("f");
    ChangingFs::change = c.change;
    plat::set_fs_table(&table);
    InProcess r = revput_here({"-v", "1.2", dir.file("f")});
    plat::set_fs_table(nullptr);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "<ERR> " + dir.file("f") + " changed while being read\n");
    EXPECT_EQ(r.err, "revput: " + dir.file("f") +
                         ": its size or modification time changed during the read; check it in again\n");
    EXPECT_EQ(dir.read_file("VORN/f"), before);
  }
}

// New rfiles where the system makes no unnamed files (or /proc is not
// there to link them through): the named temporary file serves, the
// rfiles get their mode, and nothing is left behind.
struct NoUnnamedFs {
  static inline int fail_tmpfile = 0, fail_proc = 0;
  static int open(const char* path, int flags, mode_t mode) {
    if (fail_tmpfile != 0 && (flags & O_TMPFILE) == O_TMPFILE) {
      errno = fail_tmpfile;
      return -1;
    }
    return plat::posix_fs().open(path, flags, mode);
  }
  static int stat(const char* path, struct stat* st) {
    if (fail_proc != 0 && std::string(path).rfind("/proc/", 0) == 0) {
      errno = fail_proc;
      return -1;
    }
    return plat::posix_fs().stat(path, st);
  }
};

TEST(FirstCheckinTest, NewRfilesWithoutUnnamedFiles) {
  const struct {
    const char* what;
    int tmpfile, proc;
  } cases[] = {
      {"unnamed files", 0, 0},
      {"a file system without them", EOPNOTSUPP, 0},
      {"a kernel without them", EISDIR, 0},
      {"no /proc", 0, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    put_file(dir, "f", "one\n", kT1);
    put_file(dir, "g", "two\n", kT1);
    ASSERT_EQ(::chmod(dir.file("g").c_str(), 0640), 0);
    plat::FsTable table = plat::posix_fs();
    table.open = &NoUnnamedFs::open;
    table.stat = &NoUnnamedFs::stat;
    NoUnnamedFs::fail_tmpfile = c.tmpfile;
    NoUnnamedFs::fail_proc = c.proc;
    plat::set_fs_table(&table);
    const mode_t mask = ::umask(022);
    InProcess r = revput_here({"-v", "1.1", dir.file("f"), dir.file("g")});
    ::umask(mask);
    plat::set_fs_table(nullptr);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "<IN> " + dir.file("f") + "(1.1)\n<IN> " + dir.file("g") + "(1.1)\n");
    EXPECT_EQ(latest_of(dir.file("VORN/f")), "1.1");
    EXPECT_EQ(latest_of(dir.file("VORN/g")), "1.1");
    struct stat st;
    ASSERT_EQ(::stat(dir.file("VORN/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_nlink, 1u);
    ASSERT_EQ(::stat(dir.file("VORN/g").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(dir_entries(dir.file("VORN")), (std::vector<std::string>{"f", "g"}));
  }
}

// Appends of many files in one run are synced together and each "<IN>"
// printed, in the order of the command line, once its file is on disk; the
// lines of unchanged files between them keep their places.  A file whose
// append cannot be synced fails alone: its line says so, its rfile is cut
// back to what it was, and the others go in.  A file named again after its
// own append finds that version.
struct AppendSyncs {
  static inline int file_syncs = 0, fail_at = -1;
  static int fsync(int fd) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && file_syncs++ == fail_at) {
      errno = EIO;
      return -1;
    }
    return plat::posix_fs().fsync(fd);
  }
};

TEST(RecheckinTest, AppendsOfManyFilesAreSyncedTogetherEachFailingAlone) {
  const struct {
    const char* what;
    int files;
    int failing;  // index among the changed files whose sync fails, or -1
  } cases[] = {{"every other file changed", 6, -1}, {"one sync failing", 6, 1}, {"past one batch", 300, 140}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::vector<std::string> args = {"-v", "1.1"};
    for (int i = 0; i < c.files; ++i) {
      const std::string name = "f" + std::to_string(i);
      put_file(dir, name, "text " + std::to_string(i) + "\n", kT1);
      args.push_back(dir.file(name));
    }
    ASSERT_EQ(revput_here(args).status, 0);
    args[1] = "1.2";
    std::string want;
    std::vector<std::string> before(c.files);
    int changed = 0;
    for (int i = 0; i < c.files; ++i) {
      const std::string name = "f" + std::to_string(i);
      before[i] = dir.read_file("VORN/" + name);
      if (i % 2 == 1) {
        want += "<FRESH> " + dir.file(name) + "\n";
        continue;
      }
      put_file(dir, name, "text " + std::to_string(i) + ", changed\n", kT2);
      want += changed++ == c.failing ? "<ERR> " + dir.file("VORN/" + name) + "(1.2) checkin\n"
                                     : "<IN> " + dir.file(name) + "(1.2)\n";
    }
    plat::FsTable table = plat::posix_fs();
    table.fsync = &AppendSyncs::fsync;
    AppendSyncs::file_syncs = 0;
    AppendSyncs::fail_at = c.failing;
    plat::set_fs_table(&table);
    InProcess r = revput_here(args);
    plat::set_fs_table(nullptr);
    EXPECT_EQ(r.status, c.failing >= 0 ? 1 : 0);
    EXPECT_EQ(r.out, want);
    changed = 0;
    for (int i = 0; i < c.files; ++i) {
      const std::string rfile = dir.file("VORN/f" + std::to_string(i));
      if (i % 2 == 1 || changed++ == c.failing) {
        EXPECT_EQ(dir.read_file("VORN/f" + std::to_string(i)), before[i]) << rfile;
      } else {
        EXPECT_EQ(latest_of(rfile), "1.2") << rfile;
      }
    }
    if (c.failing >= 0) {
      EXPECT_NE(r.err.find(": Input/output error\n"), std::string::npos) << r.err;
    }
  }

  TempDir dir;
  put_file(dir, "f", "one\n", kT1);
  ASSERT_EQ(revput(dir, {"-v", "1.1", "f"}).status, 0);
  put_file(dir, "f", "two\n", kT2);
  RunResult r = revput(dir, {"f", "f"});
  EXPECT_EQ(r.out, "<IN> f(09.10.01)\n<FRESH> f\n");
  put_file(dir, "g", "three\n", kT2);
  // The second check-in into one rfile waits for no lock of the first's.
  r = revput(dir, {"-r", "VORN/f", "-v", "1.3", "g", "f"});
  EXPECT_EQ(r.out, "<IN> g(1.3)\nVersion 1.3 existed\n");
}

}  // namespace
}  // namespace vorn::revput_e2e
