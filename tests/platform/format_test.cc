/*
 * Checks the printf-style helpers and the error reporter by the text they produce and the counts
 * they return. Bounded formatting is tested at the edges of its buffer, and stream output by
 * pointing descriptor 1 at a temporary file. The reporter tests share the global _error_info_,
 * which their fixture sets before each test and puts back afterwards.
 */
#include "platform/format.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/error.h"

namespace {

// The count is the smaller of the text length and n - 1: 8 characters into n = 8 give 7. snprintf
// would return 8 in each of these rows.
TEST(Kqsprintf, BoundedByTheBuffer) {
  struct Case {
    size_t n;
    const char* text;
    int count;
  } cases[] = {
      {16, "hello 42", 8},   // fits
      {9, "hello 42", 8},    // exactly fits with its NUL
      {8, "hello 4", 7},     // cut: count is what was written
      {2, "h", 1},
      {1, "", 0},
  };
  for (const Case& c : cases) {
    char buf[32];
    // The fill lets the last check see a write at buf[n], the first byte out of bounds.
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(plat::kqsprintf(buf, c.n, "%s %d", "hello", 42), c.count) << "n=" << c.n;
    EXPECT_STREQ(buf, c.text) << "n=" << c.n;
    EXPECT_EQ(buf[c.n], '#') << "wrote past n=" << c.n;
  }
}

TEST(Kqsprintf, ZeroSizeWritesNothing) {
  char buf[2] = {'#', '#'};
  // With no room even for the NUL, the buffer stays untouched.
  EXPECT_EQ(plat::kqsprintf(buf, 0, "%s", "abc"), 0);
  EXPECT_EQ(buf[0], '#');
}

// Callers advance a cursor by the count; it must add up to the text.
TEST(Kqsprintf, CursorArithmeticStaysInside) {
  char buf[10];
  char* cur = buf;
  char* end = buf + sizeof buf;
  // Three rounds write 9 characters and leave one byte, for the NUL; the last two rounds return 0.
  // A count of the untruncated length would carry cur past end, and end - cur would turn into a
  // huge size.
  for (int i = 0; i < 5; ++i) cur += plat::kqsprintf(cur, static_cast<size_t>(end - cur), "%s", "abc");
  EXPECT_EQ(cur, buf + 9);
  EXPECT_STREQ(buf, "abcabcabc");
}

TEST(Stdsprintf, UnboundedText) {
  EXPECT_EQ(plat::_stdsprintf("%s-%05d", "x", 42), "x-00042");
  std::string long_text(5000, 'z');
  EXPECT_EQ(plat::_stdsprintf("<%s>", long_text.c_str()), "<" + long_text + ">");
  EXPECT_EQ(plat::_stdsprintf("%s", ""), "");
}

TEST(Kqsscanf, CountsConversions) {
  char month[12];
  int day = 0, hour = 0, minute = 0, second = 0;
  EXPECT_EQ(plat::kqsscanf("Jun 30 10:20:05", "%11s %d %d:%d:%d", month, &day, &hour, &minute, &second), 5);
  EXPECT_STREQ(month, "Jun");
  EXPECT_EQ(second, 5);
  // Input ends before the seconds, so only four conversions count; empty input gives EOF rather
  // than 0.
  EXPECT_EQ(plat::kqsscanf("Jun 30 10:20", "%11s %d %d:%d:%d", month, &day, &hour, &minute, &second), 4);
  EXPECT_EQ(plat::kqsscanf("", "%d", &day), EOF);
}

TEST(Stdprintf, SharesStdoutWithPrintf) {
  char templ[] = "/tmp/vorn-stdout-XXXXXX";
  int fd = mkstemp(templ);
  ASSERT_GE(fd, 0);
  // Flushing before the switch keeps earlier output out of the file, and flushing again before
  // descriptor 1 is restored gets the buffered text into it.
  std::fflush(stdout);
  int saved = dup(1);
  dup2(fd, 1);
  std::printf("a");
  EXPECT_EQ(plat::_stdprintf("%s%d", "b", 1), 2);
  std::printf("c\n");
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  char buf[16] = {};
  // pread starts at offset 0 because the writes have moved the file's own offset to the end.
  ASSERT_EQ(pread(fd, buf, sizeof buf - 1, 0), 5);
  close(fd);
  unlink(templ);
  EXPECT_STREQ(buf, "ab1c\n");
}

// ---- error reporter ------------------------------------------------------

class ErrorTest : public ::testing::Test {
 protected:
  std::string report(int level, const char* text) {
    testing::internal::CaptureStderr();
    plat::error(level, "%s", text);
    return testing::internal::GetCapturedStderr();
  }
  void SetUp() override {
    saved_ = plat::_error_info_;
    plat::_error_info_.id = "revlist";
    plat::_error_info_.errors = 0;
  }
  void TearDown() override { plat::_error_info_ = saved_; }
  plat::ErrorInfo saved_;
};

TEST_F(ErrorTest, LayoutAndCount) {
  struct Case {
    int level;
    const char* line;
    int errors_after;
  } cases[] = {
      {0, "revlist: note\n", 0},
      {plat::ERROR_WARNING, "revlist: warning: note\n", 0},
      {plat::ERROR_ERROR, "revlist: note\n", 1},
      {3, "revlist: note\n", 2},
      {plat::ERROR_USAGE, "Usage: revlist note\n", 3},
  };
  // The error count is not reset between rows, so their order matters: levels from ERROR_ERROR up
  // add one each, notes and warnings none.
  for (const Case& c : cases) {
    EXPECT_EQ(report(c.level, "note"), c.line) << "level " << c.level;
    EXPECT_EQ(plat::_error_info_.errors, c.errors_after) << "level " << c.level;
  }
}

TEST_F(ErrorTest, OneNewlineAndNoName) {
  EXPECT_EQ(report(2, "ends in newline\n"), "revlist: ends in newline\n");
  plat::_error_info_.id = nullptr;
  EXPECT_EQ(report(2, "anonymous"), "anonymous\n");
  EXPECT_EQ(report(plat::ERROR_USAGE, "[-a]"), "Usage: [-a]\n");
}

}  // namespace
