// Version names made from dates.

#include "store/version_name.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/stream.h"
#include "store/rfile.h"
#include "store/version_list.h"
#include "tests/store/child_process.h"
#include "tests/support/rfile_writer.h"
#include "tests/support/run.h"

// <sys/stat.h> makes st_mtime and st_ctime macros; read those members of a
// record through their offsets.
namespace {
constexpr int kMtime = 48;
constexpr int kCtime = 56;
}  // namespace


namespace vorn {
namespace {

namespace fs = std::filesystem;
using testing::RecordSpec;
using testing::RfileBuilder;
using testing::TempDir;

constexpr int32_t kFarFuture = 2000000000;

RecordSpec version(const std::string& name, int32_t mtime = 1000, uint32_t flags = 0) {
  RecordSpec rec_spec;
  rec_spec.name = name;
  rec_spec.flags = flags;
  rec_spec.mtime = mtime;
  rec_spec.ctime = mtime;
  return rec_spec;
}

// ---------------------------------------------------------------------------
// new_version_name

struct NameFromDateCase {
  const char* label;
  std::vector<std::string> names;  // the list; empty: none given
  // False passes a null list, which is a different input from a list without records; names then
  // plays no part.
  bool with_list;
  std::string expected;
};

// Printed into the test's listed name: the label, not the pointers' bytes,
// which change from run to run.
void PrintTo(const NameFromDateCase& c, std::ostream* os) { *os << c.label; }

class NewVersionNameTest : public ::testing::TestWithParam<NameFromDateCase> {
 protected:
  // The zone is fixed so that the expected dates do not depend on the machine's setting, and tzset
  // makes the C library take up the changed TZ. The change holds for the whole process and is not
  // undone afterwards.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_P(NewVersionNameTest, NamesTheDate) {
  const NameFromDateCase& c = GetParam();
  std::vector<RecordSpec> specs;
  for (const std::string& name : c.names) specs.push_back(version(name));
  VersionList list = testing::list_of(specs);
  const time_t june_30_1997 = 867672000;  // 1997-06-30 12:00:00 UTC
  EXPECT_EQ(new_version_name(c.with_list ? list.get() : nullptr, june_30_1997), c.expected);
}

// A name counts when its first eight characters are the date; the ninth is passed over and a
// number is read behind it, leading blanks allowed. The highest number decides, so 12 listed
// before 9 gives 13. The bare date counts as taken and leads to ":1", but "06.30.97x" yields the
// number 0 and does not count. Where no name counts, the bare date is the result, and ":2" alone
// gives ":3" although the bare date is free.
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

TEST(NewVersionName, UsesTheDateOfTheTimeGiven) {
  // This test does not use the fixture above, so it has to set the zone itself.
  setenv("TZ", "UTC", 1);
  tzset();
  // Month, day and year take two digits each, so 2001 becomes "01". This time is the first second
  // of its day and the next one the last, one short of 867715200, which pins both ends of a day.
  EXPECT_EQ(new_version_name(nullptr, 978393600), "01.02.01");  // 2001-01-02 00:00 UTC
  EXPECT_EQ(new_version_name(nullptr, 867715199), "06.30.97");  // last second of that day
}

}  // namespace
}  // namespace vorn
