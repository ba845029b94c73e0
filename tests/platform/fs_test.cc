// The file-system call table's test switch.
#include "platform/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tests/support/run.h"

namespace {

using vorn::testing::TempDir;

// Turns the switch off whatever the test did.
struct SwitchOff {
  // A destructor also runs when an ASSERT leaves the test early, so an armed failure cannot reach
  // the next test.
  ~SwitchOff() { plat::fs::fail_call(0, 0); }
};

TEST(FsSwitchTest, FailsTheChosenCallOnceOrFromThenOn) {
  TempDir dir;
  ASSERT_TRUE(dir.write_file("f", "x"));
  const std::string f = dir.file("f");
  struct stat st;
  struct Case {
    bool sticky;
    bool third_ok;
  } cases[] = {{false, true}, {true, false}};
  for (const Case& c : cases) {
    SwitchOff off;
    // Calls are numbered from this reset, so the first stat succeeds and the second fails; the
    // third fails only when sticky. Failed calls are counted too, hence 3 below.
    plat::fs::reset_calls();
    plat::fs::fail_call(2, ENOSPC, c.sticky);
    EXPECT_EQ(plat::fs::stat(f.c_str(), &st), 0);
    errno = 0;
    EXPECT_EQ(plat::fs::stat(f.c_str(), &st), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(plat::fs::stat(f.c_str(), &st) == 0, c.third_ok) << "sticky " << c.sticky;
    EXPECT_EQ(plat::fs::calls(), 3u);
    EXPECT_TRUE(plat::fs::injected());
  }
}

TEST(FsSwitchTest, AFailedCallDoesNothingButCloseStillReleases) {
  TempDir dir;
  SwitchOff off;
  const std::string f = dir.file("f");
  plat::fs::reset_calls();
  plat::fs::fail_call(1, EACCES);
  EXPECT_EQ(plat::fs::open(f.c_str(), O_WRONLY | O_CREAT, 0644), -1);
  EXPECT_NE(::access(f.c_str(), F_OK), 0) << "a failed open must not create the file";

  // Only call 1 was armed, so this second open goes through.
  const int fd = plat::fs::open(f.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  plat::fs::reset_calls();
  plat::fs::fail_call(1, EIO);
  EXPECT_EQ(plat::fs::close(fd), -1);
  EXPECT_EQ(errno, EIO);
  // The close reported EIO yet gave the descriptor up, so a caller must not close it again: the
  // number may already belong to another file.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the descriptor must be gone";
}

}  // namespace
