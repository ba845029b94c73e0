// Replicas in real directories, and lock files.

#include "store/rfile/replica.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/ids.h"
#include "platform/stream.h"
#include "platform/timefmt.h"
#include "store/diag.h"
#include "store/rfile/record_write.h"
#include "store/rfile/rfile.h"
#include "store/history/version_list.h"
#include "tests/store/child_process.h"
#include "tests/support/rfile_writer.h"
#include "tests/support/run.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using testing::exists;
using testing::RecordFields;
using testing::TempDir;


VersionRecord marker_record(const std::string& name) {
  RecordFields rec_fields;
  rec_fields.name = name;
  rec_fields.flags = VR_INLINE | VR_MARKER;
  rec_fields.mtime = 2000000000;
  rec_fields.ctime = 1000;
  rec_fields.ino = 7;
  return testing::make_record(rec_fields);
}

// ---------------------------------------------------------------------------
// replica_dir

// The replica directory comes from the rfile's real directory, so "..",
// "." and links in the rfile path lead where the file system leads.
TEST(ReplicaDir, FormsTheDirectoryFromTheRealDirectory) {
  TempDir tmp;
  fs::create_directories(tmp.file("w/VORN"));
  fs::create_directories(tmp.file("other/x"));
  fs::create_directories(tmp.file("other/VORN"));
  fs::create_directories(tmp.file("a"));
  ASSERT_EQ(::symlink(tmp.file("other/x").c_str(), tmp.file("a/link").c_str()), 0);
  char* real = ::realpath(tmp.path().c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  const std::string root = real;
  std::free(real);
  const struct {
    std::string rfile;
    std::string expected;  // "": no replica directory
  } cases[] = {
      {tmp.file("w/VORN/f"), root + "/w/VORN/REPLICA"},
      {tmp.path() + "/w//VORN/./f", root + "/w/VORN/REPLICA"},
      {tmp.path() + "/w/x/../VORN/f", ""},  // w/x does not exist
      // a/link/.. is other, not a: the rfile lies in other's repository.
      {tmp.path() + "/a/link/../VORN/f", root + "/other/VORN/REPLICA"},
      {tmp.file("missing/VORN/f"), ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string caller = c.rfile;
    char out[kPathMax];
    char* got = replica_dir(caller.c_str(), out);
    EXPECT_EQ(caller, c.rfile) << "the caller's path must stay as it was";
    if (c.expected.empty()) {
      EXPECT_EQ(got, nullptr) << c.rfile;
    } else {
      ASSERT_EQ(got, out) << c.rfile;
      EXPECT_EQ(std::string(out), c.expected);
    }
  }
}

TEST(ReplicaDir, PathTooLongForTheBufferHasNoReplicaDirectory) {
  std::string path(kPathMax + 10, 'a');
  path[1] = '/';
  char out[kPathMax];
  EXPECT_EQ(replica_dir(path.c_str(), out), nullptr);
}

// ---------------------------------------------------------------------------
// update_replicas

// The bytes of an rfile with a base text and n appended versions.
std::string rfile_bytes(int n) {
  testing::RfileBuilder b;
  b.set_base("base text\n");
  b.add_table(RecordFields{.name = "1.1", .flags = VR_BASE, .mtime = 1000, .size = 10});
  for (int i = 0; i < n; ++i) {
    b.add_appended(RecordFields{.name = "1." + std::to_string(i + 2), .flags = VR_INLINE,
                              .mtime = 2000 + i, .data = std::string(40 + i, 'd')});
  }
  return b.bytes();
}

// The same rfile as rfile_bytes(n) would be once packed: every record in
// the table area.
std::string packed_rfile_bytes(int n) {
  testing::RfileBuilder b;
  b.set_base("base text\n");
  b.add_table(RecordFields{.name = "1.1", .flags = VR_BASE, .mtime = 1000, .size = 10});
  for (int i = 0; i < n; ++i) {
    b.add_table(RecordFields{.name = "1." + std::to_string(i + 2), .flags = VR_INLINE,
                           .mtime = 2000 + i, .data = std::string(40 + i, 'd')});
  }
  return b.bytes();
}

class ReplicateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    vorn_dir_ = tmp_.file("w/VORN");
    rfile_ = vorn_dir_ + "/f";
    replicas_ = vorn_dir_ + "/REPLICA";
    fs::create_directories(vorn_dir_);
    write(rfile_, rfile_bytes(3));
    set_replica_lock_wait(0);
  }
  void TearDown() override { set_replica_lock_wait(kReplicaLockWait); }

  std::string replica(const std::string& name) {
    std::string dir = replicas_ + "/" + name;
    fs::create_directories(dir);
    return dir;
  }
  std::string read(const std::string& path) {
    return tmp_.read_file(path.substr(tmp_.path().size() + 1));
  }
  void write(const std::string& path, const std::string& text) {
    ASSERT_TRUE(tmp_.write_file(path.substr(tmp_.path().size() + 1), text));
  }
  // Runs update_replicas; its lines go to *out, its reasons to *err.
  int update(std::string* out = nullptr, std::string* err = nullptr) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int n = update_replicas(rfile_.c_str());
    std::fflush(stdout);
    std::fflush(stderr);
    const std::string reasons = ::testing::internal::GetCapturedStderr();
    const std::string lines = ::testing::internal::GetCapturedStdout();
    if (out != nullptr) *out = lines;
    if (err != nullptr) *err = reasons;
    return n;
  }
  // The real path of the repository directory, as the lines name it.
  std::string real_vorn() {
    char* real = ::realpath(vorn_dir_.c_str(), nullptr);
    std::string r = real != nullptr ? real : "";
    std::free(real);
    return r;
  }

  TempDir tmp_;
  std::string vorn_dir_, rfile_, replicas_;
};

TEST_F(ReplicateTest, WithoutReplicaDirectoryNothingIsWritten) {
  EXPECT_EQ(update(), -1);
  VersionRecord rec = marker_record("m<1.1");
  EXPECT_EQ(replicate_append(rfile_.c_str(), nullptr, rec), -1);
  EXPECT_FALSE(exists(replicas_));
}

TEST_F(ReplicateTest, PlainFilesAndDotNamesAreNoReplicas) {
  fs::create_directories(replicas_);
  write(replicas_ + "/plain", "plain");
  replica(".hidden");
  EXPECT_EQ(update(), 0);
  EXPECT_EQ(read(replicas_ + "/plain"), "plain");
  EXPECT_FALSE(exists(replicas_ + "/.hidden/f"));
  EXPECT_FALSE(exists(replicas_ + "/.hidden/.lock"));
}

// Whatever state a copy of the rfile is in, it ends equal to the rfile
// byte for byte: missing (a replica made after the rfile), behind, torn in
// the middle of a record or its data, ahead of it, or made before the rfile
// was packed (its records in the other area, the same base text).
TEST_F(ReplicateTest, EveryCopyIsBroughtUpToTheRfile) {
  const std::string whole = rfile_bytes(3);
  const std::string behind = rfile_bytes(1);
  const struct {
    const char* what;
    const char* copy;  // null: no copy
    std::string bytes;
    bool cut;  // a torn tail is cut back, with a line
  } cases[] = {
      {"missing", nullptr, "", false},
      {"equal", "", whole, false},
      {"behind", "", behind, false},
      {"torn in a record", "", rfile_bytes(2).substr(0, behind.size() + 50), true},
      {"torn in its data", "", rfile_bytes(2).substr(0, rfile_bytes(2).size() - 3), true},
      {"longer than the rfile", "", rfile_bytes(4), false},
      {"before packing", "", packed_rfile_bytes(2), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = replica(std::string("r_") + std::to_string(&c - cases));
    if (c.copy != nullptr) write(dir + "/f", c.bytes);
    std::string lines;
    EXPECT_EQ(update(&lines), 1);
    EXPECT_EQ(read(dir + "/f"), whole);
    EXPECT_EQ(lines.find("<CUT> ") != std::string::npos, c.cut) << lines;
    EXPECT_FALSE(exists(dir + "/.lock"));
    fs::remove_all(dir);
  }
}

// A copy takes the place of nothing but a copy of this rfile (the same
// header bytes that packing keeps, the same base text): whatever else
// stands there is left as it is, link target included, with a line and a
// reason, and the other replicas are brought up all the same.
TEST_F(ReplicateTest, WhatIsNoCopyOfTheRfileIsNeverReplaced) {
  write(tmp_.file("victim"), "victim's text");
  testing::RfileBuilder other;
  other.set_base("another base\n");
  other.add_table(RecordFields{.name = "1.1", .flags = VR_BASE, .mtime = 1000, .size = 13});
  const std::string whole = rfile_bytes(3);
  const struct {
    const char* what;
    std::string bytes;  // the file in the copy's place; "": a link to victim
    const char* reason;
  } cases[] = {
      {"a link", "", "a symbolic link stands in the copy's place; left alone"},
      {"another text", std::string(500, 'x'), "the file in the copy's place is no copy of this rfile; left alone"},
      {"records without a header", whole.substr(rfile_bytes(1).size()),
       "the file in the copy's place is no copy of this rfile; left alone"},
      {"another rfile", other.bytes(), "the file in the copy's place is no copy of this rfile; left alone"},
  };
  const std::string good = replica("good");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = replica("r");
    if (c.bytes.empty()) {
      ASSERT_EQ(::symlink(tmp_.file("victim").c_str(), (dir + "/f").c_str()), 0);
    } else {
      write(dir + "/f", c.bytes);
    }
    ::unlink((good + "/f").c_str());
    std::string lines, reasons;
    EXPECT_EQ(update(&lines, &reasons), 1);
    const std::string copy = real_vorn() + "/REPLICA/r/f";
    EXPECT_EQ(lines, "<ERR> replica " + copy + " not brought up to date\n");
    EXPECT_NE(reasons.find(copy + ": " + c.reason + "\n"), std::string::npos) << reasons;
    EXPECT_EQ(read(dir + "/f"), c.bytes.empty() ? "victim's text" : c.bytes);
    EXPECT_EQ(read(tmp_.file("victim")), "victim's text");
    EXPECT_EQ(read(good + "/f"), whole);
    EXPECT_FALSE(exists(dir + "/.lock"));
    fs::remove_all(dir);
  }
}

// A replica directory entry is used only when it is a real directory: a
// link to one, even to a directory of the rfile's owner, is refused with a
// line that counts as a failure, and nothing is written where it leads.
// So is a replica directory that is itself a link.
TEST_F(ReplicateTest, LinksAmongTheReplicaDirectoriesAreNotUsed) {
  fs::create_directories(tmp_.file("private/VORN"));
  write(tmp_.file("private/f"), "uncommitted\n");
  write(tmp_.file("private/.replica.keep"), "not a temporary copy\n");
  const std::string good = replica("good");
  ASSERT_EQ(::symlink(tmp_.file("private").c_str(), (replicas_ + "/x").c_str()), 0);
  std::string lines, reasons;
  failure_count = 0;
  EXPECT_EQ(update(&lines, &reasons), 1);
  const std::string entry = real_vorn() + "/REPLICA/x";
  EXPECT_EQ(lines, "<ERR> replica " + entry + " not used: a symbolic link, not a directory of the rfile's owner\n");
  EXPECT_NE(reasons.find(entry + ": a symbolic link"), std::string::npos) << reasons;
  EXPECT_EQ(failure_count, 1);
  EXPECT_EQ(read(tmp_.file("private/f")), "uncommitted\n");
  EXPECT_EQ(read(tmp_.file("private/.replica.keep")), "not a temporary copy\n");
  EXPECT_FALSE(exists(tmp_.file("private/.lock")));
  EXPECT_EQ(read(good + "/f"), rfile_bytes(3));

  // REPLICA itself a link to a directory whose entry holds a private file.
  fs::remove_all(replicas_);
  fs::create_directories(tmp_.file("elsewhere/r"));
  write(tmp_.file("elsewhere/r/f"), "private history\n");
  ASSERT_EQ(::symlink(tmp_.file("elsewhere").c_str(), replicas_.c_str()), 0);
  failure_count = 0;
  EXPECT_EQ(update(&lines, &reasons), -1);
  EXPECT_EQ(lines, "<ERR> replica " + real_vorn() + "/REPLICA not used: a symbolic link, not a directory\n");
  EXPECT_NE(reasons.find(real_vorn() + "/REPLICA: "), std::string::npos) << reasons;
  EXPECT_EQ(failure_count, 1);
  EXPECT_EQ(read(tmp_.file("elsewhere/r/f")), "private history\n");
  EXPECT_FALSE(exists(tmp_.file("elsewhere/r/.lock")));
}

// Once a copy is up to date, a pass finds it so by its size, header and
// last bytes, without taking the replica's lock: a lock held by another
// writer does not hold the pass up nor make it fail.
TEST_F(ReplicateTest, ACopyUpToDateIsPassedWithoutItsLock) {
  const std::string r1 = replica("r1");
  write(r1 + "/f", rfile_bytes(3));
  const std::string lock = r1 + "/.lock";
  ASSERT_EQ(lock_file(lock.c_str(), 0, 0), 0);
  std::string lines;
  EXPECT_EQ(update(&lines), 1);
  EXPECT_EQ(lines, "");
  EXPECT_EQ(unlock_file(lock.c_str()), 0);
  // Behind by the same number of bytes but otherwise unlike: not up to date.
  std::string changed = rfile_bytes(3);
  changed[changed.size() - 2] ^= 1;
  write(r1 + "/f", changed);
  EXPECT_EQ(update(&lines), 1);
  EXPECT_EQ(read(r1 + "/f"), rfile_bytes(3));
}

TEST_F(ReplicateTest, AReplicaThatLeadsBackToTheRfileIsLeftAlone) {
  std::string r1 = replica("r1");
  // "self" is the repository directory again, so self/f is the rfile.
  ASSERT_EQ(::symlink("..", (replicas_ + "/self").c_str()), 0);
  std::string lines;
  EXPECT_EQ(update(&lines), 1);
  EXPECT_EQ(lines, "<ERR> replica " + real_vorn() + "/REPLICA/self not used: a symbolic link, not a directory of "
                   "the rfile's owner\n");
  EXPECT_EQ(read(rfile_), rfile_bytes(3));
  EXPECT_EQ(read(r1 + "/f"), rfile_bytes(3));
  EXPECT_FALSE(exists(replicas_ + "/self/.lock"));
}

TEST_F(ReplicateTest, ACopyThatCannotBeWrittenGetsALineAndItsLockGoes) {
  std::string r1 = replica("r1"), r2 = replica("r2");
  fs::create_directories(r1 + "/f/sub");  // the copy's path is a directory
  std::string lines;
  EXPECT_EQ(update(&lines), 1);
  EXPECT_EQ(lines, "<ERR> replica " + r1 + "/f not brought up to date\n");
  EXPECT_FALSE(exists(r1 + "/.lock"));
  EXPECT_EQ(read(r2 + "/f"), rfile_bytes(3));
}

TEST_F(ReplicateTest, TemporaryCopiesOfADeadWriterAreRemoved) {
  std::string r1 = replica("r1");
  write(r1 + "/.replica.Ab12Cd", "half a copy");
  EXPECT_EQ(update(), 1);
  EXPECT_FALSE(exists(r1 + "/.replica.Ab12Cd"));
}

// A lock file whose holder is gone (nobody holds its flock) is broken with
// a line; so is one older than the limit, even while it is held.
TEST_F(ReplicateTest, AStaleLockIsBrokenWithALine) {
  for (bool held : {false, true}) {
    SCOPED_TRACE(held);
    std::string r1 = replica("r1");
    const std::string lock = r1 + "/.lock";
    int holder = -1;
    if (held) {
      ASSERT_EQ(lock_file(lock.c_str(), 0, 0), 0);
      struct utimbuf old = {0, 0};
      old.actime = old.modtime = std::time(nullptr) - kStaleLockAge - 10;
      ASSERT_EQ(::utime(lock.c_str(), &old), 0);
      holder = 1;
    } else {
      write(lock, "");
    }
    std::string lines;
    EXPECT_EQ(update(&lines), 1);
    EXPECT_EQ(lines, "<UNLOCK> " + lock + " stale lock broken\n");
    EXPECT_EQ(read(r1 + "/f"), rfile_bytes(3));
    EXPECT_FALSE(exists(lock));
    if (holder >= 0) {
      EXPECT_EQ(unlock_file(lock.c_str()), -1) << "the broken lock is no longer ours";
    }
    fs::remove_all(r1);
  }
}

// A replica whose lock a live writer holds is skipped with a line once the
// bounded wait is over; the holder's lock stays.
TEST_F(ReplicateTest, AReplicaThatStaysLockedIsSkippedWithALine) {
  std::string r1 = replica("r1"), r2 = replica("r2");
  const std::string lock = r1 + "/.lock";
  ASSERT_EQ(lock_file(lock.c_str(), 0, 0), 0);
  std::string lines;
  EXPECT_EQ(update(&lines), 1);
  EXPECT_EQ(lines, "<ERR> replica " + r1 + "/f not brought up to date\n");
  EXPECT_FALSE(exists(r1 + "/f"));
  EXPECT_TRUE(exists(lock));
  EXPECT_EQ(read(r2 + "/f"), rfile_bytes(3));
  EXPECT_EQ(unlock_file(lock.c_str()), 0);
}

// A file-system table that refuses to create files in the directory
// shut_dir, as a directory without write permission would.
struct stat shut_dir;
int shut_openat(int dirfd, const char* name, int flags, mode_t mode) {
  struct stat st;
  if ((flags & O_CREAT) != 0 && ::fstat(dirfd, &st) == 0 && plat::fs::same_file(st, shut_dir)) {
    errno = EACCES;
    return -1;
  }
  return plat::posix_fs().openat(dirfd, name, flags, mode);
}

TEST_F(ReplicateTest, ReplicaWhoseLockCannotBeCreatedIsLeftAlone) {
  // r_shut is a directory in which the writer cannot create the lock file,
  // although its copy is writable; r_open is an ordinary replica.
  std::string open_dir = replica("r_open"), shut = replica("r_shut");
  write(shut + "/f", rfile_bytes(1));
  ASSERT_EQ(::stat(shut.c_str(), &shut_dir), 0);
  plat::FsTable table = plat::posix_fs();
  table.openat = shut_openat;
  plat::set_fs_table(&table);
  std::string lines, reasons;
  const int n = update(&lines, &reasons);
  plat::set_fs_table(nullptr);
  EXPECT_EQ(n, 1) << "only the replica whose lock was taken counts";
  const std::string copy = real_vorn() + "/REPLICA/r_shut/f";
  EXPECT_EQ(lines, "<ERR> replica " + copy + " not brought up to date\n");
  EXPECT_NE(reasons.find(copy + ": its lock file could not be made: " + std::strerror(EACCES)), std::string::npos)
      << reasons;
  EXPECT_EQ(read(shut + "/f"), rfile_bytes(1)) << "an unlocked replica must not be written";
  EXPECT_EQ(read(open_dir + "/f"), rfile_bytes(3));
  EXPECT_FALSE(exists(open_dir + "/.lock"));
}

TEST_F(ReplicateTest, WriterWaitsForALockHeldByAnother) {
  std::string r1 = replica("r1");
  std::string lock = r1 + "/.lock";
  testing::ChildReady locked;
  pid_t child = testing::start_child([&] {
    if (lock_file(lock.c_str(), 0, 0) != 0) return 1;
    locked.signal();
    // Holds the lock through the first of the writer's one-second waits
    // (it has ten).
    usleep(1500 * 1000);
    return unlock_file(lock.c_str()) == 0 ? 0 : 1;
  });
  ASSERT_GT(child, 0);
  ASSERT_TRUE(locked.wait());
  set_replica_lock_wait(1);
  EXPECT_EQ(update(), 1);
  EXPECT_EQ(testing::wait_child(child), 0);
  EXPECT_EQ(read(r1 + "/f"), rfile_bytes(3));
  EXPECT_FALSE(exists(lock));
}

TEST_F(ReplicateTest, ConcurrentWritersLeaveEveryCopyEqualToTheRfile) {
  // Several processes append records to the rfile, each under the rfile's
  // lock, and bring the replicas up to date after each.
  std::string r1 = replica("r1"), r2 = replica("r2");
  constexpr int kWriters = 6, kEach = 30;
  testing::StartGate gate;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    children.push_back(testing::start_child([&, w] {
      gate.wait();
      int failures = 0;
      for (int j = 0; j < kEach; ++j) {
        const std::string bytes = testing::record_bytes(testing::make_record(RecordFields{
            .name = "c" + std::to_string(w) + "_" + std::to_string(j), .flags = VR_INLINE,
            .data = std::string(static_cast<size_t>(1 + j * 7), 'a')})) +
                                  std::string(static_cast<size_t>(1 + j * 7), 'a');
        {
          RfileLock lock(rfile_.c_str());
          if (append_to_rfile(rfile_.c_str(), bytes.data(), bytes.size()) != 0) ++failures;
        }
        // A replica whose lock stays taken through the short waits is
        // skipped; a later pass brings it up.
        ::testing::internal::CaptureStdout();
        update_replicas(rfile_.c_str());
        ::testing::internal::GetCapturedStdout();
      }
      return failures == 0 ? 0 : 1;
    }));
  }
  gate.release();
  for (pid_t child : children) EXPECT_EQ(testing::wait_child(child), 0);
  EXPECT_EQ(update(), 2);
  const std::string rfile = read(rfile_);
  EXPECT_EQ(read(r1 + "/f"), rfile);
  EXPECT_EQ(read(r2 + "/f"), rfile);
  EXPECT_FALSE(exists(r1 + "/.lock"));
  VersionList list = testing::read_list_at(r1 + "/f");
  size_t nodes = 0;
  for (const VersionNode* n = list.get(); n != nullptr; n = n->next) ++nodes;
  EXPECT_EQ(nodes, static_cast<size_t>(kWriters * kEach) + 4);
}

// ---------------------------------------------------------------------------
// lock_file and unlock_file

class LockFileTest : public ::testing::Test {
 protected:
  TempDir tmp_;
  std::string lock_ = tmp_.file(".lock");
};

TEST_F(LockFileTest, TakesAFreeLockAndUnlockRemovesIt) {
  EXPECT_EQ(lock_file(lock_.c_str(), 0, -1), 0);
  struct stat st;
  ASSERT_EQ(stat(lock_.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(unlock_file(lock_.c_str()), 0);
  EXPECT_FALSE(exists(lock_));
  EXPECT_EQ(unlock_file(lock_.c_str()), -1);
}

class LockFileLimitTest : public LockFileTest, public ::testing::WithParamInterface<int> {};

// A limited wait that runs out answers -1, so that the caller does not go on
// as the owner and remove the holder's lock.
TEST_P(LockFileLimitTest, AnswersMinusOneWhenTheWaitsRunOut) {
  // The holder keeps its lock until this test is done with it.
  testing::ChildReady locked;
  testing::StartGate done;
  pid_t holder = testing::start_child([&] {
    if (lock_file(lock_.c_str(), 0, 0) != 0) return 1;
    locked.signal();
    done.wait();
    return unlock_file(lock_.c_str()) == 0 ? 0 : 1;
  });
  ASSERT_TRUE(locked.wait());
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(lock_file(lock_.c_str(), 0, GetParam()), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "a live holder's lock is not stale";
  EXPECT_TRUE(exists(lock_)) << "the other writer's lock stays";
  done.release();
  EXPECT_EQ(testing::wait_child(holder), 0);
}

INSTANTIATE_TEST_SUITE_P(Waits, LockFileLimitTest, ::testing::Values(0, 1, 3),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == 0 ? std::string("NoWait") : "Waits" + std::to_string(info.param);
                         });

TEST_F(LockFileTest, WithoutLimitWaitsUntilTheLockIsFree) {
  testing::ChildReady locked;
  pid_t holder = testing::start_child([&] {
    if (lock_file(lock_.c_str(), 0, 0) != 0) return 1;
    locked.signal();
    usleep(300 * 1000);  // a while, so that the other side waits for it
    return unlock_file(lock_.c_str()) == 0 ? 0 : 1;
  });
  ASSERT_GT(holder, 0);
  ASSERT_TRUE(locked.wait());
  EXPECT_EQ(lock_file(lock_.c_str(), 1, -1), 0);
  EXPECT_EQ(testing::wait_child(holder), 0);
  ASSERT_TRUE(exists(lock_));
  EXPECT_EQ(unlock_file(lock_.c_str()), 0);
}

TEST_F(LockFileTest, FailsWhenTheFileCannotBeCreatedForAnotherReason) {
  std::string missing = tmp_.file("no/such/dir/.lock");
  EXPECT_EQ(lock_file(missing.c_str(), 0, -1), -1);
  EXPECT_FALSE(exists(missing));
}

// ---------------------------------------------------------------------------
// dump_stream

TEST(DumpStream, CopiesTheWholeStreamIntoXxx) {
  TempDir tmp;
  char old_cwd[4096];
  ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ(chdir(tmp.path().c_str()), 0);
  std::string data = "hello world";
  plat::StreamPtr s(plat::kqnew(data.data(), data.size(), plat::KQ_MEM_READ));
  char skip[5];
  plat::kqread(s.get(), skip, sizeof skip);
  dump_stream(s.get());
  EXPECT_EQ(chdir(old_cwd), 0);
  EXPECT_EQ(tmp.read_file("xxx"), data);
}

}  // namespace
}  // namespace vorn
