// Appending records to rfiles and checking the appended area.
#include "store/rfile/record_write.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "platform/stream.h"
#include "store/rfile/rfile.h"
#include "tests/store/child_process.h"
#include "tests/support/rfile_writer.h"
#include "tests/support/run.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using testing::RecordFields;
using testing::RfileBuilder;
using testing::TempDir;

// ---------------------------------------------------------------------------
// append_to_rfile

TEST(AppendToRfile, AppendsAtTheEndAndNeverCreatesTheFile) {
  TempDir tmp;
  ASSERT_TRUE(tmp.write_file("f", "head"));
  EXPECT_EQ(append_to_rfile(tmp.file("f").c_str(), "tail", 4), 0);
  EXPECT_EQ(tmp.read_file("f"), "headtail");
  EXPECT_EQ(append_to_rfile(tmp.file("f").c_str(), "", 0), 0);
  EXPECT_EQ(tmp.read_file("f"), "headtail");

  EXPECT_EQ(append_to_rfile(tmp.file("missing").c_str(), "x", 1), -1);
  EXPECT_FALSE(fs::exists(tmp.file("missing")));
}

// A write the file-size limit cuts short is taken back off, so the file is
// as it was.
TEST(AppendToRfile, ShortOrFailedWriteIsCutBack) {
  const std::string original(100, 'o');
  for (size_t room : {size_t{0}, size_t{1}, size_t{30}, size_t{99}}) {
    SCOPED_TRACE(room);
    TempDir tmp;
    ASSERT_TRUE(tmp.write_file("f", original));
    const std::string path = tmp.file("f");
    int status = testing::run_in_child([&] {
      signal(SIGXFSZ, SIG_IGN);
      const rlim_t limit = static_cast<rlim_t>(original.size() + room);
      struct rlimit rl = {limit, limit};
      if (setrlimit(RLIMIT_FSIZE, &rl) != 0) return 99;
      const std::string bytes(100, 'n');
      return append_to_rfile(path.c_str(), bytes.data(), bytes.size()) == -1 ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(tmp.read_file("f"), original);
  }
}

// ---------------------------------------------------------------------------
// appended_area_is_whole

TEST(AppendedAreaIsWhole, TheRecordsMustEndExactlyAtTheEndOfTheFile) {
  RfileBuilder b;
  b.set_base("base text\n");
  b.add_table(RecordFields{.name = "1.1", .flags = VR_BASE, .mtime = 1000, .size = 10});
  b.add_appended(RecordFields{.name = "1.2", .flags = VR_INLINE, .mtime = 2000, .data = "delta"});
  b.add_appended(RecordFields{.name = "LATEST>1.2", .flags = VR_ALIAS, .mtime = 2000});
  const std::string whole = b.bytes();
  const size_t second = b.appended_offset_of(1);
  const std::string inline_rec = testing::record_bytes(testing::make_record(
      RecordFields{.name = "1.3", .flags = VR_INLINE, .mtime = 3000, .data = std::string(50, 'd')}));
  const struct {
    const char* what;
    std::string bytes;
    bool whole;
  } cases[] = {
      {"records to the end", whole, true},
      {"no appended records", whole.substr(0, b.appended_offset_of(0)), true},
      {"inline data ending at the end", whole + inline_rec + std::string(50, 'd'), true},
      {"stray bytes", whole + "xyz", false},
      {"a record cut short", testing::cut_to(whole, second + 50), false},
      {"inline data cut short", whole + inline_rec + std::string(49, 'd'), false},
      {"a length word out of range", whole + testing::le32(400) + std::string(400, 'x'), false},
      {"an appended area past the end",
       testing::overwrite_i32(whole, 32, static_cast<int32_t>(whole.size() + 1)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = c.bytes;
    plat::StreamPtr s(plat::kqnew(bytes.data(), bytes.size(), plat::KQ_MEM_READ));
    ASSERT_NE(s, nullptr);
    RfileHeader header;
    ASSERT_EQ(read_header(s.get(), &header), 0);
    EXPECT_EQ(appended_area_is_whole(s.get(), header), c.whole);
  }
}


}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

// ---------------------------------------------------------------------------
// The writers' lock and the replica pass's read lock

// How another holds a lock: an flock, an open-file-description lock, or
// a classic record lock (owned by this process, which the system names).
enum class Held { kFlock, kOfd, kClassic };

// A lock another open file description holds on a file, until it dies.
struct HeldLock {
  int fd = -1;
  HeldLock(const std::string& path, int open_flags, short type, Held how) {
    fd = ::open(path.c_str(), open_flags | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    if (how == Held::kFlock) {
      EXPECT_EQ(::flock(fd, LOCK_EX), 0);
      return;
    }
    struct flock lk = {};
    lk.l_type = type;
    lk.l_whence = SEEK_SET;
    EXPECT_EQ(::fcntl(fd, how == Held::kOfd ? F_OFD_SETLK : F_SETLK, &lk), 0);
  }
  ~HeldLock() {
    if (fd >= 0) ::close(fd);
  }
};

// Short waits, so that the cases that give up take milliseconds.
struct ShortLockWait {
  ShortLockWait() { set_rfile_lock_wait(100); }
  ~ShortLockWait() { set_rfile_lock_wait(kRfileLockWait); }
};

// What a reader of the rfile can hold stops neither writers nor the replica
// pass for longer than the wait: an exclusive flock (which needs only read
// access) no longer counts, a read lock makes writers give up after the
// wait, and only a writer's lock keeps the replica pass out.  A writer that
// gives up names the holder when the system tells it.
TEST(RfileLockTest, WhatOthersHoldKeepsWritersOutOnlyWithinTheWait) {
  const struct {
    const char* what;
    int open_flags;
    short type;
    Held how;
    bool writer_gets, reader_gets;
    std::string holder;
  } cases[] = {
      {"a reader's exclusive flock", O_RDONLY, 0, Held::kFlock, true, true, ""},
      {"a reader's read lock", O_RDONLY, F_RDLCK, Held::kOfd, false, true, "another process"},
      {"another writer's lock", O_RDWR, F_WRLCK, Held::kOfd, false, false, "another process"},
      {"a classic read lock", O_RDONLY, F_RDLCK, Held::kClassic, false, true,
       "process " + std::to_string(::getpid())},
  };
  ShortLockWait wait;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    ASSERT_TRUE(tmp.write_file("r", "rfile"));
    const std::string path = tmp.file("r");
    HeldLock other(path, c.open_flags, c.type, c.how);

    ::testing::internal::CaptureStderr();
    {
      RfileLock lock(path.c_str());
      EXPECT_EQ(lock.held(), c.writer_gets);
      EXPECT_EQ(lock.timed_out(), !c.writer_gets);
      lock.explain(path.c_str());
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (c.writer_gets) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_NE(err.find(path + ": still locked by " + c.holder + " after 100 ms, gave up\n"), std::string::npos)
          << err;
    }

    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(lock_rfile_shared(fd) == 0, c.reader_gets);
    ::close(fd);
  }
}

// The writers' lock needs write access: on a file the writer may only read
// it is refused at once with the open's reason, and a held lock keeps a
// second writer out until it is let go.
TEST(RfileLockTest, NeedsWriteAccessAndExcludesAnotherWriter) {
  TempDir tmp;
  ASSERT_TRUE(tmp.write_file("r", "rfile"));
  const std::string path = tmp.file("r");
  ShortLockWait wait;
  {
    RfileLock first(path.c_str());
    ASSERT_TRUE(first.held());
    RfileLock second(path.c_str());
    EXPECT_FALSE(second.held());
    EXPECT_TRUE(second.timed_out());
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(lock_rfile_shared(fd), -1);
    EXPECT_EQ(errno, EAGAIN);
    ::close(fd);
  }
  RfileLock again(path.c_str());
  EXPECT_TRUE(again.held());
  again.release();

  // A user who may only read the file: nobody, when we run as root (who
  // may write any file).
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  }
  const pid_t child = testing::start_child(
      [&] {
        ::testing::internal::CaptureStderr();
        RfileLock refused(path.c_str());
        refused.explain(path.c_str());
        const std::string err = ::testing::internal::GetCapturedStderr();
        if (refused.held()) return 1;
        if (refused.timed_out()) return 2;
        return err.find(path + ": Permission denied\n") != std::string::npos ? 0 : 3;
      },
      65534);
  EXPECT_EQ(testing::wait_child(child), 0);
}

}  // namespace
}  // namespace vorn
