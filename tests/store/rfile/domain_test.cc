// The domain table built from a list and a host name.
#include "store/rfile/domain.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/diag.h"
#include "tests/support/capture.h"

namespace vorn {
namespace {

using testing::printed;

// The table and debug_level outlast a test, so TearDown puts both back; otherwise a list or level
// set here would leak into later tests.
class DomainTable : public ::testing::Test {
 protected:
  void TearDown() override {
    reset_domain_table(nullptr, nullptr);
    debug_level = 0;
  }
  // domain_count: the first index whose name is null, counting slot 0.
  static int count() {
    // Starts at 1 because slot 0 has no name and would end the loop at once: "north south east"
    // gives 4, an empty list 1.
    int n = 1;
    while (domain_name(n) != nullptr) ++n;
    return n;
  }
};

TEST_F(DomainTable, BuildsFromTheListAndFindsTheHost) {
  struct Case {
    const char* list;
    const char* host;
    int count;
    int current;
  } cases[] = {
      {"north south east", "south", 4, 2},
      {"north south east", "west", 4, 0},
      {"north", "north", 2, 1},
      {"", "north", 1, 0},
      {"a b c d e f g h i j k l", "j", 11, 10},
      {"a b c d e f g h i j k l", "k", 11, 0},  // past the tenth name
      {"dup dup", "dup", 3, 1},                  // the lowest slot
      {"a b ", "b", 3, 2},                       // a trailing blank adds no name
  };
  // Every case resets the table first, so no case sees the names of the one before.
  for (const Case& c : cases) {
    reset_domain_table(c.list, c.host);
    EXPECT_EQ(current_domain_index(), c.current) << c.list << " / " << c.host;
    EXPECT_EQ(count(), c.count) << c.list;
    EXPECT_EQ(domain_name(0), nullptr);
    // With three names the count is 4: slots 1 to 3 are named, and 4, 5 and -1 must all answer
    // null.
    EXPECT_EQ(domain_name(c.count), nullptr);
    EXPECT_EQ(domain_name(c.count + 1), nullptr);
    EXPECT_EQ(domain_name(-1), nullptr);
  }
}

TEST_F(DomainTable, LooksUpNamesExactly) {
  reset_domain_table("alpha beta gamma", "beta");
  EXPECT_EQ(domain_index("alpha"), 1);
  EXPECT_EQ(domain_index("gamma"), 3);
  // Neither another case nor a mere prefix may match.
  EXPECT_EQ(domain_index("Alpha"), -1);
  EXPECT_EQ(domain_index("alph"), -1);
  // The empty name must give -1, not the nameless slot 0.
  EXPECT_EQ(domain_index(""), -1);
  EXPECT_STREQ(domain_name(2), "beta");

  reset_domain_table("", "x");
  EXPECT_EQ(domain_index("x"), -1);
  EXPECT_EQ(domain_index(""), -1);

  reset_domain_table("a b c d e f g h i j k l", "a");
  EXPECT_EQ(domain_index("j"), 10);
  EXPECT_EQ(domain_index("k"), -1);
  EXPECT_EQ(domain_index("l"), -1);
}

TEST_F(DomainTable, UnknownHostIsReportedAtLevelThreeOnce) {
  debug_level = 3;
  reset_domain_table("north south", "west");
  // The reset ran outside the capture, so this shows that the first lookup after it builds the
  // table and prints the message.
  EXPECT_EQ(printed([] { EXPECT_EQ(current_domain_index(), 0); }), "[3] current doamin west is not ed\n");
  EXPECT_EQ(printed([] { domain_index("north"); }), "");  // built once

  debug_level = 0;
  reset_domain_table("north south", "west");
  EXPECT_EQ(printed([] { current_domain_index(); }), "");

  debug_level = 3;
  // A host that is in the list prints nothing, even at level 3.
  reset_domain_table("north south", "north");
  EXPECT_EQ(printed([] { current_domain_index(); }), "");
}

TEST_F(DomainTable, HostNameIsCutTo19Characters) {
  // The 26-letter host is cut to "a" to "s", which is the list's first name, so the lookup finds
  // slot 1 by the cut name.
  reset_domain_table("abcdefghijklmnopqrs other", "abcdefghijklmnopqrstuvwxyz");
  char host[20];
  host_domain(host, sizeof host);
  EXPECT_STREQ(host, "abcdefghijklmnopqrs");
  EXPECT_EQ(current_domain_index(), 1);

  // Four bytes leave room for three characters and the terminator.
  char small[4];
  host_domain(small, sizeof small);
  EXPECT_STREQ(small, "abc");
}

TEST_F(DomainTable, BuiltInTableKnowsItsHost) {
  reset_domain_table(nullptr, nullptr);
  char host[20];
  host_domain(host, sizeof host);
  const int current = current_domain_index();
  // Whether the built-in list holds the host is not fixed here, so the test asks only that the
  // lookups agree either way.
  if (current != 0) {
    EXPECT_STREQ(domain_name(current), host);
    EXPECT_EQ(domain_index(host), current);
  } else {
    EXPECT_EQ(domain_index(host), -1);
  }
}

}  // namespace
}  // namespace vorn
