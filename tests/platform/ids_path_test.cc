/*
 * Table tests for the helpers that turn file modes, device numbers, block counts and user or group
 * ids into listing text, and for those that tidy and split paths. Most checks are plain input and
 * output pairs; the id cache is compared with the uncached lookups, and pathcanon is also checked
 * for working inside the caller's buffer.
 */
#include <pwd.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/ids.h"
#include "platform/path.h"

namespace {

// A set-id or sticky bit takes over the execute column: lower case if execute is also set, upper
// case if not, so 0104755 gives rws and 0104644 gives rwS.
TEST(Fmtmode, Table) {
  struct {
    uint32_t mode;
    const char* text;
  } cases[] = {
      {0100644, "-rw-r--r--"},
      {0100755, "-rwxr-xr-x"},
      {040755, "drwxr-xr-x"},
      {0120777, "lrwxrwxrwx"},
      {020620, "crw--w----"},
      {060660, "brw-rw----"},
      {010600, "prw-------"},
      {0140755, "srwxr-xr-x"},
      {0100000, "----------"},
      {0644, "-rw-r--r--"},  // no type bits
      {0104755, "-rwsr-xr-x"},
      {0104644, "-rwSr--r--"},
      {0102755, "-rwxr-sr-x"},
      {0102745, "-rwxr-Sr-x"},
      {041777, "drwxrwxrwt"},
      {041776, "drwxrwxrwT"},
      {0107777, "-rwsrwsrwt"},
      {0170644, "?rw-r--r--"},  // a type no file has
  };
  for (const auto& c : cases) EXPECT_EQ(plat::fmtmode(c.mode, 0), c.text) << std::oct << c.mode;
}

// The major number is bits 8 to 19; the minor is the low 8 bits plus bits 20 and up, moved down by
// 12. For 0x1234567 the major is 0x345 = 837 and the minor 0x1200 + 0x67 = 4711.
TEST(Fmtdev, LinuxSplit) {
  struct {
    uint32_t dev;
    const char* text;
  } cases[] = {
      {0x0801, "8,1"},        // sda1
      {0x0103, "1,3"},        // /dev/null
      {0, "0,0"},
      {0xfff00, "4095,0"},    // all twelve major bits
      {0x1234567, "837,4711"},  // minor bits above the major
      {0xfff000ff, "0,1048575"},
  };
  for (const auto& c : cases) EXPECT_EQ(plat::fmtdev(c.dev), c.text) << std::hex << c.dev;
}

// A nonzero count of 512-byte blocks is halved; otherwise the size is rounded up to whole units of
// 1024, and a negative size gives 0.
TEST(Iblocks, FromBlocksOrSize) {
  EXPECT_EQ(plat::_iblocks(8, 4096), 4);
  EXPECT_EQ(plat::_iblocks(3, 0), 2);  // halves round up
  EXPECT_EQ(plat::_iblocks(0, 1), 1);
  EXPECT_EQ(plat::_iblocks(0, 1024), 1);
  EXPECT_EQ(plat::_iblocks(0, 1025), 2);
  EXPECT_EQ(plat::_iblocks(0, 0), 0);
  EXPECT_EQ(plat::_iblocks(0, -5), 0);
}

TEST(Fmtuid, NameOrNumber) {
  EXPECT_EQ(plat::fmtuid(0), "root");
  EXPECT_EQ(plat::fmtgid(0), "root");
  const struct passwd* me = getpwuid(getuid());
  // The running user may have no passwd entry, as in some containers.
  if (me != nullptr) {
    EXPECT_EQ(plat::fmtuid(static_cast<int>(getuid())), me->pw_name);
  }
  // Ids nobody has come back as numbers.
  EXPECT_EQ(plat::fmtuid(1999999999), "1999999999");
  EXPECT_EQ(plat::fmtgid(1999999999), "1999999999");
  // Negative ids keep their sign instead of printing as large unsigned numbers.
  EXPECT_EQ(plat::fmtuid(-2), "-2");
}

TEST(Fmtuid, CachedNamesAreTheNamesLookedUpOnce) {
  plat::IdNames names;
  for (int id : {0, 1999999999, -2, 0, 1999999999}) {
    EXPECT_EQ(plat::cached_uid(&names, id), plat::fmtuid(id));
    EXPECT_EQ(plat::cached_gid(&names, id), plat::fmtgid(id));
  }
  // Five lookups used three different ids. Ids without a name are cached as well.
  EXPECT_EQ(names.users.size(), 3u);
  EXPECT_EQ(names.groups.size(), 3u);
  // The same text, not a new one, for an id seen before.
  EXPECT_EQ(&plat::cached_uid(&names, 0), &plat::cached_uid(&names, 0));
}

// Flag 1 drops empty and dot components, and flag 2 folds dot-dot. In a/../../b the first dot-dot
// cancels a and the second has nothing left to cancel, so it stays; directly under the root it is
// dropped.
TEST(Pathcanon, Table) {
  struct {
    const char* in;
    int flags;
    const char* out;
  } cases[] = {
      {"a//b///c", 1, "a/b/c"},
      {"./a/./b/.", 1, "a/b"},
      {"a/b/", 1, "a/b"},
      {"/", 1, "/"},
      {"//", 1, "/"},
      {".", 1, "."},
      {"./", 1, "."},
      {"a/../b", 1, "a/../b"},  // folding is flag 2's
      {"a/../b", 3, "b"},
      {"a/b/../../c", 3, "c"},
      {"a/..", 3, "."},
      {"/..", 3, "/"},
      {"/../a", 3, "/a"},
      {"/a/../..", 3, "/"},
      {"../a", 3, "../a"},
      {"../../a/..", 3, "../.."},
      {"a/../../b", 3, "../b"},
      {"/x/VORN/../VORN//f", 3, "/x/VORN/f"},
      {"a/b", 0, "a/b"},
      {"a//b", 0, "a//b"},  // no flags, no change
  };
  for (const auto& c : cases) {
    // pathcanon edits in place, so it gets a writable copy of the literal.
    std::string buf = c.in;
    char* r = plat::pathcanon(buf.data(), c.flags);
    ASSERT_EQ(r, buf.data()) << c.in;
    EXPECT_STREQ(r, c.out) << c.in << " flags " << c.flags;
  }
}

TEST(PathParts, BaseAndDirectory) {
  const struct {
    const char* path;
    const char* base;
    const char* dir;
  } cases[] = {
      {"f", "f", "."},         {"d/f", "f", "d"},   {"/f", "f", "/"},
      {"/a/b/f", "f", "/a/b"}, {"d/", "", "d"},     {"", "", "."},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(plat::path_base(c.path), c.base) << c.path;
    EXPECT_EQ(plat::path_dir(c.path), c.dir) << c.path;
  }
}

TEST(Pathcanon, NullAndEmpty) {
  EXPECT_EQ(plat::pathcanon(nullptr, 3), nullptr);
  char empty[] = "";
  // An empty path gives null, not a dot, so callers must test the result.
  EXPECT_EQ(plat::pathcanon(empty, 3), nullptr);
}

}  // namespace
