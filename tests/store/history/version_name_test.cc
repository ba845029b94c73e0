// Version names made from dates.
#include "store/history/version_name.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "tests/support/rfile_writer.h"

namespace vorn {
namespace {

// ---------------------------------------------------------------------------
// new_version_name

struct NameFromDateCase {
  // Also becomes the last part of the test's name, so it must be unique in the suite and hold only
  // letters, digits or underscores.
  const char* label;
  std::vector<std::string> names;  // the list; empty: none given
  // False passes a null list, and names then has no effect.
  bool with_list;
  std::string expected;
};

// Printed into the test's listed name: the label, not the pointers' bytes,
// which change from run to run.
void PrintTo(const NameFromDateCase& c, std::ostream* os) { *os << c.label; }

class NewVersionNameTest : public ::testing::TestWithParam<NameFromDateCase> {
 protected:
  void SetUp() override {
    // Fixes the zone so that the expected dates do not depend on the machine; the setting outlasts
    // the test.
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_P(NewVersionNameTest, NamesTheDate) {
  const NameFromDateCase& c = GetParam();
  std::vector<testing::RecordFields> wanted;
  for (const std::string& name : c.names) wanted.push_back(testing::RecordFields{.name = name});
  VersionList list = testing::list_of(wanted);
  const time_t june_30_1997 = 867672000;  // 1997-06-30 12:00:00 UTC
  EXPECT_EQ(new_version_name(c.with_list ? list.get() : nullptr, june_30_1997), c.expected);
}

// A name counts when its first eight characters are the date. Its number is read after the ninth,
// so "06.30.97#5" counts as 5 and gives ":6". The bare date counts as in use and gives ":1", while
// a tail that yields no positive number leaves the bare date free. Numbers compare by value: 12
// beats 9, though "9" sorts later as text.
INSTANTIATE_TEST_SUITE_P(
    Names, NewVersionNameTest,
    ::testing::Values(
        NameFromDateCase{"NoList", {}, false, "06.30.97"},
        NameFromDateCase{"NoNameOfThatDate", {"1.1", "06.29.97", "06.29.97:4"}, true, "06.30.97"},
        NameFromDateCase{"BareNameTaken", {"06.30.97"}, true, "06.30.97:1"},
        NameFromDateCase{"HighestPlusOne", {"06.30.97", "06.30.97:3"}, true, "06.30.97:4"},
        NameFromDateCase{"OnlyASequenceNumber", {"06.30.97:2"}, true, "06.30.97:3"},
        NameFromDateCase{"HighestWhateverTheOrder", {"06.30.97:12", "06.30.97:9"}, true,
                         "06.30.97:13"},
        NameFromDateCase{"NinthCharacterNotLookedAt", {"06.30.97#5"}, true, "06.30.97:6"},
        NameFromDateCase{"LeadingBlanksSkipped", {"06.30.97: 5"}, true, "06.30.97:6"},
        NameFromDateCase{"NumberZeroNotInUse", {"06.30.97x"}, true, "06.30.97"},
        NameFromDateCase{"NegativeNotInUse", {"06.30.97:-4"}, true, "06.30.97"},
        NameFromDateCase{"NoDigitsNotInUse", {"06.30.97:a7"}, true, "06.30.97"},
        NameFromDateCase{"SevenDigitsNotCut", {"06.30.97:999999"}, true, "06.30.97:1000000"}),
    [](const ::testing::TestParamInfo<NameFromDateCase>& info) { return info.param.label; });

// The two times are the first and last seconds of their days, so a zone west of UTC would turn the
// first into 01.01.01 and one to the east the second into 07.01.97.
TEST(NewVersionName, UsesTheDateOfTheTimeGiven) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(new_version_name(nullptr, 978393600), "01.02.01");  // 2001-01-02 00:00 UTC
  EXPECT_EQ(new_version_name(nullptr, 867715199), "06.30.97");  // last second of that day
}

}  // namespace
}  // namespace vorn
