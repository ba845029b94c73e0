// Histories as revput leaves them, one name style after another: each
// version followed by LATEST, with names that sort before LATEST (digits,
// revput's date names with their ":N" suffixes and new years) or after it
// (v0001...).  The list built must be the reference construction's, node
// for node, whichever way the builder finds its nodes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "store/history/version_list.h"
#include "tests/support/rfile_writer.h"
#include "tests/support/version_list_oracle.h"

namespace vorn {
namespace {

using testing::RecordFields;
using testing::RfileBuilder;

constexpr int64_t kNow = 1700000000;

void expect_as_reference(std::string bytes, const std::string& what) {
  plat::StreamPtr s(plat::kqnew(bytes.data(), bytes.size(), plat::KQ_MEM_READ));
  RfileHeader h;
  ASSERT_EQ(read_header(s.get(), &h), 0) << what;
  VersionList want = testing::reference_version_list(s.get(), h, kNow);
  VersionList got = read_version_list(s.get(), h, kNow);
  size_t i = 0;
  const VersionNode* g = got.get();
  const VersionNode* w = want.get();
  for (; g != nullptr && w != nullptr; g = g->next, w = w->next, ++i) {
    const VersionRecord a = copy_record(g->record), b = copy_record(w->record);
    ASSERT_EQ(std::memcmp(a.raw, b.raw, sizeof a.raw), 0)
        << what << ": node " << i << " is " << g->record.name() << ", want " << w->record.name();
    ASSERT_EQ(g->alias, w->alias) << what << ": node " << i;
  }
  EXPECT_EQ(g, nullptr) << what << ": more nodes than the reference";
  EXPECT_EQ(w, nullptr) << what << ": fewer nodes than the reference";
}

// revput's default name of the i-th check-in, made one every two days
// from Sep 2003 with several on some days: mm.dd.yy, then mm.dd.yy:1, ...
// days_a_year small makes a history of many years, whose names come in
// many runs.
std::string date_name(int i, int days_a_year) {
  const int day = i / 3, nth = i % 3 == 2 ? i % 13 : 0;
  const int year = 3 + day / days_a_year, in_year = day % days_a_year;
  char name[32];
  std::snprintf(name, sizeof name, "%02d.%02d.%02d", 1 + in_year / 15, 1 + in_year % 15 * 2, year % 100);
  std::string s = name;
  if (nth != 0) s += ":" + std::to_string(nth);
  return s;
}

TEST(VersionListNames, CheckInsOfEveryNameStyleGiveTheReferenceList) {
  struct Style {
    const char* what;
    std::string (*name)(int);
  } styles[] = {
      {"v0001", [](int i) {
         char n[16];
         std::snprintf(n, sizeof n, "v%04d", i + 1);
         return std::string(n);
       }},
      {"0001", [](int i) {
         char n[16];
         std::snprintf(n, sizeof n, "%04d", i + 1);
         return std::string(n);
       }},
      {"1.1 ... 1.500", [](int i) { return "1." + std::to_string(i + 1); }},
      {"dates", [](int i) { return date_name(i, 180); }},
      // A new year every 36 check-ins: 28 runs of names, merged; and
      // every 6, too many runs to merge.
      {"dates of short years", [](int i) { return date_name(i, 12); }},
      {"dates of shorter years", [](int i) { return date_name(i, 2); }},
  };
  for (const Style& style : styles) {
    // All appended; all but the newest tenth packed into the table; and
    // with a second domain's check-ins among them.
    for (int layout = 0; layout < 3; ++layout) {
      RfileBuilder b;
      b.set_base("base\n");
      constexpr int kVersions = 1000;
      for (int i = 0; i < kVersions; ++i) {
        const std::string name = style.name(i);
        const int32_t domain = layout == 2 && i % 7 == 3 ? 2 : 1;
        const RecordFields version{.name = name, .flags = VR_INLINE, .mtime = 1000 + i, .ctime = 1000 + i, .size = i,
                                   .domain = domain, .data = "d"};
        const RecordFields latest{.name = "LATEST>" + name, .flags = VR_ALIAS, .mtime = 1000 + i, .ctime = 1000 + i,
                                  .domain = domain};
        if (layout == 1 && i < kVersions * 9 / 10) {
          b.add_table(version);
        } else {
          b.add_appended(version);
          b.add_appended(latest);
        }
      }
      if (layout == 1) b.add_table({.name = "LATEST>" + style.name(kVersions * 9 / 10 - 1), .flags = VR_ALIAS});
      expect_as_reference(b.bytes(), std::string(style.what) + " layout " + std::to_string(layout));
    }
  }
}

}  // namespace
}  // namespace vorn
