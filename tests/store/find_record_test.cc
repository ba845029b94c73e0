// Finding a record by its exact name.

#include "store/select.h"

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

// Still fits int32_t, whose largest value is 2147483647.
constexpr int32_t kFarFuture = 2000000000;

// Gives a record with equal mtime and ctime; a test then changes just the fields it is about.
RecordSpec version(const std::string& name, int32_t mtime = 1000, uint32_t flags = 0) {
  RecordSpec rec_spec;
  rec_spec.name = name;
  rec_spec.flags = flags;
  rec_spec.mtime = mtime;
  rec_spec.ctime = mtime;
  return rec_spec;
}

// ---------------------------------------------------------------------------
// find_record

TEST(FindRecord, AnswersTheFirstRecordOfThatExactName) {
  // Two records share the name "a" and differ in domain. The one with domain 2 stands first in the
  // list, so a search that preferred the lower domain or went on to the last match would answer 1
  // and fail.
  RecordSpec a2 = version("a");
  a2.domain = 2;
  RecordSpec a1 = version("a");
  a1.domain = 1;
  a1.mtime = 1111;
  RecordSpec alias = version("b>a", 1000, VR_ALIAS);
  RecordSpec marker = version("m<a", kFarFuture, VR_INLINE | VR_MARKER);
  VersionList list = testing::list_of({a2, a1, alias, marker});

  struct Case {
    const char* name;
    bool found;
    int32_t domain;
  };
  // The alias is written as "b>a" but found as "b", while the marker is found under its whole name
  // "m<a". "a " shows that a trailing blank is not ignored.
  for (const Case& c : {Case{"a", true, 2}, Case{"b", true, 1}, Case{"m<a", true, 1},
                        Case{"b>a", false, 0}, Case{"", false, 0}, Case{"a ", false, 0}}) {
    SCOPED_TRACE(c.name);
    const VersionRecord* rec = find_record(list.get(), c.name);
    // Stops the test on a mismatch; a record that is rightly missing skips the checks below.
    ASSERT_EQ(rec != nullptr, c.found);
    if (rec != nullptr) {
      EXPECT_STREQ(rec->name(), c.name);
      EXPECT_EQ(rec->domain(), c.domain) << "first in list order";
    }
  }
  EXPECT_EQ(find_record(nullptr, "a"), nullptr);
}

}  // namespace
}  // namespace vorn
