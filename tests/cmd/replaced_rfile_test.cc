// Writers whose rfile is replaced by rename while they wait for its lock:
// the lock they get is on the file the path names, and what they read and
// write is that file's.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "cmd/revmark/revmark.h"
#include "cmd/revput/revput.h"
#include "platform/fs.h"
#include "store/rfile/record_write.h"
#include "store/rfile/replica.h"
#include "store/history/version_list.h"
#include "tests/support/rfile_writer.h"
#include "tests/support/run.h"

namespace vorn {
namespace {

using testing::TempDir;

constexpr int64_t kT1 = 1000000000, kT2 = 1000001000, kT3 = 1000002000;

// The file system as the programs see it, except that the first record
// lock of the kind given (write, or read) renames `from` over `to` just
// before it locks: the moment another writer, holding the lock, puts a
// rewritten rfile in place.
struct RenameOnLock {
  static inline std::string from, to;
  static inline bool armed = false;
  static inline short kind = F_WRLCK;
  static int fcntl_lock(int fd, int cmd, struct flock* lk) {
    if (armed && cmd == F_OFD_SETLK && lk->l_type == kind) {
      armed = false;
      if (::rename(from.c_str(), to.c_str()) != 0) std::perror("rename");
    }
    return plat::posix_fs().fcntl_lock(fd, cmd, lk);
  }

  plat::FsTable table = plat::posix_fs();
  RenameOnLock(std::string f, std::string t, short lock_kind = F_WRLCK) {
    from = std::move(f);
    to = std::move(t);
    kind = lock_kind;
    armed = true;
    table.fcntl_lock = &RenameOnLock::fcntl_lock;
    plat::set_fs_table(&table);
  }
  ~RenameOnLock() {
    plat::set_fs_table(nullptr);
    armed = false;
  }
  RenameOnLock(const RenameOnLock&) = delete;
  RenameOnLock& operator=(const RenameOnLock&) = delete;
};

using Main = int (*)(int, char**);

struct MainRun {
  int status;
  std::string out;
};

// Whether another open file description could take the writers' lock of
// the file at path now.
bool lockable(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock lk = {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  const bool free = ::fcntl(fd, F_OFD_SETLK, &lk) == 0;
  ::close(fd);
  return free;
}

MainRun run_main(Main main, const std::vector<std::string>& args) {
  testing::ArgWords words(args);
  ::testing::internal::CaptureStdout();
  const int status = main(words.argc(), words.argv());
  std::fflush(stdout);
  return {status, ::testing::internal::GetCapturedStdout()};
}

TEST(ReplacedRfileTest, TheLockIsOnTheFileThePathNamesOnceItIsHeld) {
  TempDir dir;
  ASSERT_TRUE(dir.write_file("r", "old file"));
  ASSERT_TRUE(dir.write_file("r.new", "new file"));
  const std::string path = dir.file("r");
  {
    RenameOnLock hook(dir.file("r.new"), path);
    RfileLock lock(path.c_str());
    ASSERT_TRUE(lock.held());
    plat::set_fs_table(nullptr);
    // Another writer that opens the path now must wait for this one.
    EXPECT_FALSE(lockable(path));
    plat::StreamPtr s(plat::kqopen(path.c_str(), "r"));
    EXPECT_TRUE(lock.locks(s.get()));
    lock.release();
    EXPECT_TRUE(lockable(path));
  }
  EXPECT_EQ(dir.read_file("r"), "new file");
}

// A path that is a symbolic link names the file it leads to: the lock is
// taken on that file, at once.
TEST(ReplacedRfileTest, ALockTakenThroughASymbolicLinkHoldsTheFileItLeadsTo) {
  TempDir dir;
  ASSERT_TRUE(dir.write_file("r", "the file"));
  ASSERT_EQ(::symlink("r", dir.file("link").c_str()), 0);
  RfileLock lock(dir.file("link").c_str());
  ASSERT_TRUE(lock.held());
  EXPECT_FALSE(lockable(dir.file("r")));
}

// The rfile states of one working file: after 1.1, after 1.2 as well, and
// after a marker on 1.1 instead.
struct States {
  std::string one, two, marked;
};

States make_states() {
  States st;
  TempDir seed;
  EXPECT_TRUE(seed.write_file("f", "first text\n", kT1));
  run_main(revput_main, {"revput", "-v", "1.1", seed.file("f")});
  st.one = seed.read_file("VORN/f");
  run_main(revmark_main, {"revmark", "-v", "1.1", "edit", seed.file("f")});
  st.marked = seed.read_file("VORN/f");
  EXPECT_TRUE(seed.write_file("VORN/f", st.one));
  EXPECT_TRUE(seed.write_file("f", "second text\n", kT2));
  run_main(revput_main, {"revput", "-v", "1.2", seed.file("f")});
  st.two = seed.read_file("VORN/f");
  return st;
}

// Each writer opens the rfile holding 1.1 alone; while it waits for the
// lock another writer renames a rewritten rfile over it.  What the writer
// decides, it decides on the new file's list, and its records go there.
TEST(ReplacedRfileTest, AWriterDecidesOnTheFileThatReplacedTheOneItOpened) {
  const States st = make_states();
  ASSERT_FALSE(st.one.empty());
  ASSERT_GT(st.two.size(), st.one.size());
  ASSERT_GT(st.marked.size(), st.one.size());

  struct Case {
    const char* what;
    std::string replacement;
    std::string working;  // the working file's text: 1.2's, or a third one
    Main main;
    std::vector<std::string> args;  // "@" stands for the working file
    std::string out;                // "@" stands for the working file
    bool appended;                  // records went behind the replacement
  };
  const std::vector<Case> cases = {
      {"check-in of a name the new file holds", st.two, "third text\n", revput_main, {"revput", "-v", "1.2", "@"},
       "Version 1.2 existed\n", false},
      {"check-in of a text the new file holds", st.two, "second text\n", revput_main, {"revput", "@"}, "<FRESH> @\n", false},
      {"marker named after a version the new file holds", st.two, "second text\n", revmark_main, {"revmark", "1.2", "@"},
       "Version 1.2 existed\n", false},
      {"release of a marker the new file holds", st.marked, "second text\n", revmark_main, {"revmark", "-u", "edit", "@"},
       "<UNMARK> @(edit<1.1)\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_TRUE(dir.write_file("f", c.working, c.working == "second text\n" ? kT2 : kT3));
    ASSERT_TRUE(dir.write_file("VORN/f", st.one));
    ASSERT_TRUE(dir.write_file("VORN/f.rewritten", c.replacement));
    std::vector<std::string> args = c.args;
    for (std::string& a : args)
      if (a == "@") a = dir.file("f");
    std::string out = c.out;
    if (const size_t at = out.find('@'); at != std::string::npos) out.replace(at, 1, dir.file("f"));
    MainRun r;
    {
      RenameOnLock hook(dir.file("VORN/f.rewritten"), dir.file("VORN/f"));
      r = run_main(c.main, args);
    }
    EXPECT_EQ(r.out, out);
    const std::string now = dir.read_file("VORN/f");
    EXPECT_EQ(now.substr(0, c.replacement.size()), c.replacement);
    EXPECT_EQ(now.size() > c.replacement.size(), c.appended);
  }
}

// A replica pass that finds the rfile replaced by the time it holds the
// rfile's shared lock copies the file it locked, whole, not the old file's
// bytes read with the new one's header.  The copy is the old file with a
// torn tail, so that the pass does not find it up to date before it locks.
TEST(ReplacedRfileTest, AReplicaPassCopiesTheFileThatReplacedTheOneItFirstSaw) {
  const States st = make_states();
  TempDir dir;
  ASSERT_TRUE(dir.write_file("VORN/f", st.one));
  ASSERT_TRUE(dir.write_file("VORN/f.rewritten", st.two));
  ASSERT_TRUE(dir.write_file("VORN/REPLICA/r/f", st.one.substr(0, st.one.size() - 1)));
  int copies;
  {
    RenameOnLock hook(dir.file("VORN/f.rewritten"), dir.file("VORN/f"), F_RDLCK);
    ::testing::internal::CaptureStdout();
    copies = update_replicas(dir.file("VORN/f").c_str());
    ::testing::internal::GetCapturedStdout();
  }
  EXPECT_EQ(copies, 1);
  EXPECT_EQ(dir.read_file("VORN/REPLICA/r/f"), st.two);
}

}  // namespace
}  // namespace vorn
