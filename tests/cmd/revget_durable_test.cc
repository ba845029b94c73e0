// A check-out is durable by the time it says "<OUT>": the new file's bytes
// and attributes are forced to the disk before it takes the working path,
// and the directory after the rename.  Watched through the file-system table
// in process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cmd/revget/revget.h"
#include "platform/fs.h"
#include "store/rfile/rfile.h"
#include "tests/support/rfile_writer.h"
#include "tests/support/run.h"

namespace vorn {
namespace {

// What the table saw, in order: "open PATH", "fsync PATH", "utime PATH",
// "chmod PATH", "rename FROM TO".
std::vector<std::string> events;
std::map<int, std::string> open_paths;

// A path without a trailing '/'.
std::string trimmed(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}
// The path of name in the directory open on dirfd.
std::string at(int dirfd, const char* name) { return open_paths[dirfd] + "/" + name; }

int rec_open(const char* path, int flags, mode_t mode) {
  const int fd = plat::posix_fs().open(path, flags, mode);
  if (fd >= 0) open_paths[fd] = trimmed(path);
  return fd;
}
int rec_openat(int dirfd, const char* path, int flags, mode_t mode) {
  const int fd = plat::posix_fs().openat(dirfd, path, flags, mode);
  if (fd >= 0) open_paths[fd] = std::string(path) == "." ? open_paths[dirfd] : at(dirfd, path);
  return fd;
}
int rec_futimens(int fd, const struct timespec times[2]) {
  events.push_back("utime " + open_paths[fd]);
  return plat::posix_fs().futimens(fd, times);
}
int rec_fchmod(int fd, mode_t mode) {
  events.push_back("chmod " + open_paths[fd]);
  return plat::posix_fs().fchmod(fd, mode);
}
int rec_renameat(int fromfd, const char* from, int tofd, const char* to) {
  events.push_back("rename " + at(fromfd, from) + " " + at(tofd, to));
  return plat::posix_fs().renameat(fromfd, from, tofd, to);
}
int rec_renameat_noreplace(int fromfd, const char* from, int tofd, const char* to) {
  events.push_back("rename " + at(fromfd, from) + " " + at(tofd, to));
  return plat::posix_fs().renameat_noreplace(fromfd, from, tofd, to);
}
int rec_close(int fd) {
  open_paths.erase(fd);
  return plat::posix_fs().close(fd);
}
// An fsync of a path ending so fails with EIO.
std::string fail_fsync_of;
int rec_fsync(int fd) {
  events.push_back("fsync " + open_paths[fd]);
  const std::string& p = open_paths[fd];
  if (!fail_fsync_of.empty() && p.size() >= fail_fsync_of.size() &&
      p.compare(p.size() - fail_fsync_of.size(), fail_fsync_of.size(), fail_fsync_of) == 0) {
    errno = EIO;
    return -1;
  }
  return plat::posix_fs().fsync(fd);
}
int rec_utime(const char* path, const struct utimbuf* times) {
  events.push_back(std::string("utime ") + path);
  return plat::posix_fs().utime(path, times);
}
int rec_chmod(const char* path, mode_t mode) {
  events.push_back(std::string("chmod ") + path);
  return plat::posix_fs().chmod(path, mode);
}
int rec_rename(const char* from, const char* to) {
  events.push_back(std::string("rename ") + from + " " + to);
  return plat::posix_fs().rename(from, to);
}

// The index of the first event that starts with prefix and ends with
// suffix, or -1.
int find_event(const std::string& prefix, const std::string& suffix, size_t from = 0) {
  for (size_t i = from; i < events.size(); ++i) {
    const std::string& e = events[i];
    if (e.compare(0, prefix.size(), prefix) == 0 && e.size() >= suffix.size() &&
        e.compare(e.size() - suffix.size(), suffix.size(), suffix) == 0)
      return static_cast<int>(i);
  }
  return -1;
}

// Watches one revget over count working files, each taken from its own
// rfile in one directory.
struct Watched {
  int status = -1;
  std::string seen;  // the events, one a line
};
Watched watch_checkout(testing::TempDir& dir, int count, bool capture = false, std::string* out = nullptr) {
  const std::string text = "the text that must survive a crash\n";
  testing::RfileBuilder b;
  b.set_base(text);
  testing::RecordFields v;
  v.name = "1.1";
  v.flags = VR_BASE;
  v.mtime = v.atime = 1000000000;
  v.mode = 0100644;
  v.size = static_cast<int32_t>(text.size());
  v.uid = static_cast<int32_t>(::getuid());
  v.gid = static_cast<int32_t>(::getgid());
  b.add_table(v);
  std::vector<std::string> args = {"revget", "-v", "1.1"};
  for (int i = 0; i < count; ++i) {
    const std::string name = "f" + std::to_string(i);
    EXPECT_TRUE(b.write(dir.file("VORN/" + name)));
    args.push_back(dir.file(name));
  }

  plat::FsTable table = plat::posix_fs();
  table.open = rec_open;
  table.close = rec_close;
  table.fsync = rec_fsync;
  table.utime = rec_utime;
  table.chmod = rec_chmod;
  table.rename = rec_rename;
  table.openat = rec_openat;
  table.futimens = rec_futimens;
  table.fchmod = rec_fchmod;
  table.renameat = rec_renameat;
  table.renameat_noreplace = rec_renameat_noreplace;
  events.clear();
  open_paths.clear();
  testing::ArgWords words(args);
  plat::set_fs_table(&table);
  Watched w;
  if (capture) ::testing::internal::CaptureStdout();
  w.status = revget_main(words.argc(), words.argv());
  std::fflush(stdout);
  if (capture) *out = ::testing::internal::GetCapturedStdout();
  plat::set_fs_table(nullptr);
  for (const std::string& e : events) w.seen += e + "\n";
  if (!capture) {
    for (int i = 0; i < count; ++i) EXPECT_EQ(dir.read_file("f" + std::to_string(i)), text);
  }
  return w;
}

int count_events(const std::string& prefix, const std::string& suffix) {
  int n = 0;
  for (size_t i = 0; (i = static_cast<size_t>(find_event(prefix, suffix, i) + 1)) != 0;) ++n;
  return n;
}

// Each new file gets its attributes, then is synced, then renamed; the
// directory that now holds the working files is synced after the renames
// of its batch, once a batch and not once a file.
struct DurableCase {
  int files;
  int directory_syncs;  // 256 files make a batch
};
class RevgetDurableBatch : public ::testing::TestWithParam<DurableCase> {};

TEST_P(RevgetDurableBatch, FilesSyncedBeforeTheirRenamesDirectoryOnceABatch) {
  testing::TempDir dir;
  const DurableCase c = GetParam();
  const Watched w = watch_checkout(dir, c.files);
  EXPECT_EQ(w.status, 0);
  int last_rename = -1;
  for (int i = 0; i < c.files; ++i) {
    const std::string name = "f" + std::to_string(i);
    const int renamed = find_event("rename ", " " + dir.file(name));
    ASSERT_GE(renamed, 0) << w.seen;
    const int times = find_event("utime ", "/" + name + ".new");
    const int mode = find_event("chmod ", "/" + name + ".new");
    const int sync = find_event("fsync ", "/" + name + ".new");
    ASSERT_GE(sync, 0) << w.seen;
    EXPECT_LT(times, sync) << w.seen;
    EXPECT_LT(mode, sync) << w.seen;
    EXPECT_LT(sync, renamed) << w.seen;
    // Then the directory, before the next batch begins.
    const int dir_sync = find_event("fsync ", dir.path(), static_cast<size_t>(renamed));
    EXPECT_GE(dir_sync, 0) << w.seen;
    const int next_rename = find_event("rename ", "", static_cast<size_t>(renamed) + 1);
    if (next_rename >= 0 && i % 256 == 255) {
      EXPECT_LT(dir_sync, next_rename) << w.seen;
    }
    last_rename = renamed;
  }
  EXPECT_GE(find_event("fsync ", dir.path(), static_cast<size_t>(last_rename)), 0) << w.seen;
  EXPECT_EQ(count_events("fsync ", dir.path()), c.directory_syncs) << w.seen;
}

INSTANTIATE_TEST_SUITE_P(Counts, RevgetDurableBatch,
                         ::testing::Values(DurableCase{1, 1}, DurableCase{3, 1}, DurableCase{257, 2}));

// One file of a batch that cannot be made durable fails alone, and its
// line keeps its place among the others'.
TEST(RevgetDurable, AFileThatCannotBeSyncedFailsAloneInItsPlace) {
  testing::TempDir dir;
  fail_fsync_of = "/f1.new";
  std::string out;
  const Watched w = watch_checkout(dir, 3, true, &out);
  fail_fsync_of.clear();
  EXPECT_EQ(w.status, 1);
  EXPECT_EQ(out, "<OUT> " + dir.file("f0") + "(1.1)\n<ERR> " + dir.file("VORN/f1") + "(1.1) checkout \n<OUT> " +
                     dir.file("f2") + "(1.1)\n")
      << w.seen;
  EXPECT_FALSE(testing::exists(dir.file("f1")));
  EXPECT_EQ(dir.read_file("f2"), "the text that must survive a crash\n");
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string().rfind(".revget-", 0), std::string::npos) << e.path();
}

}  // namespace
}  // namespace vorn
