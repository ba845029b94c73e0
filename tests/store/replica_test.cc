// Replicas in real directories, and lock files.

#include "store/replica.h"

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
#include "store/record_write.h"
#include "store/rfile.h"
#include "store/version_list.h"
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
  // Runs update_replicas; its lines go to *out.
  int update(std::string* out = nullptr) {
    ::testing::internal::CaptureStdout();
    const int n = update_replicas(rfile_.c_str());
    std::fflush(stdout);
    const std::string lines = ::testing::internal::GetCapturedStdout();
    if (out != nullptr) *out = lines;
    return n;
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

// Whatever state a copy is in, it ends equal to the rfile byte for byte:
// missing (a replica made after the rfile), behind, torn in the middle of a
// record or its data, holding records without a header, or unlike the
// rfile.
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
      {"records without a header", "", whole.substr(behind.size()), false},
      {"another text", "", std::string(500, 'x'), false},
      {"longer than the rfile", "", rfile_bytes(4), false},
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

// A link in the place of a copy is never written through: the copy becomes
// a regular file, and the link's target stays as it was.
TEST_F(ReplicateTest, ALinkInPlaceOfACopyIsReplacedNotFollowed) {
  const std::string r1 = replica("r1");
  write(tmp_.file("victim"), "victim's text");
  ASSERT_EQ(::symlink(tmp_.file("victim").c_str(), (r1 + "/f").c_str()), 0);
  EXPECT_EQ(update(), 1);
  EXPECT_EQ(read(tmp_.file("victim")), "victim's text");
  struct stat st;
  ASSERT_EQ(lstat((r1 + "/f").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(read(r1 + "/f"), rfile_bytes(3));
}

TEST_F(ReplicateTest, AReplicaThatLeadsBackToTheRfileIsLeftAlone) {
  std::string r1 = replica("r1");
  // "self" is the repository directory again, so self/f is the rfile.
  ASSERT_EQ(::symlink("..", (replicas_ + "/self").c_str()), 0);
  EXPECT_EQ(update(), 1);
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

// A file-system table that refuses to create files in directories named
// r_shut, as a directory without write permission would.
int shut_open(const char* path, int flags, mode_t mode) {
  if ((flags & O_CREAT) != 0 && std::strstr(path, "/r_shut/") != nullptr) {
    errno = EACCES;
    return -1;
  }
  return plat::posix_fs().open(path, flags, mode);
}

TEST_F(ReplicateTest, ReplicaWhoseLockCannotBeCreatedIsLeftAlone) {
  // r_shut is a directory in which the writer cannot create the lock file,
  // although its copy is writable; r_open is an ordinary replica.
  std::string open_dir = replica("r_open"), shut_dir = replica("r_shut");
  write(shut_dir + "/f", "shut copy");
  plat::FsTable table = plat::posix_fs();
  table.open = shut_open;
  plat::set_fs_table(&table);
  std::string lines;
  const int n = update(&lines);
  plat::set_fs_table(nullptr);
  EXPECT_EQ(n, 1) << "only the replica whose lock was taken counts";
  EXPECT_EQ(lines, "<ERR> replica " + shut_dir + "/f not brought up to date\n");
  EXPECT_EQ(read(shut_dir + "/f"), "shut copy") << "an unlocked replica must not be written";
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

INSTANTIATE_TEST_SUITE_P(Waits, LockFileLimitTest, ::testing::Values(0, 1, 3));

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
