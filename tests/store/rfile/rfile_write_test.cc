// Building the bytes of records: versions, aliases and marker releases.
#include "store/rfile/rfile_write.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

#include "store/rfile/domain.h"
#include "store/rfile/rfile.h"
#include "tests/support/rfile_writer.h"

namespace vorn {
namespace {

// <sys/stat.h> makes st_mtime and st_ctime macros; read those members of a
// record through their offsets.
constexpr int kMtime = 48;
constexpr int kCtime = 56;

using testing::RecordFields;

// ---------------------------------------------------------------------------
// build_record

TEST(BuildRecord, FillsEveryFieldAndStampsTheCheckInTime) {
  StatBlock st;
  // Neighbouring bytes get different values, so a field stored at the wrong place or in the wrong
  // order shows in the byte-by-byte comparison below.
  for (int i = 0; i < kStatSize; ++i) st.raw[i] = static_cast<uint8_t>(i + 1);
  VersionRecord rec;
  std::memset(rec.raw, 0xff, sizeof rec.raw);  // must be zero-filled first

  // The clock may tick during the call, so the stamp is checked against a time taken on each side
  // of it instead of one exact value.
  int32_t t0 = static_cast<int32_t>(std::time(nullptr));
  int length = build_record(&rec, st, "1.7", 42, 2, VR_BASE);
  int32_t t1 = static_cast<int32_t>(std::time(nullptr));

  EXPECT_EQ(length, 108);
  EXPECT_EQ(rec.length(), 108);
  EXPECT_EQ(rec.flags(), VR_BASE);
  EXPECT_EQ(rec.data_offset(), 0);
  EXPECT_EQ(rec.data_size(), 42);
  EXPECT_EQ(rec.domain(), 2);
  EXPECT_STREQ(rec.name(), "1.7");
  int32_t ctime = rec.stat_get(kCtime);
  EXPECT_GE(ctime, t0);
  EXPECT_LE(ctime, t1);
  StatBlock stored = rec.stat();
  for (int i = 0; i < kStatSize; ++i) {
    // The 4 bytes at 56 to 59 hold the new check-in time instead of the caller's; the rest of the
    // block must arrive unchanged.
    if (i >= kCtime && i < kCtime + 4) continue;
    EXPECT_EQ(stored.raw[i], st.raw[i]) << "stat byte " << i;
  }
  for (int i = length; i < kRecordMax; ++i) ASSERT_EQ(rec.raw[i], 0) << "byte " << i;
}

TEST(BuildRecord, DomainZeroStoresTheCurrentDomainIndex) {
  VersionRecord rec;
  build_record(&rec, StatBlock(), "v", 0, 0, 0);
  EXPECT_EQ(rec.domain(), current_domain_index());
}

struct NameCase {
  size_t name_length;
  int expected;
};
// Printed into the test's listed name: the values, not the struct's bytes
// (whose padding differs from run to run).
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name_length << " -> " << c.expected; }

class BuildRecordNameTest : public ::testing::TestWithParam<NameCase> {};

// The length is 105 plus that of the name: 255 characters give 360, the size of the buffer, while
// 256 would need 361 and are refused with -1.
TEST_P(BuildRecordNameTest, LengthFollowsTheName) {
  std::string name(GetParam().name_length, 'n');
  VersionRecord rec;
  std::memset(rec.raw, 0xff, sizeof rec.raw);
  EXPECT_EQ(build_record(&rec, StatBlock(), name.c_str(), 0, 1, 0), GetParam().expected);
  // The buffer held 0xff before the call, so zeros here prove that it is cleared even when the
  // name is refused.
  if (GetParam().expected < 0) {
    for (uint8_t b : rec.raw) ASSERT_EQ(b, 0) << "a refused record leaves the buffer zero-filled";
  } else {
    EXPECT_EQ(rec.name(), name);
  }
}

INSTANTIATE_TEST_SUITE_P(Names, BuildRecordNameTest,
                         ::testing::Values(NameCase{0, 105}, NameCase{3, 108},
                                           NameCase{255, 360}, NameCase{256, -1}),
                         [](const ::testing::TestParamInfo<NameCase>& info) {
                           // gtest takes letters, digits and underscores in these names, so the -1
                           // is spelled out as a word: "Name256TooLong".
                           return "Name" + std::to_string(info.param.name_length) +
                                  (info.param.expected < 0 ? "TooLong" : "Fits");
                         });


// ---------------------------------------------------------------------------
// build_release

TEST(BuildRelease, KeepsNameDomainAndClaimAndExpiresJustBeforeNow) {
  // The marker's mtime lies far beyond the time passed below, and its ctime of 5 long before it,
  // so either one copied over from the marker would be noticed.
  const VersionRecord marker = testing::make_record(
      RecordFields{.name = "edit<1-2", .flags = kMarkerFlags, .mtime = 2000000000, .ctime = 5,
                 .uid = 7, .gid = 8, .ino = 77, .domain = 9});
  VersionRecord release;
  ASSERT_EQ(build_release(&release, marker, 1000000), kRecordMin + 8);
  EXPECT_STREQ(release.name(), "edit<1-2");
  EXPECT_EQ(release.flags(), kMarkerFlags);
  EXPECT_EQ(release.domain(), 9);
  EXPECT_EQ(release.st_ino(), 77);
  EXPECT_EQ(release.st_uid(), 7);
  // One second before the 1000000 passed as the present time. The ctime checked next comes from
  // the real clock and not from that argument, hence the margin of 5 seconds.
  EXPECT_EQ(release.stat().get(kMtime), 999999);
  EXPECT_GE(release.stat().get(kCtime), static_cast<int32_t>(std::time(nullptr)) - 5);
}

}  // namespace
}  // namespace vorn
