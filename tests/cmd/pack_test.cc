// revput packing the rfile it appends to: the file it replaces, the files
// it leaves alone, and histories checked in across packings.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "cmd/revput/pack.h"
#include "store/rfile/record_write.h"
#include "store/rfile/rfile_pack.h"
#include "tests/cmd/revput_fixture.h"

namespace vorn::revput_e2e {
namespace {

// Lines of text that share nothing with another seed's, so that each
// version's delta is about as large as the text.
std::string lines(unsigned seed, int n) {
  std::mt19937 rng(seed);
  std::string out;
  for (int i = 0; i < n; ++i) out += "line " + std::to_string(i) + ": " + std::to_string(rng()) + "\n";
  return out;
}

// An rfile whose appended area holds enough inline delta bytes to be
// packed: a small base text and one version with a large delta.
std::string packable_rfile() {
  RfileBuilder b;
  b.set_base("base\n");
  b.add_table({.name = "v0", .flags = VR_BASE, .size = 5});
  b.add_appended({.name = "v1", .flags = VR_INLINE, .data = std::string(kPackFromBytes, 'd')});
  b.add_appended({.name = "LATEST>v1", .flags = VR_ALIAS});
  return b.bytes();
}

ino_t inode_of(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(PackRfileTest, ReplacesAPlainRfileKeepingItsModeAndLeavesNoTemporaryFile) {
  TempDir dir;
  const std::string bytes = packable_rfile();
  ASSERT_TRUE(dir.write_file("VORN/f", bytes));
  const std::string path = dir.file("VORN/f");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  const ino_t before = inode_of(path);
  ASSERT_TRUE(dir.write_file("copy", bytes));
  {
    RfileLock lock(path.c_str());
    EXPECT_EQ(pack_rfile(path, lock), PackOutcome::kPacked);
  }
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_NE(st.st_ino, before);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_size, static_cast<off_t>(bytes.size()));
  EXPECT_EQ(header_of(path).append_offset(), static_cast<int32_t>(bytes.size()) - (kRecordMin + 2) - (kRecordMin + 9));
  EXPECT_EQ(dir_entries(dir.file("VORN")), std::vector<std::string>{"f"});
  EXPECT_EQ(list_names(path), list_names(dir.file("copy")));
}

// Each file that is not plain stays as it was: the same bytes, the same
// inode, nothing beside it.
TEST(PackRfileTest, LeavesAnythingButAPlainRfileUntouched) {
  const std::string bytes = packable_rfile();
  struct Case {
    const char* what;
    std::function<void(const TempDir&)> make;  // makes VORN/f from VORN/rfile
    PackOutcome outcome;
  };
  const std::vector<Case> cases = {
      {"a torn tail",
       [](const TempDir& d) {
         ASSERT_EQ(append_to_rfile(d.file("VORN/rfile").c_str(), "\x70\x00\x00\x00xx", 6), 0);
         ASSERT_EQ(::rename(d.file("VORN/rfile").c_str(), d.file("VORN/f").c_str()), 0);
       },
       PackOutcome::kRefused},
      {"a symbolic link",
       [](const TempDir& d) { ASSERT_EQ(::symlink("rfile", d.file("VORN/f").c_str()), 0); },
       PackOutcome::kRefused},
      {"a second name", [](const TempDir& d) { ASSERT_EQ(::link(d.file("VORN/rfile").c_str(), d.file("VORN/f").c_str()), 0); },
       PackOutcome::kRefused},
      {"too few inline bytes yet",
       [](const TempDir& d) {
         RfileBuilder b;
         b.set_base(std::string(kPackFromBytes * kPackShare, 'b'));
         b.add_table({.name = "v0", .flags = VR_BASE});
         b.add_appended({.name = "v1", .flags = VR_INLINE, .data = std::string(kPackFromBytes, 'd')});
         ASSERT_TRUE(b.write(d.file("VORN/rfile")));
         ASSERT_EQ(::rename(d.file("VORN/rfile").c_str(), d.file("VORN/f").c_str()), 0);
       },
       PackOutcome::kNotWanted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_TRUE(dir.write_file("VORN/rfile", bytes));
    c.make(dir);
    const std::vector<std::string> entries = dir_entries(dir.file("VORN"));
    std::vector<std::pair<std::string, ino_t>> before;
    for (const std::string& e : entries) before.emplace_back(dir.read_file("VORN/" + e), inode_of(dir.file("VORN/" + e)));
    {
      RfileLock lock(dir.file("VORN/f").c_str());
      ASSERT_TRUE(lock.held());
      EXPECT_EQ(pack_rfile(dir.file("VORN/f"), lock), c.outcome);
    }
    ASSERT_EQ(dir_entries(dir.file("VORN")), entries);
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(dir.read_file("VORN/" + entries[i]), before[i].first) << entries[i];
      EXPECT_EQ(inode_of(dir.file("VORN/" + entries[i])), before[i].second) << entries[i];
    }
  }
}

// A file with extended attributes of its own (a user attribute here; an
// access control list is kept the same way) is not packed: a new file would
// come without them.
TEST(PackRfileTest, LeavesAnRfileWithExtendedAttributesUntouched) {
  TempDir dir;
  ASSERT_TRUE(dir.write_file("VORN/f", packable_rfile()));
  const std::string path = dir.file("VORN/f");
  if (::setxattr(path.c_str(), "user.note", "kept", 4, 0) != 0)
    GTEST_SKIP() << "no user attributes on this file system";
  const ino_t before = inode_of(path);
  {
    RfileLock lock(path.c_str());
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(pack_rfile(path, lock), PackOutcome::kRefused);
  }
  EXPECT_EQ(inode_of(path), before);
  EXPECT_EQ(dir.read_file("VORN/f"), packable_rfile());
  char value[8] = {};
  EXPECT_EQ(::getxattr(path.c_str(), "user.note", value, sizeof value), 4);
  EXPECT_EQ(dir_entries(dir.file("VORN")), std::vector<std::string>{"f"});
}

// An inode flag set on the rfile alone (chattr +A) would not be on the new
// file: such an rfile is not packed, and keeps its flag.
TEST(PackRfileTest, LeavesAnRfileWithInodeFlagsOfItsOwnUntouched) {
  TempDir dir;
  ASSERT_TRUE(dir.write_file("VORN/f", packable_rfile()));
  const std::string path = dir.file("VORN/f");
  {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int flags = 0;
    const bool set = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                     (flags |= FS_NOATIME_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    ::close(fd);
    if (!set) GTEST_SKIP() << "no inode flags on this file system";
  }
  const ino_t before = inode_of(path);
  {
    RfileLock lock(path.c_str());
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(pack_rfile(path, lock), PackOutcome::kRefused);
  }
  EXPECT_EQ(inode_of(path), before);
  EXPECT_EQ(dir_entries(dir.file("VORN")), std::vector<std::string>{"f"});
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int flags = 0;
  EXPECT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
  EXPECT_NE(flags & FS_NOATIME_FL, 0);
  ::close(fd);
}

// A default access control list that the repository directory got after
// the rfile was made does not reach the packed file: it has the old file's
// permission bits and no list of its own, so a user the default list names
// gains nothing.
TEST(PackRfileTest, APackedFileTakesNoAccessListFromTheDirectory) {
  TempDir dir;
  ASSERT_TRUE(dir.write_file("VORN/f", packable_rfile()));
  const std::string path = dir.file("VORN/f");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  // The list as the system keeps it: version 2, then entries of tag,
  // permission and id (user::rwx user:2002:rwx group::r-x mask::rwx
  // other::r-x).
  std::string acl = testing::le32(2);
  auto entry = [&](uint16_t tag, uint16_t perm, uint32_t id) {
    acl += std::string{static_cast<char>(tag & 0xff), static_cast<char>(tag >> 8), static_cast<char>(perm & 0xff),
                       static_cast<char>(perm >> 8)};
    acl += testing::le32(static_cast<int32_t>(id));
  };
  entry(0x01, 7, 0xffffffff);
  entry(0x02, 7, 2002);
  entry(0x04, 5, 0xffffffff);
  entry(0x10, 7, 0xffffffff);
  entry(0x20, 5, 0xffffffff);
  if (::setxattr(dir.file("VORN").c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) != 0)
    GTEST_SKIP() << "no access control lists on this file system";
  {
    RfileLock lock(path.c_str());
    ASSERT_TRUE(lock.held());
    EXPECT_EQ(pack_rfile(path, lock), PackOutcome::kPacked);
  }
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(::getxattr(path.c_str(), "system.posix_acl_access", nullptr, 0), -1);
  EXPECT_EQ(errno, ENODATA);
  EXPECT_EQ(dir_entries(dir.file("VORN")), std::vector<std::string>{"f"});
}

// A history checked in with revput across several packings lists and
// checks out exactly as the same history in an rfile that is never packed
// (it has a second name), and so do markers set and released on it.
TEST(PackRfileTest, AHistoryCheckedInAcrossPackingsChecksOutAsIfNeverPacked) {
  TempDir packed, plain;
  std::vector<std::string> texts;
  ino_t first = 0;
  int replaced = 0;
  for (int v = 1; v <= 14; ++v) {
    texts.push_back(lines(static_cast<unsigned>(v), 2000));
    const std::string name = "v" + std::to_string(v);
    for (const TempDir* d : {&packed, &plain}) {
      put_file(*d, "f", texts.back(), kT1 + 3600 * v);
      EXPECT_EQ(revput(*d, {"-v", name, "f"}).out, "<IN> f(" + name + ")\n");
    }
    if (v == 1) {
      ASSERT_EQ(::link(plain.file("VORN/f").c_str(), plain.file("VORN/other-name").c_str()), 0);
      first = inode_of(packed.file("VORN/f"));
    }
    const ino_t now = inode_of(packed.file("VORN/f"));
    if (now != first) ++replaced;
    first = now;
  }
  // Each version adds some 20 KiB of delta: packed every few check-ins.
  EXPECT_GE(replaced, 2);
  EXPECT_LE(replaced, 7);
  EXPECT_EQ(dir_entries(packed.file("VORN")), std::vector<std::string>{"f"});

  auto same = [&](const char* when) {
    SCOPED_TRACE(when);
    const RunResult a = testing::run_built("revlist", packed, {"-l", "VORN/f"});
    const RunResult b = testing::run_built("revlist", plain, {"-l", "VORN/f"});
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.out, b.out);
    for (size_t i = 0; i < texts.size(); ++i) {
      const std::string name = "v" + std::to_string(i + 1);
      EXPECT_EQ(testing::run_built("revget", packed, {"-p", "-v", name, "f"}).out, texts[i]) << name;
    }
  };
  same("after the check-ins");
  for (const TempDir* d : {&packed, &plain})
    EXPECT_EQ(revmark(*d, {"-v", "v3", "edit", "f"}).out, "<MARK> f(edit<v3)\n");
  for (const TempDir* d : {&packed, &plain})
    EXPECT_EQ(revmark(*d, {"-u", "edit", "f"}).out, "<UNMARK> f(edit<v3)\n");
  same("after a marker was set and released");
}

}  // namespace
}  // namespace vorn::revput_e2e
