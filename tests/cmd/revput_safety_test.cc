// revput end to end when things go wrong: a write that fails or falls
// short, an rfile that appears meanwhile, torn and damaged tails, writers
// racing each other, and the replicas they keep.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "cmd/revput/revput.h"
#include "platform/fs.h"
#include "tests/cmd/revput_fixture.h"

namespace vorn::revput_e2e {
namespace {

TEST(RevputTest, FailedAppendIsCutBack) {
  TempDir dir;
  put_file(dir, "f", "one\n", kT1);
  ASSERT_EQ(revput(dir, {"f"}).status, 0);
  const std::string before = dir.read_file("VORN/f");

  // Room for a few bytes more than the rfile has: the append falls short.
  put_file(dir, "f", std::string(5000, 'z'), kT2);
  RunResult r = revput_limited(dir, {"-v", "big", "f"}, before.size() + 20);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "<ERR> VORN/f(big) checkin\n");
  EXPECT_EQ(dir.read_file("VORN/f"), before);

  // No room at all: the write fails outright.
  r = revput_limited(dir, {"-v", "big", "f"}, before.size());
  EXPECT_EQ(r.out, "<ERR> VORN/f(big) checkin\n");
  EXPECT_EQ(dir.read_file("VORN/f"), before);

  // The rfile still takes the check-in once there is room.
  EXPECT_EQ(revput(dir, {"-v", "big", "f"}).out, "<IN> f(big)\n");
  EXPECT_EQ(latest_of(dir.file("VORN/f")), "big");
}

TEST(RevputTest, FailedFirstCheckinLeavesNoRfile) {
  TempDir dir;
  put_file(dir, "f", std::string(3000, 'q'), kT1);
  RunResult r = revput_limited(dir, {"f"}, 1000);
  EXPECT_EQ(r.out, "<ERR> VORN/f(09.09.01) checkin\n");
  EXPECT_FALSE(exists(dir.file("VORN/f")));
  EXPECT_EQ(dir_entries(dir.file("VORN")), std::vector<std::string>{});

  EXPECT_EQ(revput(dir, {"f"}).out, "<IN> f(09.09.01)\n");
}

// Another writer's rfile that appears while a new one is being written is
// never replaced.
TEST(RevputTest, NewRfileNeverReplacesOneThatAppeared) {
  TempDir dir;
  ASSERT_TRUE(dir.write_file("VORN/f", "theirs"));
  EXPECT_EQ(place_new_rfile(dir.file("VORN/f"), "ours", 0644, nullptr), 1);
  EXPECT_EQ(dir.read_file("VORN/f"), "theirs");
  EXPECT_EQ(dir_entries(dir.file("VORN")), std::vector<std::string>{"f"});

  EXPECT_EQ(place_new_rfile(dir.file("VORN/g"), "ours", 0644, nullptr), 0);
  EXPECT_EQ(dir.read_file("VORN/g"), "ours");
  EXPECT_EQ(dir_entries(dir.file("VORN")), (std::vector<std::string>{"f", "g"}));
}

// An appended area that does not parse to the end of the file.  What a
// writer killed in the middle of its append leaves (the start of a record,
// a record whose data stops short, zeros) is cut back by the next writer,
// with a line, and the writer goes on; anything else is damage, and
// neither a check-in nor a marker is written behind it, as it would be
// invisible.
TEST(RevputTest, TornTailIsCutBackDamagedTailRefusesEveryAppend) {
  RecordFields inline_rec{.name = "x", .flags = VR_INLINE, .mtime = kT1, .ctime = kT1,
                        .data = std::string(1000, 'd')};
  const std::string whole = testing::record_bytes(testing::make_record(inline_rec));
  const struct {
    const char* what;
    std::string tail;
    bool torn;
  } cases[] = {
      {"part of a length word", "xyz", true},
      {"record cut short", whole.substr(0, 60), true},
      {"data cut short", whole + std::string(10, 'd'), true},
      {"zeros", std::string(300, '\0'), true},
      {"length word too small", testing::le32(40) + std::string(40, '\0'), false},
      {"length word too large", testing::le32(4000) + std::string(40, 'x'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    put_file(dir, "f", "one\n", kT1);
    ASSERT_EQ(revput(dir, {"-v", "v1", "f"}).status, 0);
    const std::string good = dir.read_file("VORN/f");
    {
      plat::StreamPtr s(plat::kqopen(dir.file("VORN/f").c_str(), "a"));
      ASSERT_EQ(plat::kqwrite(s.get(), c.tail.data(), c.tail.size()),
                static_cast<ptrdiff_t>(c.tail.size()));
    }
    const std::string before = dir.read_file("VORN/f");

    put_file(dir, "f", "two\n", kT2);
    RunResult r = revput(dir, {"-v", "v2", "f"});
    EXPECT_EQ(r.status, c.torn ? 0 : 1);
    if (c.torn) {
      EXPECT_EQ(r.out, "<CUT> VORN/f torn tail of " + std::to_string(c.tail.size()) +
                           " bytes cut back\n<IN> f(v2)\n");
      const std::string after = dir.read_file("VORN/f");
      EXPECT_EQ(after.substr(0, good.size()), good) << "nothing whole is cut";
      EXPECT_EQ(latest_of(dir.file("VORN/f")), "v2");
      r = revmark(dir, {"-v", "v1", "edit", "f"});
      EXPECT_EQ(r.out, "<MARK> f(edit<v1)\n");
    } else {
      EXPECT_EQ(r.out, "<ERR> VORN/f damaged records at its end, not written\n");
      EXPECT_EQ(dir.read_file("VORN/f"), before);
      r = revmark(dir, {"-v", "v1", "edit", "f"});
      EXPECT_EQ(r.out, "Marker edit<v1 not written to VORN/f\n");
      EXPECT_EQ(dir.read_file("VORN/f"), before);
    }
  }
}

// A check-in killed inside its append leaves a record whose data is not
// whole in the file.  That record is no version: not FRESH for revput, not
// selectable for revget, not listed; the next check-in cuts it back and
// goes on.
TEST(RevputTest, ARecordCutOffInItsDataIsNoVersion) {
  TempDir dir;
  put_file(dir, "f", "one\n", kT1);
  ASSERT_EQ(revput(dir, {"-v", "1.1", "f"}).out, "<IN> f(1.1)\n");
  const std::string rf = dir.file("VORN/f");
  const int64_t s1 = static_cast<int64_t>(std::filesystem::file_size(rf));
  std::string big;
  for (int i = 0; i < 4000; ++i) big += "line " + std::to_string(i * 7919 % 10007) + "\n";
  put_file(dir, "f", big, kT2);
  ASSERT_EQ(revput(dir, {"-v", "1.2", "f"}).out, "<IN> f(1.2)\n");
  ASSERT_GT(static_cast<int64_t>(std::filesystem::file_size(rf)), s1 + 2000);
  ASSERT_EQ(truncate(rf.c_str(), s1 + 2000), 0);

  EXPECT_EQ(latest_of(rf), "1.1");
  EXPECT_EQ(testing::run_program(testing::bin_path("revget"), {"-n", "-v", "1.2", "f"}, dir.path()).out,
            "<ERR> f(1.2) not existed\n");
  EXPECT_EQ(testing::run_program(testing::bin_path("revlist"), {"-v", "1.2", "f"}, dir.path()).out.find("1.2"),
            std::string::npos);

  RunResult r = revput(dir, {"-v", "1.2", "f"});
  EXPECT_EQ(r.out, "<CUT> VORN/f torn tail of 2000 bytes cut back\n<IN> f(1.2)\n");
  EXPECT_EQ(latest_of(rf), "1.2");
  r = testing::run_program(testing::bin_path("revget"), {"-p", "-v", "1.2", "f"}, dir.path());
  EXPECT_EQ(r.out, big);
}

// Output without the "<WAIT>" lines of a writer that waited for the lock
// for longer than its quiet seconds, which happens whenever the machine is
// slow (a loaded one, or a sanitizer build), and without the "<REBASE>"
// line of a check-in that re-based the rfile.
std::string without_waits(const std::string& out) {
  std::string kept;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("<WAIT> ", 0) != 0 && line.rfind("<REBASE> ", 0) != 0) kept += line + "\n";
  return kept;
}

// Check-ins of one name racing each other: exactly one of each pair gets
// the name, the other is refused, and no check-in is lost.
TEST(RevputTest, RacingCheckinsOfOneNameLandOnce) {
  TempDir dir;
  put_file(dir, "f", "base\n", kT1);
  ASSERT_EQ(revput(dir, {"-v", "v0", "f"}).status, 0);
  constexpr int kPairs = 20;
  // Texts large enough that reading and encoding them keeps each check-in
  // busy between reading the version list and appending.
  std::string bulk;
  for (int line = 0; line < 20000; ++line) bulk += "line " + std::to_string(line * 7919 % 10007) + "\n";
  for (int i = 1; i <= kPairs; ++i) {
    put_file(dir, "a" + std::to_string(i), "a text " + std::to_string(i) + "\n" + bulk, kT1 + i);
    put_file(dir, "b" + std::to_string(i), bulk + "b text, other " + std::to_string(i) + "\n",
             kT1 + 100 + i);
  }

  testing::StartGate gate;
  std::vector<pid_t> children;
  for (int i = 1; i <= kPairs; ++i) {
    for (const char* side : {"a", "b"}) {
      const std::string n = std::to_string(i);
      const std::string working = side + n;
      children.push_back(testing::start_child([&, n, working] {
        gate.wait();
        RunResult r = revput(dir, {"-v", "v" + n, "-r", "VORN/f", working});
        const std::string out = without_waits(r.out);
        // The exit status says whether this one got the name.
        const bool in = out.find("<IN>") != std::string::npos;
        return dir.write_file("out/" + working, out) && (r.status == 0) == in ? 0 : 1;
      }));
    }
  }
  gate.release();
  for (pid_t pid : children) EXPECT_EQ(testing::wait_child(pid), 0);

  for (int i = 1; i <= kPairs; ++i) {
    const std::string n = std::to_string(i);
    const std::string a = dir.read_file("out/a" + n), b = dir.read_file("out/b" + n);
    const std::string in_a = "<IN> a" + n + "(v" + n + ")\n", in_b = "<IN> b" + n + "(v" + n + ")\n";
    const std::string refused = "Version v" + n + " existed\n";
    EXPECT_TRUE((a == in_a && b == refused) || (a == refused && b == in_b)) << a << b;
  }
  // Every check-in that said <IN> can be checked out with its text.
  for (int i = 1; i <= kPairs; ++i) {
    const std::string n = std::to_string(i);
    const std::string winner = dir.read_file("out/a" + n).rfind("<IN>", 0) == 0 ? "a" : "b";
    RunResult r = testing::run_program(testing::bin_path("revget"),
                                       {"-v", "v" + n, "-r", "VORN/f", "got" + n}, dir.path());
    EXPECT_EQ(r.out, "<OUT> got" + n + "(v" + n + ")\n");
    // Compared as a flag: a diff of texts this long would take gtest ages.
    EXPECT_TRUE(dir.read_file("got" + n) == dir.read_file(winner + n)) << n;
  }
}

TEST(RevputTest, ReplicasGetTheSameBytes) {
  TempDir dir;
  std::filesystem::create_directories(dir.file("VORN/REPLICA/r1"));
  std::filesystem::create_directories(dir.file("VORN/REPLICA/r2"));
  put_file(dir, "f", "one\n", kT1);
  ASSERT_EQ(revput(dir, {"f"}).status, 0);
  EXPECT_EQ(dir.read_file("VORN/REPLICA/r1/f"), dir.read_file("VORN/f"));

  ASSERT_EQ(revmark(dir, {"-v", "LATEST", "rel", "f"}).status, 0);
  put_file(dir, "f", "one\ntwo\n", kT2);
  ASSERT_EQ(revput(dir, {"-v", "rel", "f"}).out, "<IN> f(rel)\n");
  EXPECT_EQ(dir.read_file("VORN/REPLICA/r1/f"), dir.read_file("VORN/f"));
  EXPECT_EQ(dir.read_file("VORN/REPLICA/r2/f"), dir.read_file("VORN/f"));
}

}  // namespace
}  // namespace vorn::revput_e2e

namespace vorn::revput_e2e {
namespace {

// A new rfile's permission bits: the writer may read and write it as the
// umask allows; group and others get no more than the working file gives
// them, so a private file's versions stay private.
TEST(NewRfileModeTest, GrantsNoMoreThanTheWorkingFile) {
  const struct {
    mode_t working, mask, rfile;
  } cases[] = {
      {0600, 022, 0600}, {0644, 022, 0644}, {0664, 002, 0664}, {0666, 022, 0644},
      {0400, 022, 0600}, {0755, 022, 0644}, {0640, 077, 0600}, {0604, 0, 0604},
  };
  for (const auto& c : cases)
    EXPECT_EQ(new_rfile_mode(c.working, c.mask), c.rfile) << std::oct << c.working << " under " << c.mask;

  TempDir dir;
  put_file(dir, "db.conf", "secret\n", kT1);
  ASSERT_EQ(::chmod(dir.file("db.conf").c_str(), 0600), 0);
  const mode_t old = ::umask(022);
  RunResult r = revput(dir, {"db.conf"});
  ::umask(old);
  ASSERT_EQ(r.status, 0) << r.out;
  struct stat st;
  ASSERT_EQ(::stat(dir.file("VORN/db.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The file system as revput sees it, with the calls that a case names
// failing: fsync of a directory, write or open of the rfile, mkdir.  It
// records every directory that is forced to disk.
struct FailingFs {
  static inline int fail_dir_sync = 0, fail_rfile_write = 0, fail_mkdir = 0, fail_rfile_open = 0;
  static inline std::string rfile;
  static inline std::vector<ino_t> synced_dirs;
  static int fsync(int fd) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      if (fail_dir_sync != 0) {
        errno = fail_dir_sync;
        return -1;
      }
      synced_dirs.push_back(st.st_ino);
    }
    return plat::posix_fs().fsync(fd);
  }
  static bool is_rfile(int fd) {
    struct stat a, b;
    return ::fstat(fd, &a) == 0 && ::stat(rfile.c_str(), &b) == 0 && a.st_ino == b.st_ino && a.st_dev == b.st_dev;
  }
  static ssize_t write(int fd, const void* p, size_t n) {
    if (fail_rfile_write != 0 && is_rfile(fd)) {
      errno = fail_rfile_write;
      return -1;
    }
    return plat::posix_fs().write(fd, p, n);
  }
  static int mkdir(const char* path, mode_t mode) {
    if (fail_mkdir != 0) {
      errno = fail_mkdir;
      return -1;
    }
    return plat::posix_fs().mkdir(path, mode);
  }
  static int open(const char* path, int flags, mode_t mode) {
    if (fail_rfile_open != 0 && rfile == path) {
      errno = fail_rfile_open;
      return -1;
    }
    return plat::posix_fs().open(path, flags, mode);
  }

  plat::FsTable table = plat::posix_fs();
  explicit FailingFs(std::string rfile_path) {
    rfile = std::move(rfile_path);
    synced_dirs.clear();
    table.fsync = &FailingFs::fsync;
    table.write = &FailingFs::write;
    table.mkdir = &FailingFs::mkdir;
    table.open = &FailingFs::open;
    plat::set_fs_table(&table);
  }
  ~FailingFs() {
    plat::set_fs_table(nullptr);
    fail_dir_sync = fail_rfile_write = fail_mkdir = fail_rfile_open = 0;
  }
  FailingFs(const FailingFs&) = delete;
  FailingFs& operator=(const FailingFs&) = delete;
};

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

ino_t inode_of(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A first check-in says "<IN>" only once the new rfile's name is on disk:
// the repository directory is forced to disk once for the new rfiles put
// in place together, and the directory that holds it once per run however
// many rfiles the run makes.  A
// directory that cannot be forced to disk is a failure, with its reason.
TEST(FirstCheckinTest, TheNewNameIsOnDiskBeforeIn) {
  TempDir dir;
  put_file(dir, "f", "one\n", kT1);
  put_file(dir, "g", "two\n", kT1);
  {
    FailingFs fs(dir.file("VORN/f"));
    InProcess r = revput_here({"-v", "1.1", dir.file("f"), dir.file("g")});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "<IN> " + dir.file("f") + "(1.1)\n<IN> " + dir.file("g") + "(1.1)\n");
    const ino_t vorn = inode_of(dir.file("VORN")), parent = inode_of(dir.path());
    EXPECT_EQ(std::count(fs.synced_dirs.begin(), fs.synced_dirs.end(), vorn), 1);
    EXPECT_EQ(std::count(fs.synced_dirs.begin(), fs.synced_dirs.end(), parent), 1);
  }

  put_file(dir, "h", "three\n", kT1);
  FailingFs fs(dir.file("VORN/h"));
  FailingFs::fail_dir_sync = EIO;
  InProcess r = revput_here({"-v", "1.1", dir.file("h")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "<ERR> " + dir.file("VORN/h") + "(1.1) checkin\n");
  EXPECT_NE(r.err.find(dir.file("VORN") + ": cannot force the directory to disk: Input/output error\n"),
            std::string::npos)
      << r.err;
}

// Every failure line of a check-in is followed on standard error by its
// reason, which tells the causes apart.
TEST(CheckinReasonTest, EachFailureSaysWhy) {
  const struct {
    const char* what;
    bool existing;  // the rfile exists before (an append) or not (a first check-in)
    int* knob;
    int error;
    std::string out, reason;  // "@" stands for the directory
  } cases[] = {
      {"append, no space", true, &FailingFs::fail_rfile_write, ENOSPC, "<ERR> @/VORN/f(1.2) checkin\n",
       "@/VORN/f: No space left on device\n"},
      {"append, read-only", true, &FailingFs::fail_rfile_write, EROFS, "<ERR> @/VORN/f(1.2) checkin\n",
       "@/VORN/f: Read-only file system\n"},
      {"lock, permission", true, &FailingFs::fail_rfile_open, EACCES, "<ERR> @/VORN/f open\n",
       "@/VORN/f: Permission denied\n"},
      {"open, permission", false, &FailingFs::fail_rfile_open, EACCES, "<ERR> @/VORN/f open\n",
       "@/VORN/f: Permission denied\n"},
      {"no VORN", false, &FailingFs::fail_mkdir, EACCES, "<ERR> @/VORN/f(1.2) checkin\n",
       "@/VORN: cannot make the directory: Permission denied\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto at = [&](std::string text) {
      for (size_t p; (p = text.find('@')) != std::string::npos;) text.replace(p, 1, dir.path());
      return text;
    };
    if (c.existing) {
      put_file(dir, "f", "one\n", kT1);
      ASSERT_EQ(revput(dir, {"-v", "1.1", "f"}).status, 0);
    }
    put_file(dir, "f", "two\n", kT2);
    const std::string before = dir.read_file("VORN/f");
    FailingFs fs(dir.file("VORN/f"));
    *c.knob = c.error;
    InProcess r = revput_here({"-v", "1.2", dir.file("f")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, at(c.out));
    EXPECT_NE(r.err.find(at(c.reason)), std::string::npos) << r.err;
    EXPECT_EQ(dir.read_file("VORN/f"), before);
  }
}

// Many first check-ins in one run: the rfiles of a directory are synced
// and linked in together, the directory synced once a batch (256 files),
// and each "<IN>" printed in order once its batch is on disk.  A file whose
// rfile cannot be synced fails alone: its line says so, no rfile or
// temporary file is left for it, and the others go in.
struct SyncCounter {
  static inline int file_syncs = 0, fail_at = -1, dir_syncs = 0;
  static int fsync(int fd) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      ++dir_syncs;
    } else if (file_syncs++ == fail_at) {
      errno = EIO;
      return -1;
    }
    return plat::posix_fs().fsync(fd);
  }
};

struct ManyCase {
  int files;
  int failing;    // index of the file whose rfile cannot be synced, or -1
  int dir_syncs;  // VORN once a batch, and its parent once
};

class ManyFirstCheckins : public ::testing::TestWithParam<ManyCase> {};

TEST_P(ManyFirstCheckins, BatchedOnDiskBeforeInEachFailingAlone) {
  const ManyCase c = GetParam();
  TempDir dir;
  std::vector<std::string> args = {"-v", "1.1"};
  std::string want;
  for (int i = 0; i < c.files; ++i) {
    const std::string name = "f" + std::to_string(i);
    put_file(dir, name, "text " + std::to_string(i) + "\n", kT1);
    args.push_back(dir.file(name));
    if (i == c.failing)
      want += "<ERR> " + dir.file("VORN/" + name) + "(1.1) checkin\n";
    else
      want += "<IN> " + dir.file(name) + "(1.1)\n";
  }
  plat::FsTable table = plat::posix_fs();
  table.fsync = &SyncCounter::fsync;
  SyncCounter::file_syncs = SyncCounter::dir_syncs = 0;
  SyncCounter::fail_at = c.failing;
  plat::set_fs_table(&table);
  InProcess r = revput_here(args);
  plat::set_fs_table(nullptr);
  EXPECT_EQ(r.status, c.failing >= 0 ? 1 : 0);
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(SyncCounter::dir_syncs, c.dir_syncs);
  for (int i = 0; i < c.files; ++i) {
    const std::string rfile = "VORN/f" + std::to_string(i);
    if (i == c.failing)
      EXPECT_FALSE(testing::exists(dir.file(rfile)));
    else
      EXPECT_EQ(latest_of(dir.file(rfile)), "1.1") << rfile;
  }
  for (const auto& e : std::filesystem::directory_iterator(dir.file("VORN")))
    EXPECT_EQ(e.path().filename().string().rfind(".revput.", 0), std::string::npos) << e.path();
}

INSTANTIATE_TEST_SUITE_P(Counts, ManyFirstCheckins,
                         ::testing::Values(ManyCase{3, -1, 2}, ManyCase{3, 1, 2}, ManyCase{300, 260, 3}));

}  // namespace
}  // namespace vorn::revput_e2e
