// Replicas as the writers' runs see them: in a directory that two users
// share, what one of them puts among the replica directories never makes
// the other's check-in write anything of hers outside the replicas she
// owns; and every run of a writer mends copies left behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "store/rfile/replica.h"
#include "tests/support/run.h"

namespace vorn {
namespace {

using testing::RunResult;
using testing::TempDir;

// Users without passwd entries; each runs with the gid of its own number.
constexpr uid_t kA = 54411;  // owns the rfile and her private files
constexpr uid_t kB = 54412;  // shares the directory

RunResult as_user(uid_t uid, const std::string& cwd, const std::string& script) {
  return testing::run_program("/bin/sh", {"-c", script}, cwd, uid);
}

std::string real(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  std::string out = r != nullptr ? r : "";
  std::free(r);
  return out;
}

void put_as(const TempDir& dir, const std::string& rel, const std::string& text, int64_t t, uid_t uid) {
  ASSERT_TRUE(dir.write_file(rel, text, t));
  ASSERT_EQ(::chown(dir.file(rel).c_str(), uid, uid), 0);
}

// A's private files lie in home/proj: a working file f not yet checked in
// and her private history VORN/f.  The shared directory (sticky, set-gid,
// writable by all) holds the working file f whose rfile VORN/f A made.
TEST(ReplicaUsersTest, NothingAnotherUserPlantsLeadsAWriterOutsideItsReplicas) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  struct Case {
    const char* what;
    const char* a_setup;  // run by A in the shared directory before B
    std::string b_plants;  // run by B there; HOME is A's home
    std::string line;      // after "<ERR> replica " and the real shared path
    bool good_replica;     // A's replica "good" is there and brought up
  };
  const std::string private_history = "VORN private history\n";
  const Case cases[] = {
      {"entry a link to A's project", "mkdir -p VORN/REPLICA/good && chmod 1777 VORN/REPLICA",
       "ln -s \"$HOME/proj\" VORN/REPLICA/x",
       "/VORN/REPLICA/x not used: a symbolic link, not a directory of the rfile's owner", true},
      {"entry a link to A's repository", "mkdir -p VORN/REPLICA/good && chmod 1777 VORN/REPLICA",
       "ln -s \"$HOME/proj/VORN\" VORN/REPLICA/x",
       "/VORN/REPLICA/x not used: a symbolic link, not a directory of the rfile's owner", true},
      {"entry owned by another user", "mkdir -p VORN/REPLICA/good && chmod 1777 VORN/REPLICA",
       "mkdir VORN/REPLICA/x",
       "/VORN/REPLICA/x not used: owned by " + std::to_string(kB) + ", not by the rfile's owner " +
           std::to_string(kA) + " or root",
       true},
      {"replica directory a link", "true", "ln -s \"$HOME\" VORN/REPLICA",
       "/VORN/REPLICA not used: a symbolic link, not a directory", false},
      // x is A's, but open to all: what B leaves in the copy's place stays.
      {"target no copy of the rfile", "mkdir -p VORN/REPLICA/good VORN/REPLICA/x && chmod 1777 VORN/REPLICA "
                                      "&& chmod 0777 VORN/REPLICA/x",
       "echo B\\'s file > VORN/REPLICA/x/f", "/VORN/REPLICA/x/f not brought up to date", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    namespace fs = std::filesystem;
    // A's home: home/proj/f and home/proj/VORN/f, and home/x/f for a
    // replica directory that is a link to home.
    for (const char* d : {"home", "home/proj", "home/proj/VORN", "home/x"}) {
      fs::create_directories(dir.file(d));
      ASSERT_EQ(::chown(dir.file(d).c_str(), kA, kA), 0);
      ASSERT_EQ(::chmod(dir.file(d).c_str(), 0755), 0);
    }
    put_as(dir, "home/proj/f", "uncommitted work\n", 1000000000, kA);
    put_as(dir, "home/proj/VORN/f", private_history, 1000000000, kA);
    put_as(dir, "home/x/f", private_history, 1000000000, kA);
    fs::create_directories(dir.file("shared/VORN"));
    for (const char* d : {"shared", "shared/VORN"}) {
      ASSERT_EQ(::chown(dir.file(d).c_str(), kA, kA), 0);
      ASSERT_EQ(::chmod(dir.file(d).c_str(), 03777), 0);
    }
    const std::string shared = dir.file("shared");
    put_as(dir, "shared/f", "one\n", 1000000000, kA);
    ASSERT_EQ(testing::run_program(testing::bin_path("revput"), {"-v", "1.1", "f"}, shared, kA).status, 0);
    ASSERT_EQ(as_user(kA, shared, c.a_setup).status, 0);
    ASSERT_EQ(as_user(kB, shared, "HOME=" + dir.file("home") + "; " + c.b_plants).status, 0);
    const std::string planted = dir.read_file("shared/VORN/REPLICA/x/f");

    put_as(dir, "shared/f", "one\ntwo\n", 1000000100, kA);
    const RunResult r = testing::run_program(testing::bin_path("revput"), {"-v", "1.2", "f"}, shared, kA);
    const std::string shown = real(shared) + c.line.substr(0, c.line.find(" not "));
    EXPECT_EQ(r.out, "<IN> f(1.2)\n<ERR> replica " + real(shared) + c.line + "\n");
    EXPECT_EQ(r.status, 1) << "a replica not used is a failure";
    EXPECT_NE(r.err.find("revput: " + shown + ": "), std::string::npos) << r.err;

    EXPECT_EQ(dir.read_file("home/proj/f"), "uncommitted work\n");
    EXPECT_EQ(dir.read_file("home/proj/VORN/f"), private_history);
    EXPECT_EQ(dir.read_file("home/x/f"), private_history);
    for (const char* d : {"home/proj", "home/proj/VORN", "home/x", "shared/VORN/REPLICA/x"}) {
      EXPECT_FALSE(testing::exists(dir.file(d) + "/.lock")) << d;
      for (const auto& e : fs::directory_iterator(dir.file(d), fs::directory_options::skip_permission_denied)) {
        EXPECT_EQ(e.path().filename().string().rfind(".replica.", 0), std::string::npos) << e.path();
      }
    }
    EXPECT_EQ(dir.read_file("shared/VORN/REPLICA/x/f"), planted);
    if (c.good_replica) {
      EXPECT_EQ(dir.read_file("shared/VORN/REPLICA/good/f"), dir.read_file("shared/VORN/f"));
    }
  }
}

// A copy left behind (a writer killed before its replica pass, a copy of an
// older rfile) is brought up by the next run of any writer, also one that
// writes nothing to the rfile.
TEST(ReplicaRunsTest, EveryWriterRunBringsBehindCopiesUp) {
  const struct {
    const char* program;
    std::vector<std::string> args;
    const char* out;  // the run's own line
  } cases[] = {
      {"revput", {"-v", "1.2", "f"}, "<FRESH> f\n"},
      {"revput", {"-v", "1.1", "g"}, "Version 1.1 existed\n"},
      {"revmark", {"-v", "9.9", "edit", "f"}, "Version 9.9 not found\n"},
      {"revmark", {"-u", "review", "f"}, "<ERR> f(review) no marker\n"},
      {"revmark", {"-v", "1.1", "more", "f"}, "<MARK> f(more<1.1)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + c.args[0] + " " + c.args[1]);
    TempDir dir;
    const std::string d = dir.path();
    testing::put_file(dir, "f", "one\n", 1000000000);
    ASSERT_EQ(testing::run_program(testing::bin_path("revput"), {"-v", "1.1", "f"}, d).status, 0);
    const std::string older = dir.read_file("VORN/f");
    std::filesystem::create_directories(dir.file("VORN/REPLICA/r"));
    testing::put_file(dir, "f", "one\ntwo\n", 1000000100);
    ASSERT_EQ(testing::run_program(testing::bin_path("revput"), {"-v", "1.2", "f"}, d).status, 0);
    ASSERT_EQ(testing::run_program(testing::bin_path("revmark"), {"-v", "1.2", "edit", "f"}, d).status, 0);
    // g's rfile is f's, under another working name.
    ASSERT_TRUE(dir.write_file("g", "other\n"));
    std::filesystem::copy_file(dir.file("VORN/f"), dir.file("VORN/g"));
    ASSERT_TRUE(dir.write_file("VORN/REPLICA/r/f", older));
    ASSERT_TRUE(dir.write_file("VORN/REPLICA/r/g", older));
    const RunResult r = testing::run_program(testing::bin_path(c.program), c.args, d);
    EXPECT_EQ(r.out, c.out);
    const std::string copy = c.args.back();
    EXPECT_EQ(dir.read_file("VORN/REPLICA/r/" + copy), dir.read_file("VORN/" + copy));
    EXPECT_FALSE(testing::exists(dir.file("VORN/REPLICA/r/.lock")));
  }
}

// The rename that puts a rebuilt copy in place is forced to the disk
// before the copy counts as brought up: a replica directory that cannot be
// synced is a failure with its reason.
TEST(ReplicaRunsTest, ARebuiltCopyCountsOnlyOnceItsDirectoryIsSynced) {
  TempDir dir;
  const std::string d = dir.path();
  testing::put_file(dir, "f", "one\n", 1000000000);
  ASSERT_EQ(testing::run_program(testing::bin_path("revput"), {"-v", "1.1", "f"}, d).status, 0);
  std::filesystem::create_directories(dir.file("VORN/REPLICA/r"));
  static struct stat replica_dir;
  ASSERT_EQ(::stat(dir.file("VORN/REPLICA/r").c_str(), &replica_dir), 0);
  plat::FsTable table = plat::posix_fs();
  table.fsync = [](int fd) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && plat::fs::same_file(st, replica_dir)) {
      errno = EIO;
      return -1;
    }
    return ::fsync(fd);
  };
  plat::set_fs_table(&table);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int copies = update_replicas(dir.file("VORN/f").c_str());
  std::fflush(stdout);
  std::fflush(stderr);
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string out = ::testing::internal::GetCapturedStdout();
  plat::set_fs_table(nullptr);
  const std::string copy = real(d) + "/VORN/REPLICA/r/f";
  EXPECT_EQ(copies, 0);
  EXPECT_EQ(out, "<ERR> replica " + copy + " not brought up to date\n");
  EXPECT_NE(err.find(copy + ": the replica directory could not be forced to the disk: " + std::strerror(EIO)),
            std::string::npos)
      << err;
}

}  // namespace
}  // namespace vorn
