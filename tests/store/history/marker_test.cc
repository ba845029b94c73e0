#include "store/history/marker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/history/version_list.h"
#include "tests/support/rfile_writer.h"

namespace vorn {
namespace {

using testing::RecordFields;

RecordFields marker(const std::string& name, int32_t ctime, int32_t domain = 1) {
  RecordFields s;
  s.name = name;
  s.flags = VR_INLINE | VR_MARKER;
  s.ctime = ctime;
  s.mtime = 2000000000;  // expiry
  s.domain = domain;
  return s;
}

RecordFields version(const std::string& name, int32_t ctime) {
  RecordFields s;
  s.name = name;
  s.ctime = ctime;
  return s;
}

std::string name_of(const VersionRecord* r) { return r != nullptr ? r->name() : "(none)"; }

TEST(FindMarker, ChoosesTheLatestMarkerLyingOnTheVersion) {
  // Versions 1.2 and 1.3 (checked in early, so they clear nothing), markers
  // on each, one on every version, and records that merely look like
  // markers.
  VersionList list = testing::list_of({
      version("1.2", 1),
      version("1.3", 1),
      marker("alpha<1.2", 10),
      marker("beta<1.2", 20),
      marker("old<1.3", 5),
      marker("every<", 15),
      marker("a<b<1.4", 30),  // marks 1.4: the part after the last '<'
      version("fake<1.5", 40),  // no VR_MARKER
      marker("nolt", 50),       // a marker name without '<' marks nothing
  });
  struct Case {
    const char* version;
    const char* expected;
  } cases[] = {
      {"1.2", "beta<1.2"},   // 20 beats every< (15) and alpha (10)
      {"1.3", "every<"},     // every< (15) beats old<1.3 (5)
      {"1.4", "a<b<1.4"},    // 30 beats every<
      {"b<1.4", "every<"},   // not the part after the first '<'
      {"1.5", "every<"},
      {"nolt", "every<"},
      {"1.", "every<"},      // exact match only
  };
  for (const Case& c : cases) EXPECT_EQ(name_of(find_marker(list.get(), c.version)), c.expected) << c.version;
}

TEST(FindMarker, EqualCheckInTimesGoToTheFirstInListOrder) {
  VersionList list = testing::list_of({marker("zed<1.2", 10), marker("abc<1.2", 10), marker("mid<", 10)});
  EXPECT_EQ(name_of(find_marker(list.get(), "1.2")), "abc<1.2");
}

TEST(FindMarker, NoneOnAnEmptyListOrWithoutMarkers) {
  EXPECT_EQ(find_marker(nullptr, "1.2"), nullptr);
  VersionList list = testing::list_of({version("1.2", 1), version("x<1.2", 2)});
  EXPECT_EQ(find_marker(list.get(), "1.2"), nullptr);
}

TEST(FindMarkerByText, MatchesTheTextBeforeTheLastLessThan) {
  VersionList list = testing::list_of({
      marker("t<1.2", 10),
      marker("t<1.3", 20),
      marker("t<", 5),
      marker("tt<1.2", 40),
      marker("a<b<1.2", 30),
      marker("t", 60),          // no '<': never matched
      version("t<1.9", 70),     // no VR_MARKER
  });
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"t", "t<1.3"},
      {"tt", "tt<1.2"},
      {"a<b", "a<b<1.2"},
      {"a", "(none)"},
      {"", "(none)"},
      {"t<1", "(none)"},
  };
  for (const Case& c : cases) EXPECT_EQ(name_of(find_marker_by_text(list.get(), c.text)), c.expected) << c.text;
  EXPECT_EQ(find_marker_by_text(nullptr, "t"), nullptr);
}

TEST(FindMarkerByText, AClaimNarrowsTheSearchToThatHolder) {
  RecordFields mine_old = marker("t<1.2", 10);
  mine_old.ino = 5;
  RecordFields theirs = marker("t<1.3", 30);
  theirs.ino = 6;
  RecordFields mine_new = marker("t<", 20);
  mine_new.ino = 5;
  VersionList list = testing::list_of({mine_old, theirs, mine_new});
  EXPECT_EQ(name_of(find_marker_by_text(list.get(), "t")), "t<1.3");
  EXPECT_EQ(name_of(find_marker_by_text(list.get(), "t", kAnyHolder)), "t<1.3");
  EXPECT_EQ(name_of(find_marker_by_text(list.get(), "t", 5)), "t<") << "the latest of that holder";
  EXPECT_EQ(name_of(find_marker_by_text(list.get(), "t", 7)), "(none)");
}

TEST(MarkerName, TextLessThanVersion) {
  EXPECT_EQ(marker_name("edit", "1.2"), "edit<1.2");
  EXPECT_EQ(marker_name("edit", nullptr), "edit<") << "on every version";
}

TEST(FindMarkerByText, EqualCheckInTimesGoToTheFirstInListOrder) {
  VersionList list = testing::list_of({marker("t<1.3", 10, 1), marker("t<1.2", 10, 1), marker("t<1.2", 10, 2)});
  const VersionRecord* r = find_marker_by_text(list.get(), "t");
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->name(), "t<1.2");
  EXPECT_EQ(r->domain(), 1);
}

TEST(MarkerAccess, OneClassOfBitsDecides) {
  struct Case {
    uint32_t mode;
    int32_t uid, gid;
    int expected;
  } cases[] = {
      // rw- r-- ---, holder 5 of group 7.
      {0100640, 5, 7, kAccessWrite},
      {0100640, 6, 7, kAccessRead},
      {0100640, 6, 8, kAccessNone},
      // --- r-- rw-: the holder's own bits decide, although others may write.
      {0100046, 5, 7, kAccessNone},
      {0100046, 5, 8, kAccessNone},
      {0100046, 6, 7, kAccessRead},
      {0100046, 6, 8, kAccessWrite},
      // Write alone is enough for class 0, in every class of bits.
      {0200, 5, 0, kAccessWrite},
      {0020, 6, 7, kAccessWrite},
      {0002, 6, 8, kAccessWrite},
      {0004, 6, 8, kAccessRead},
      {0444, 6, 8, kAccessRead},
      {0770, 6, 8, kAccessNone},
      // The holder's group does not count for the holder.
      {0070, 5, 7, kAccessNone},
  };
  for (const Case& c : cases) {
    StatBlock st;
    st.set(stat_off::st_mode, static_cast<int32_t>(c.mode));
    st.set(stat_off::st_uid, 5);
    st.set(stat_off::st_gid, 7);
    EXPECT_EQ(marker_access(st, c.uid, c.gid), c.expected) << std::oct << c.mode << std::dec << " " << c.uid << "/"
                                                           << c.gid;
  }
}

}  // namespace
}  // namespace vorn
