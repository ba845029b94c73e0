// Replicas in real directories, and lock files.

#include "store/replica.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/ids.h"
#include "platform/stream.h"
#include "platform/timefmt.h"
#include "store/rfile.h"
#include "store/version_list.h"
#include "tests/store/child_process.h"
#include "tests/support/rfile_writer.h"
#include "tests/support/run.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using testing::RecordSpec;
using testing::TempDir;

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

VersionRecord marker_record(const std::string& name) {
  RecordSpec rec_spec;
  rec_spec.name = name;
  rec_spec.flags = VR_INLINE | VR_MARKER;
  rec_spec.mtime = 2000000000;
  rec_spec.ctime = 1000;
  rec_spec.ino = 7;
  return testing::make_record(rec_spec);
}

// ---------------------------------------------------------------------------
// replica_dir

struct ReplicaDirCase {
  const char* rfile;
  const char* expected;  // null: no replica directory
};

class ReplicaDirTest : public ::testing::TestWithParam<ReplicaDirCase> {};

TEST_P(ReplicaDirTest, FormsTheDirectoryFromTheCanonicalPath) {
  const ReplicaDirCase& c = GetParam();
  std::string caller = c.rfile;
  char out[kPathMax];
  char* got = replica_dir(caller.c_str(), out);
  EXPECT_EQ(caller, c.rfile) << "the caller's path must stay as it was";
  if (c.expected == nullptr) {
    EXPECT_EQ(got, nullptr);
  } else {
    ASSERT_EQ(got, out);
    EXPECT_STREQ(out, c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ReplicaDirTest,
    ::testing::Values(ReplicaDirCase{"w/VORN/f", "w/VORN/REPLICA"},
                      ReplicaDirCase{"w//VORN/./f", "w/VORN/REPLICA"},
                      ReplicaDirCase{"w/x/../VORN/f", "w/VORN/REPLICA"},
                      ReplicaDirCase{"/f", "/REPLICA"},
                      ReplicaDirCase{"VORN/f", "VORN/REPLICA"},
                      ReplicaDirCase{"f", nullptr},
                      ReplicaDirCase{"./f", nullptr},
                      ReplicaDirCase{"", nullptr}));

TEST(ReplicaDirLimits, PathTooLongForTheBufferHasNoReplicaDirectory) {
  std::string path(kPathMax + 10, 'a');
  path[1] = '/';
  char out[kPathMax];
  EXPECT_EQ(replica_dir(path.c_str(), out), nullptr);
}

// ---------------------------------------------------------------------------
// replicate_rfile and replicate_append

class ReplicateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    vorn_dir_ = tmp_.file("w/VORN");
    rfile_ = vorn_dir_ + "/f";
    replicas_ = vorn_dir_ + "/REPLICA";
    fs::create_directories(vorn_dir_);
    ASSERT_TRUE(tmp_.write_file("w/VORN/f", "VORN rfile bytes"));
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

  TempDir tmp_;
  std::string vorn_dir_, rfile_, replicas_;
};

TEST_F(ReplicateTest, WithoutReplicaDirectoryNothingIsWritten) {
  VersionRecord rec = marker_record("m<1.1");
  plat::StreamPtr src(plat::kqopen(rfile_.c_str(), "r"));
  ASSERT_TRUE(src);
  EXPECT_EQ(replicate_append(rfile_.c_str(), nullptr, rec), -1);
  EXPECT_EQ(replicate_rfile(rfile_.c_str(), src.get()), -1);
  // A path whose canonical form has no '/' has no replica directory.
  EXPECT_EQ(replicate_append("f", nullptr, rec), -1);
  EXPECT_FALSE(exists(replicas_));
}

TEST_F(ReplicateTest, PlainFilesAndDotNamesAreNoReplicas) {
  fs::create_directories(replicas_);
  write(replicas_ + "/plain", "plain");
  replica(".hidden");
  VersionRecord rec = marker_record("m<1.1");
  EXPECT_EQ(replicate_append(rfile_.c_str(), nullptr, rec), 0);
  plat::StreamPtr src(plat::kqopen(rfile_.c_str(), "r"));
  EXPECT_EQ(replicate_rfile(rfile_.c_str(), src.get()), 0);
  EXPECT_EQ(read(replicas_ + "/plain"), "plain");
  EXPECT_FALSE(exists(replicas_ + "/.hidden/f"));
  EXPECT_FALSE(exists(replicas_ + "/.hidden/.lock"));
}

TEST_F(ReplicateTest, AppendAddsTheRecordToEveryCopyAndCreatesMissingOnes) {
  std::string r1 = replica("r1"), r2 = replica("r2");
  write(r2 + "/f", "older copy");
  VersionRecord rec = marker_record("edit<1.2");
  std::string bytes = testing::record_bytes(rec);
  ASSERT_EQ(bytes.size(), 105u + 8u);

  EXPECT_EQ(replicate_append(rfile_.c_str(), nullptr, rec), 2);
  EXPECT_EQ(read(r1 + "/f"), bytes) << "a new copy holds just the record";
  EXPECT_EQ(read(r2 + "/f"), "older copy" + bytes);
  EXPECT_FALSE(exists(r1 + "/.lock"));
  EXPECT_FALSE(exists(r2 + "/.lock"));
}

TEST_F(ReplicateTest, AppendWritesTheWholeStreamAfterTheRecord) {
  std::string r1 = replica("r1");
  std::string data = "delta stream bytes";
  plat::StreamPtr stream(plat::kqnew(data.data(), data.size(), plat::KQ_MEM_READ));
  char skip[5];
  ASSERT_EQ(plat::kqread(stream.get(), skip, sizeof skip), 5);  // not at the start
  RecordSpec rec_spec;
  rec_spec.name = "1.3";
  rec_spec.flags = VR_INLINE;
  rec_spec.data = data;
  VersionRecord rec = testing::make_record(rec_spec);

  EXPECT_EQ(replicate_append(rfile_.c_str(), stream.get(), rec), 1);
  EXPECT_EQ(read(r1 + "/f"), testing::record_bytes(rec) + data);
}

TEST_F(ReplicateTest, AppendRefusesARecordWithoutAValidLength) {
  std::string r1 = replica("r1");
  VersionRecord rec = marker_record("m<");
  rec.set_length(kRecordMax + 1);
  EXPECT_EQ(replicate_append(rfile_.c_str(), nullptr, rec), -1);
  rec.set_length(0);
  EXPECT_EQ(replicate_append(rfile_.c_str(), nullptr, rec), -1);
  EXPECT_FALSE(exists(r1 + "/f"));
}

TEST_F(ReplicateTest, ReplicateRfileReplacesCopiesWhole) {
  std::string r1 = replica("r1"), r2 = replica("r2");
  write(r1 + "/f", std::string(500, 'x'));  // longer than the rfile
  plat::StreamPtr src(plat::kqopen(rfile_.c_str(), "r"));
  ASSERT_TRUE(src);
  ASSERT_EQ(plat::kqseek(src.get(), 0, 2), 16);  // left at its end

  EXPECT_EQ(replicate_rfile(rfile_.c_str(), src.get()), 2);
  EXPECT_EQ(read(r1 + "/f"), "VORN rfile bytes");
  EXPECT_EQ(read(r2 + "/f"), "VORN rfile bytes");
  EXPECT_FALSE(exists(r1 + "/.lock"));
  EXPECT_FALSE(exists(r2 + "/.lock"));
}

TEST_F(ReplicateTest, AReplicaThatLeadsBackToTheRfileIsLeftAlone) {
  std::string r1 = replica("r1");
  fs::create_directories(replicas_);
  // "self" is the repository directory again, so self/f is the rfile.
  ASSERT_EQ(::symlink("..", (replicas_ + "/self").c_str()), 0);
  plat::StreamPtr src(plat::kqopen(rfile_.c_str(), "r"));
  ASSERT_TRUE(src);
  EXPECT_EQ(replicate_rfile(rfile_.c_str(), src.get()), 1);
  EXPECT_EQ(read(rfile_), "VORN rfile bytes");
  EXPECT_EQ(read(r1 + "/f"), "VORN rfile bytes");

  const VersionRecord record = testing::make_record({.name = "m"});
  EXPECT_EQ(replicate_append(rfile_.c_str(), nullptr, record), 1);
  EXPECT_EQ(read(rfile_), "VORN rfile bytes");
  EXPECT_FALSE(exists(replicas_ + "/self/.lock"));
}

TEST_F(ReplicateTest, CopyThatCannotBeOpenedIsNotCountedAndItsLockGoes) {
  std::string r1 = replica("r1"), r2 = replica("r2");
  fs::create_directories(r1 + "/f");  // the copy's path is a directory
  VersionRecord rec = marker_record("m<1.1");
  EXPECT_EQ(replicate_append(rfile_.c_str(), nullptr, rec), 1);
  EXPECT_FALSE(exists(r1 + "/.lock"));
  EXPECT_EQ(read(r2 + "/f"), testing::record_bytes(rec));
}

TEST_F(ReplicateTest, ReplicaWhoseLockCannotBeCreatedIsLeftAlone) {
  // r_shut is a directory in which the writer cannot create the lock file,
  // although its copy is writable; r_open is an ordinary replica.  The
  // writer runs as an unprivileged user so that permissions count.
  std::string open_dir = replica("r_open"), shut_dir = replica("r_shut");
  write(shut_dir + "/f", "shut copy");
  ASSERT_EQ(chmod((shut_dir + "/f").c_str(), 0666), 0);
  ASSERT_EQ(chmod(shut_dir.c_str(), 0555), 0);
  ASSERT_EQ(chmod(open_dir.c_str(), 0777), 0);
  VersionRecord rec = marker_record("m<1.1");

  int status = testing::run_in_child(
      [&] { return replicate_append(rfile_.c_str(), nullptr, rec) + 10; }, 65534);
  EXPECT_EQ(status, 1 + 10) << "only the replica whose lock was taken counts";
  EXPECT_EQ(read(shut_dir + "/f"), "shut copy") << "an unlocked replica must not be written";
  EXPECT_EQ(read(open_dir + "/f"), testing::record_bytes(rec));
  EXPECT_FALSE(exists(open_dir + "/.lock"));
  chmod(shut_dir.c_str(), 0755);
}

TEST_F(ReplicateTest, AppendThatFallsShortIsCutBackOutOfTheCopy) {
  std::string r1 = replica("r1");
  write(r1 + "/f", std::string(100, 'o'));
  VersionRecord rec = marker_record("m<1.1");
  // A file size limit lets only 10 bytes of the record land.
  int status = testing::run_in_child([&] {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {110, 110};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 99;
    return replicate_append(rfile_.c_str(), nullptr, rec);
  });
  EXPECT_EQ(status, 0) << "the short copy is not counted";
  EXPECT_EQ(read(r1 + "/f"), std::string(100, 'o'));
  EXPECT_FALSE(exists(r1 + "/.lock"));
}

TEST_F(ReplicateTest, WriterWaitsForALockHeldByAnother) {
  std::string r1 = replica("r1");
  std::string lock = r1 + "/.lock";
  write(lock, "");
  VersionRecord rec = marker_record("m<1.1");
  pid_t child = testing::start_child([&] {
    set_replica_lock_wait(1);
    return replicate_append(rfile_.c_str(), nullptr, rec);
  });
  ASSERT_GT(child, 0);
  usleep(300 * 1000);
  EXPECT_FALSE(exists(r1 + "/f")) << "written while another writer held the lock";
  ASSERT_EQ(unlink(lock.c_str()), 0);
  EXPECT_EQ(testing::wait_child(child), 1);
  EXPECT_EQ(read(r1 + "/f"), testing::record_bytes(rec));
  EXPECT_FALSE(exists(lock));
}

TEST_F(ReplicateTest, ConcurrentAppendsToOneReplicaAllLandWhole) {
  // A real rfile copy in the replica, then several processes appending
  // records with inline data at once.  Record and data are separate writes,
  // so only the lock keeps another writer's record from landing between
  // them.
  testing::RfileBuilder builder;
  builder.set_base("base text\n");
  RecordSpec base;
  base.name = "1.1";
  base.flags = VR_BASE;
  base.mtime = 1000;
  base.ctime = 1000;
  builder.add_table(base);
  ASSERT_TRUE(builder.write(rfile_));
  std::string r1 = replica("r1");
  {
    plat::StreamPtr src(plat::kqopen(rfile_.c_str(), "r"));
    ASSERT_EQ(replicate_rfile(rfile_.c_str(), src.get()), 1);
  }

  constexpr int kWriters = 6, kEach = 100;
  auto data_of = [](int writer, int j) {
    return std::string(static_cast<size_t>(1 + (j % 5) * 37 + writer), static_cast<char>('a' + writer));
  };
  auto name_of = [](int writer, int j) {
    return "c" + std::to_string(writer) + "_" + std::to_string(j);
  };
  testing::StartGate gate;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    children.push_back(testing::start_child([&, w] {
      set_replica_lock_wait(0);
      gate.wait();
      int failures = 0;
      for (int j = 0; j < kEach; ++j) {
        std::string data = data_of(w, j);
        RecordSpec rec_spec;
        rec_spec.name = name_of(w, j);
        rec_spec.flags = VR_INLINE;
        rec_spec.mtime = 2000 + j;
        rec_spec.ctime = 2000 + j;
        rec_spec.data = data;
        VersionRecord rec = testing::make_record(rec_spec);
        plat::StreamPtr stream(plat::kqnew(data.data(), data.size(), plat::KQ_MEM_READ));
        if (replicate_append(rfile_.c_str(), stream.get(), rec) != 1) ++failures;
      }
      return failures == 0 ? 0 : 1;
    }));
  }
  gate.release();
  for (pid_t child : children) EXPECT_EQ(testing::wait_child(child), 0);
  EXPECT_FALSE(exists(r1 + "/.lock"));

  // Walk the appended area record by record: each whole, with its own data,
  // and nothing left over at the end.
  std::string copy = r1 + "/f";
  plat::StreamPtr s(plat::kqopen(copy.c_str(), "r"));
  ASSERT_TRUE(s);
  RfileHeader header;
  ASSERT_EQ(read_header(s.get(), &header), 0);
  ASSERT_EQ(plat::kqseek(s.get(), header.append_offset(), 0), header.append_offset());
  std::string bytes = read(copy);
  std::set<std::string> seen;
  VersionRecord buffer;
  while (read_record(s.get(), &buffer) != nullptr) {
    std::string name = buffer.name();
    ASSERT_EQ(name[0], 'c') << "stray record at offset " << buffer.data_offset();
    int w = std::stoi(name.substr(1));
    int j = std::stoi(name.substr(name.find('_') + 1));
    EXPECT_EQ(bytes.substr(static_cast<size_t>(buffer.data_offset()),
                           static_cast<size_t>(buffer.data_size())),
              data_of(w, j))
        << name;
    EXPECT_TRUE(seen.insert(name).second) << name << " twice";
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kWriters * kEach));
  EXPECT_EQ(plat::kqtell(s.get()), static_cast<int64_t>(bytes.size()));

  VersionList list = read_version_list(s.get(), header);
  size_t nodes = 0;
  for (const VersionNode* n = list.get(); n != nullptr; n = n->next) ++nodes;
  EXPECT_EQ(nodes, static_cast<size_t>(kWriters * kEach) + 1);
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

TEST_P(LockFileLimitTest, GivesUpWithoutTheLockWhenTheWaitsRunOut) {
  ASSERT_TRUE(tmp_.write_file(".lock", "held by another"));
  EXPECT_EQ(lock_file(lock_.c_str(), 0, GetParam()), 0);
  EXPECT_EQ(tmp_.read_file(".lock"), "held by another") << "the other writer's lock stays";
}

INSTANTIATE_TEST_SUITE_P(Waits, LockFileLimitTest, ::testing::Values(0, 1, 3));

TEST_F(LockFileTest, WithoutLimitWaitsUntilTheLockIsFree) {
  ASSERT_TRUE(tmp_.write_file(".lock", "held by another"));
  pid_t holder = testing::start_child([&] {
    usleep(200 * 1000);
    return unlink(lock_.c_str()) == 0 ? 0 : 1;
  });
  ASSERT_GT(holder, 0);
  EXPECT_EQ(lock_file(lock_.c_str(), 1, -1), 0);
  EXPECT_EQ(testing::wait_child(holder), 0);
  ASSERT_TRUE(exists(lock_));
  EXPECT_EQ(tmp_.read_file(".lock"), "") << "the lock file is now ours";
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
