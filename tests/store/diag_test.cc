/*
 * Checks the small helpers that message printing, field splitting, block copying and path clean-up
 * rest on. Output is tested by running a call inside printed() and comparing everything it wrote,
 * newline included. The message tests steer diag_log through the global debug_level, which their
 * fixture sets back afterwards. The helpers that work in place get a fresh writable buffer for
 * each case, so that no case sees what an earlier one left.
 */
#include "store/diag.h"
#include "store/rfile/rfile.h"  // before gtest, whose <sys/stat.h> would rewrite its st_* names

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/capture.h"

namespace vorn {
namespace {

using testing::printed;

// Tests on this fixture assign the global debug_level; putting it back to 0 keeps one test's level
// from changing what a later test prints.
class DebugLevel : public ::testing::Test {
 protected:
  void TearDown() override { debug_level = 0; }
};

TEST_F(DebugLevel, FiltersByLevelAndPrefixesTheLevel) {
  // A message comes out when its level is at most the debug level, and a level above 0 is shown in
  // brackets: debug 3 prints level 3 as "[3] ..." but drops level 5.
  struct Case {
    int debug, level;
    const char* out;
  } cases[] = {
      {0, 0, "hello 42\n"}, {0, 1, ""},           {0, 3, ""},           {3, 0, "hello 42\n"},
      {3, 1, "[1] hello 42\n"}, {3, 3, "[3] hello 42\n"}, {3, 5, ""}, {5, 5, "[5] hello 42\n"},
      {-1, 1, ""},          // a negative level lets no traced message through
  };
  for (const Case& c : cases) {
    debug_level = c.debug;
    EXPECT_EQ(printed([&] { diag_log(c.level, "hello %d", 42); }), c.out)
        << "debug " << c.debug << " level " << c.level;
  }
}

TEST_F(DebugLevel, LongMessageIsCutTo1023Characters) {
  const std::string text(2000, 'x');
  // The cut counts the formatted text alone. At level 2 the prefix "[2] " and the newline come on
  // top, so 4 + 1023 + 1 characters are printed.
  EXPECT_EQ(printed([&] { diag_log(0, "%s", text.c_str()); }), std::string(1023, 'x') + "\n");
  debug_level = 2;
  EXPECT_EQ(printed([&] { diag_log(2, "%s", text.c_str()); }), "[2] " + std::string(1023, 'x') + "\n");
  // Exactly 1023 characters come through whole.
  EXPECT_EQ(printed([&] { diag_log(0, "%s", text.substr(0, 1023).c_str()); }), text.substr(0, 1023) + "\n");
}

TEST_F(DebugLevel, PercentInAnArgumentIsNotFormattedAgain) {
  // Formatting the finished text a second time would make %s and %d read arguments that were not
  // passed.
  EXPECT_EQ(printed([] { diag_log(0, "%s", "100%s %d"); }), "100%s %d\n");
}

TEST(PrintUsage, PrintsOneUsageLine) {
  EXPECT_EQ(printed([] { print_usage("revget [-v expr] file ..."); }), "Usage: revget [-v expr] file ...\n");
}

TEST(SplitFields, SplitsInPlace) {
  struct Case {
    const char* text;
    int max;
    char separator;
    // An empty field between or before separators counts, but a separator at the end opens no
    // further field: "a//b" gives three fields, "a/b/" two and "/" a single empty one.
    std::vector<std::string> fields;
  } cases[] = {
      {"a//b", 50, '/', {"a", "", "b"}},
      {"a/b/", 50, '/', {"a", "b"}},
      {"", 50, '/', {}},
      {"a/b/c", 2, '/', {"a", "b"}},
      {"/a", 50, '/', {"", "a"}},
      {"/", 50, '/', {""}},
      {"abc", 50, '/', {"abc"}},
      {"a b", 50, ' ', {"a", "b"}},
      {"a/b", 0, '/', {}},
  };
  for (const Case& c : cases) {
    // The split writes into the text, so it gets a copy and not the literal.
    std::string text = c.text;
    // One slot more than max, preset to null, shows whether the split writes beyond its limit.
    std::vector<char*> fields(static_cast<size_t>(c.max) + 1, nullptr);
    const int n = split_fields(text.data(), fields.data(), c.max, c.separator);
    // This must stop the test on a mismatch, since the loop below indexes the expected fields up
    // to n.
    ASSERT_EQ(n, static_cast<int>(c.fields.size())) << c.text;
    for (int i = 0; i < n; ++i) EXPECT_EQ(fields[i], c.fields[i]) << c.text << " field " << i;
    // The slots behind the fields point at the empty rest, or at the text
    // left unsplit once max fields were taken.
    for (int i = n; i < c.max; ++i) ASSERT_NE(fields[i], nullptr) << c.text << " slot " << i;
    EXPECT_EQ(fields[c.max], nullptr) << "wrote past max: " << c.text;
  }
}

TEST(SplitFields, UnusedSlotsPointAtAnEmptyStringOrTheRest) {
  std::string text = "a//b";
  char* fields[50];
  ASSERT_EQ(split_fields(text.data(), fields, 50, '/'), 3);
  for (int i = 3; i < 50; ++i) EXPECT_STREQ(fields[i], "") << i;

  std::string capped = "a/b/c/d";
  char* two[2];
  ASSERT_EQ(split_fields(capped.data(), two, 2, '/'), 2);
  EXPECT_STREQ(two[1], "b");  // the rest after the second separator is ignored
}

TEST(CompactFields, MovesNonEmptyFieldsToTheFront) {
  char a[] = "a", b[] = "b", c[] = "c", e1[] = "", e2[] = "";
  // Empty fields are dropped and the others keep their order.
  char* fields[] = {e1, a, e2, b, c};
  EXPECT_EQ(compact_fields(fields, 5), 3);
  EXPECT_STREQ(fields[0], "a");
  EXPECT_STREQ(fields[1], "b");
  EXPECT_STREQ(fields[2], "c");

  char* only_empty[] = {e1, e2};
  EXPECT_EQ(compact_fields(only_empty, 2), 0);
  char* beyond[] = {e1, a};
  EXPECT_EQ(compact_fields(beyond, 1), 0);  // only the first count slots
  EXPECT_EQ(beyond[1], a);
}

TEST(Memdup, CopiesIntoANewBlock) {
  // The zero byte in the middle shows that the copy goes by size and does not end where a string
  // would.
  const char data[] = {'x', '\0', 'y', 'z'};
  char* copy = static_cast<char*>(memdup(data, sizeof data));
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, data);
  EXPECT_EQ(std::memcmp(copy, data, sizeof data), 0);
  std::free(copy);

  // A size of zero still answers a pointer that is not null and can be freed.
  void* empty = memdup(data, 0);
  EXPECT_NE(empty, nullptr);
  std::free(empty);
}

TEST(CanonicalCopy, CanonicalisesACopy) {
  struct Case {
    const char* path;
    const char* canonical;
  } cases[] = {
      {"a//b/./c/", "a/b/c"},
      {"/x/y/../z", "/x/z"},
      {"./VORN/f", "VORN/f"},
  };
  for (const Case& c : cases) {
    std::string path = c.path;
    char buffer[kPathMax];
    EXPECT_EQ(canonical_copy(path.c_str(), buffer), buffer) << c.path;
    EXPECT_STREQ(buffer, c.canonical) << c.path;
    // The caller's path stays as it was; the work is done in the buffer.
    EXPECT_EQ(path, c.path);
  }
}

TEST(CanonicalCopy, RefusesWhatCannotBeCanonicalised) {
  char buffer[kPathMax];
  EXPECT_EQ(canonical_copy("", buffer), nullptr);
  // kPathMax characters and their terminator need one byte more than the buffer has.
  const std::string too_long(kPathMax, 'p');
  EXPECT_EQ(canonical_copy(too_long.c_str(), buffer), nullptr);
}

}  // namespace
}  // namespace vorn
