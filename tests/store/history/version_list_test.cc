#include "store/history/version_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "platform/sanitizer.h"
#include "tests/support/rfile_writer.h"

namespace vorn {
namespace {

using testing::overwrite_i32;
using testing::RecordFields;
using testing::RfileBuilder;

// Header field offsets, for damaging a built file.
constexpr size_t kTableOffsetAt = 24, kTableEndAt = 28, kAppendOffsetAt = 32;

VersionList read_list(std::string bytes) {
  plat::StreamPtr s(plat::kqnew(bytes.data(), bytes.size(), plat::KQ_MEM_READ));
  RfileHeader h;
  if (read_header(s.get(), &h) != 0) return nullptr;
  return read_version_list(s.get(), h);
}

// "name/domain" of every node in list order, e.g. "a/1 b/1".
std::string keys(const VersionNode* n) {
  std::string out;
  for (; n != nullptr; n = n->next) {
    if (!out.empty()) out += ' ';
    out += std::string(n->record.name()) + "/" + std::to_string(n->record.domain());
  }
  return out;
}

TEST(ReadVersionList, NoSurvivingRecordGivesNoList) {
  EXPECT_EQ(read_list(RfileBuilder().bytes()), nullptr);

  RfileBuilder expired;
  expired.add_table({.name = "t<v1", .flags = VR_MARKER | VR_INLINE, .mtime = 1});
  expired.add_appended({.name = "u<v1", .flags = VR_MARKER | VR_INLINE, .mtime = 1});
  EXPECT_EQ(read_list(expired.bytes()), nullptr);
}

TEST(ReadVersionList, MarkerExpiringNowSurvivesOneSecondEarlierIsDropped) {
  // Retried when the clock ticks between building the file and reading it.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int32_t now = static_cast<int32_t>(std::time(nullptr));
    RfileBuilder b;
    b.add_table({.name = "keep<v1", .flags = VR_MARKER, .mtime = now});
    b.add_table({.name = "gone<v1", .flags = VR_MARKER, .mtime = now - 1});
    b.add_table({.name = "v1", .mtime = now - 100});  // a version's time never expires
    VersionList list = read_list(b.bytes());
    if (std::time(nullptr) != now) continue;
    EXPECT_EQ(keys(list.get()), "keep<v1/1 v1/1");
    return;
  }
  GTEST_SKIP() << "clock kept ticking";
}

TEST(ReadVersionList, SameNameAndDomainKeepsTheLaterCheckIn) {
  // size tells the records apart.
  struct Case {
    const char* what;
    int32_t first_ctime, second_ctime;
    bool second_in_table;  // else both in the appended area, in order
    int32_t survivor_size;
  } cases[] = {
      {"later read second", 10, 20, false, 2},
      {"later read first", 20, 10, false, 1},
      {"equal: the one inserted last", 10, 10, false, 2},
      {"equal, appended then table: the table's", 10, 10, true, 2},
      {"appended later than table: the appended", 20, 10, true, 1},
  };
  for (const Case& c : cases) {
    RfileBuilder b;
    b.add_appended({.name = "v", .ctime = c.first_ctime, .size = 1});
    RecordFields second{.name = "v", .ctime = c.second_ctime, .size = 2};
    if (c.second_in_table)
      b.add_table(second);
    else
      b.add_appended(second);
    VersionList list = read_list(b.bytes());
    ASSERT_NE(list, nullptr) << c.what;
    EXPECT_EQ(list->next, nullptr) << c.what;
    EXPECT_EQ(list->record.st_size(), c.survivor_size) << c.what;
  }
}

TEST(ReadVersionList, DomainsOfOneNameStayInFirstInsertionOrder) {
  struct Case {
    std::vector<std::pair<const char*, int>> appended;
    const char* expected;
  } cases[] = {
      {{{"a", 1}, {"a", 2}, {"b", 1}}, "a/1 a/2 b/1"},
      {{{"a", 2}, {"a", 1}, {"b", 1}}, "a/2 a/1 b/1"},
      {{{"b", 1}, {"a", 2}, {"a", 1}, {"a", 2}}, "a/2 a/1 b/1"},  // replacing keeps the place
      {{{"a", 3}, {"b", 1}, {"a", 1}, {"a", 2}}, "a/3 a/1 a/2 b/1"},
  };
  for (const Case& c : cases) {
    RfileBuilder b;
    int32_t t = 0;
    for (auto [name, domain] : c.appended) b.add_appended({.name = name, .ctime = ++t, .domain = domain});
    EXPECT_EQ(keys(read_list(b.bytes()).get()), c.expected);
  }
}

TEST(ReadVersionList, NamesSortAsUnsignedBytesPrefixFirst) {
  RfileBuilder b;
  for (const char* name : {"abc", "\xe9t\xe9", "ab", "B", "a", "z"}) b.add_table({.name = name});
  EXPECT_EQ(keys(read_list(b.bytes()).get()), "B/1 a/1 ab/1 abc/1 z/1 \xe9t\xe9/1");
}

TEST(ReadVersionList, AliasNameIsSplitAtItsLastGreaterThan) {
  RfileBuilder b;
  b.add_table({.name = "a>b>c", .flags = VR_ALIAS});
  b.add_table({.name = "plain", .flags = VR_ALIAS});
  b.add_table({.name = "x>y"});  // not an alias: the name stays whole
  VersionList list = read_list(b.bytes());
  ASSERT_EQ(keys(list.get()), "a>b/1 plain/1 x>y/1");

  const VersionNode* alias = list.get();
  ASSERT_TRUE(alias->alias.has_value());
  EXPECT_EQ(*alias->alias, "c");
  // The target follows the name's terminator in the record copy.
  const char* name = alias->record.name();
  EXPECT_STREQ(name + std::strlen(name) + 1, "c");
  EXPECT_EQ(alias->record.length(), 105 + 5);

  EXPECT_FALSE(alias->next->alias.has_value());
  EXPECT_FALSE(alias->next->next->alias.has_value());
}

TEST(ReadVersionList, ReplacingAnAliasTakesTheNewTarget) {
  RfileBuilder b;
  b.add_appended({.name = "cur>v1", .flags = VR_ALIAS, .ctime = 1});
  b.add_appended({.name = "cur>v2", .flags = VR_ALIAS, .ctime = 2});
  VersionList list = read_list(b.bytes());
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->next, nullptr);
  EXPECT_EQ(list->alias.value_or(""), "v2");
}

// A node holds no more of its record than the record's bytes, so a newer
// record that is longer (a version replaced by an alias of its name, an
// alias whose target grows) needs the node made again, wherever the node
// stands: inside its area's run of names, at its end, out of name order, or
// in an earlier area.  Both constructions must agree with the expected list.
TEST(ReadVersionList, ALongerNewerRecordTakesTheNodeWhereverItStands) {
  const std::string long_target(120, 't');
  struct Rec {
    bool appended;
    std::string name;
    uint32_t flags;
    int32_t size;
  };
  struct Case {
    const char* what;
    std::vector<Rec> records;  // ctime 1, 2, ... in this order
    std::string expected;      // name[>alias]:size of every node
  } cases[] = {
      {"inside the run",
       {{false, "a", 0, 1}, {false, "b", 0, 2}, {false, "c", 0, 3}, {false, "b>" + long_target, VR_ALIAS, 4}},
       "a:1 b>" + long_target + ":4 c:3"},
      {"at the end of the run, nodes following",
       {{false, "a", 0, 1}, {false, "b", 0, 2}, {false, "b>" + long_target, VR_ALIAS, 3}, {false, "c", 0, 4}},
       "a:1 b>" + long_target + ":3 c:4"},
      {"out of name order",
       {{false, "a", 0, 1}, {false, "c", 0, 2}, {false, "b", 0, 3}, {false, "b>" + long_target, VR_ALIAS, 4},
        {false, "d", 0, 5}},
       "a:1 b>" + long_target + ":4 c:2 d:5"},
      {"in the earlier area",
       {{true, "m", 0, 1}, {true, "n", 0, 2}, {false, "a", 0, 3}, {false, "m>" + long_target, VR_ALIAS, 4},
        {false, "z", 0, 5}},
       "a:3 m>" + long_target + ":4 n:2 z:5"},
      {"an alias whose target outgrows the room to spare, then shrinks",
       {{false, "cur>v1", VR_ALIAS, 1}, {false, "cur>" + long_target, VR_ALIAS, 2}, {false, "v1", 0, 3},
        {false, "cur>v22", VR_ALIAS, 4}},
       "cur>v22:4 v1:3"},
      {"a version over an alias keeps the target, then a longer alias",
       {{false, "x>t1", VR_ALIAS, 1}, {false, "y", 0, 2}, {false, "x", 0, 3},
        {false, "x>" + long_target, VR_ALIAS, 4}},
       "x>" + long_target + ":4 y:2"},
      {"a version over an alias keeps the target",
       {{false, "x>" + long_target, VR_ALIAS, 1}, {false, "x", 0, 2}}, "x>" + long_target + ":2"},
  };
  auto describe = [](const VersionNode* n) {
    std::string out;
    for (; n != nullptr; n = n->next) {
      if (!out.empty()) out += ' ';
      out += std::string(n->record.name()) + (n->alias ? ">" + *n->alias : "") + ":" +
             std::to_string(n->record.st_size());
      // An alias record holds its target behind the name's terminator.
      if (n->record.is(VR_ALIAS)) {
        const char* name = n->record.name();
        EXPECT_EQ(n->alias.value_or("(none)"), name + std::strlen(name) + 1) << name;
      }
    }
    return out;
  };
  for (const Case& c : cases) {
    RfileBuilder b;
    std::vector<RecordFields> read_order, table;
    int32_t ctime = 0;
    for (const Rec& r : c.records) {
      const RecordFields f{.name = r.name, .flags = r.flags, .ctime = ++ctime, .size = r.size};
      if (r.appended) {
        b.add_appended(f);
        read_order.push_back(f);
      } else {
        b.add_table(f);
        table.push_back(f);
      }
    }
    read_order.insert(read_order.end(), table.begin(), table.end());
    EXPECT_EQ(describe(read_list(b.bytes()).get()), c.expected) << c.what;
    EXPECT_EQ(describe(testing::list_of(read_order).get()), c.expected) << c.what << " (list_insert)";
  }
}

// A list goes back to the node pool at once only when it holds every live
// node: freeing one of two lists leaves the other's nodes to it, and lists
// built afterwards take other memory.
TEST(ReadVersionList, FreeingAListLeavesTheOtherListsAlone) {
  auto file_of = [](const std::vector<std::string>& names) {
    RfileBuilder b;
    for (const std::string& name : names) b.add_table({.name = name});
    return b.bytes();
  };
  VersionList a = read_list(file_of({"a1", "a2", "a3"}));
  VersionList b = read_list(file_of({"b1", "b2", "b3"}));
  a.reset();
  VersionList c = read_list(file_of({"c1", "c2", "c3", "c4", "c5", "c6", "c7"}));
  EXPECT_EQ(keys(b.get()), "b1/1 b2/1 b3/1");
  b.reset();
  VersionList d = read_list(file_of({"d1", "d2", "d3", "d4", "d5", "d6", "d7", "d8"}));
  EXPECT_EQ(keys(c.get()), "c1/1 c2/1 c3/1 c4/1 c5/1 c6/1 c7/1");
  EXPECT_EQ(keys(d.get()), "d1/1 d2/1 d3/1 d4/1 d5/1 d6/1 d7/1 d8/1");
}

// Lists whose nodes fill more than one block of node memory, made while
// others live, after one is freed, and after all are: every node holds its
// own record.
TEST(ReadVersionList, ListsLargerThanANodeBlockKeepTheirNodes) {
  auto file_of = [](char tag, int records) {
    RfileBuilder b;
    for (int i = 0; i < records; ++i) {
      char digits[12];
      std::snprintf(digits, sizeof digits, "%06d", i);
      b.add_appended({.name = std::string(1, tag) + digits + std::string(240, tag), .size = i});
    }
    return b.bytes();
  };
  auto expect_list = [](const VersionList& list, char tag, int records) {
    int i = 0;
    for (const VersionNode* n = list.get(); n != nullptr; n = n->next, ++i) {
      ASSERT_LT(i, records);
      ASSERT_EQ(n->record.name()[0], tag) << "node " << i;
      ASSERT_EQ(n->record.st_size(), i) << "node " << i;
      ASSERT_EQ(std::strlen(n->record.name()), 247u) << "node " << i;
    }
    EXPECT_EQ(i, records);
  };
  constexpr int kRecords = 7000;  // some 2.6 MiB of nodes
  const std::string a_bytes = file_of('a', kRecords), b_bytes = file_of('b', kRecords);
  VersionList a = read_list(a_bytes);
  VersionList b = read_list(b_bytes);
  expect_list(a, 'a', kRecords);
  a.reset();
  VersionList c = read_list(file_of('c', kRecords));
  expect_list(b, 'b', kRecords);
  expect_list(c, 'c', kRecords);
  b.reset();
  c.reset();
  VersionList d = read_list(file_of('d', kRecords));
  VersionList e = read_list(file_of('e', 3));
  expect_list(d, 'd', kRecords);
  expect_list(e, 'e', 3);
}

TEST(ReadVersionList, AppendedAreaRunsToTheEndAndIsReadFirst) {
  RfileBuilder b;
  b.set_base("base\n");
  b.add_table({.name = "t1", .flags = VR_INLINE, .data = "dd"});
  b.add_table({.name = "t2", .data = "elsewhere", .data_elsewhere = true});
  b.add_appended({.name = "a1", .flags = VR_INLINE, .data = "xyz"});
  b.add_appended({.name = "a2"});
  EXPECT_EQ(keys(read_list(b.bytes()).get()), "a1/1 a2/1 t1/1 t2/1");
}

TEST(ReadVersionList, TableRecordStartingBelowItsEndIsReadWhole) {
  RfileBuilder b;
  for (const char* name : {"t0", "t1", "t2"}) b.add_table({.name = name});
  b.add_appended({.name = "a"});
  // The table ends one byte into t1: t1 is read whole, t2 is not read.
  std::string bytes = overwrite_i32(b.bytes(), kTableEndAt, static_cast<int32_t>(b.table_offset_of(1) + 1));
  EXPECT_EQ(keys(read_list(bytes).get()), "a/1 t0/1 t1/1");
  // Ending exactly where t1 starts leaves t1 out.
  bytes = overwrite_i32(b.bytes(), kTableEndAt, static_cast<int32_t>(b.table_offset_of(1)));
  EXPECT_EQ(keys(read_list(bytes).get()), "a/1 t0/1");
}

TEST(ReadVersionList, DamagedFilesGiveWhatCanBeReadAndNeverHang) {
  RfileBuilder b;
  b.set_base("base text\n");
  b.add_table({.name = "t0"});
  b.add_table({.name = "t1", .flags = VR_INLINE, .data = "DATA"});
  b.add_table({.name = "t2"});
  b.add_appended({.name = "a0"});
  b.add_appended({.name = "a1", .flags = VR_INLINE, .data = "DATA"});
  b.add_appended({.name = "a2"});
  const std::string good = b.bytes();
  const size_t t1 = b.table_offset_of(1), a1 = b.appended_offset_of(1);
  const size_t t2 = b.table_offset_of(2);
  struct Case {
    const char* what;
    std::string bytes;
    const char* expected;
  } cases[] = {
      {"intact", good, "a0/1 a1/1 a2/1 t0/1 t1/1 t2/1"},
      {"appended record cut short", testing::cut_to(good, good.size() - 2), "a0/1 a1/1 t0/1 t1/1 t2/1"},
      {"table length word too small", overwrite_i32(good, t1, 104), "a0/1 a1/1 a2/1 t0/1"},
      {"table length word too large", overwrite_i32(good, t1, 361), "a0/1 a1/1 a2/1 t0/1"},
      {"table length word zero", overwrite_i32(good, t1, 0), "a0/1 a1/1 a2/1 t0/1"},
      {"negative inline size in the table", overwrite_i32(good, t1 + 12, -4 - 106), "a0/1 a1/1 a2/1 t0/1"},
      {"negative inline size appended", overwrite_i32(good, a1 + 12, -1000), "a0/1 t0/1 t1/1 t2/1"},
      {"inline size past the end", overwrite_i32(good, t1 + 12, 1 << 30), "a0/1 a1/1 a2/1 t0/1"},
      {"inline size at the limit", overwrite_i32(good, t1 + 12, INT32_MAX), "a0/1 a1/1 a2/1 t0/1"},
      {"append offset past the end", overwrite_i32(good, kAppendOffsetAt, 1 << 30), "t0/1 t1/1 t2/1"},
      {"append offset negative", overwrite_i32(good, kAppendOffsetAt, -48), "t0/1 t1/1 t2/1"},
      {"table offset past the end", overwrite_i32(good, kTableOffsetAt, 1 << 30), "a0/1 a1/1 a2/1"},
      {"table offset negative", overwrite_i32(good, kTableOffsetAt, -1), "a0/1 a1/1 a2/1"},
      {"table end past the end: the table runs into the appended area",
       overwrite_i32(good, kTableEndAt, INT32_MAX), "a0/1 a1/1 a2/1 t0/1 t1/1 t2/1"},
      {"table end negative", overwrite_i32(good, kTableEndAt, INT32_MIN), "a0/1 a1/1 a2/1"},
      {"table offset into the base text", overwrite_i32(good, kTableOffsetAt, 48), "a0/1 a1/1 a2/1"},
      {"table area starting at the appended area",
       overwrite_i32(overwrite_i32(good, kTableOffsetAt, static_cast<int32_t>(b.appended_offset_of(0))),
                     kTableEndAt, INT32_MAX),
       "a0/1 a1/1 a2/1"},
      {"table end inside the last table record", overwrite_i32(good, kTableEndAt, static_cast<int32_t>(t2 + 1)),
       "a0/1 a1/1 a2/1 t0/1 t1/1 t2/1"},
  };
  for (const Case& c : cases) EXPECT_EQ(keys(read_list(c.bytes).get()), c.expected) << c.what;
}

// Markers never meet the record that would clear them (see
// marker_cleared_by); they end by expiry or by a later marker of the same
// name and domain.
TEST(ReadVersionList, MarkersEndByExpiryOrByALaterMarkerOfTheirName) {
  const int32_t future = static_cast<int32_t>(std::time(nullptr)) + 100000;
  RfileBuilder b;
  b.add_table({.name = "edit<v1", .flags = VR_MARKER | VR_INLINE, .mtime = future, .ctime = 10});
  b.add_table({.name = "edit", .ctime = 20});  // the marker's own text, later
  b.add_table({.name = "held<v1", .flags = VR_MARKER | VR_INLINE, .mtime = future, .ctime = 10});
  // Released by a later marker of the same name and domain with an expiry
  // in the past.
  b.add_appended({.name = "gone<v1", .flags = VR_MARKER | VR_INLINE, .mtime = future, .ctime = 10});
  b.add_appended({.name = "gone<v1", .flags = VR_MARKER | VR_INLINE, .mtime = 5, .ctime = 30});
  EXPECT_EQ(keys(read_list(b.bytes()).get()), "edit/1 edit<v1/1 held<v1/1");
}

TEST(MarkerClearedBy, MatchesTheTextBeforeTheLastLessThan) {
  struct Case {
    const char* marker;
    const char* other;
    bool cleared;
  } cases[] = {
      {"text<v1", "text", true},   {"text<v1", "tex", false},   {"text<v1", "text<v1", false},
      {"text<v1", "texts", false}, {"a<b<c", "a<b", true},      {"a<b<c", "a", false},
      {"<v1", "", true},           {"nomarker", "nomarker", false}, {"", "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(marker_cleared_by(c.marker, c.other), c.cleared) << c.marker << " / " << c.other;
}

TEST(SplitAlias, CutsAtTheLastGreaterThan) {
  char name[] = "a>b>c";
  char* target = split_alias(name);
  ASSERT_NE(target, nullptr);
  EXPECT_STREQ(name, "a>b");
  EXPECT_STREQ(target, "c");

  char trailing[] = "a>";
  EXPECT_STREQ(split_alias(trailing), "");
  EXPECT_STREQ(trailing, "a");

  char none[] = "abc";
  EXPECT_EQ(split_alias(none), nullptr);
  EXPECT_STREQ(none, "abc");
}

TEST(ListInsert, KeepsCopiesSoTheBufferCanBeReused) {
  VersionRecord buf = testing::make_record({.name = "b>target", .flags = VR_ALIAS});
  VersionNode* first = list_insert(nullptr, &buf);
  buf = testing::make_record({.name = "a"});
  first = list_insert(first, &buf);
  std::memset(buf.raw, 0x5a, sizeof buf.raw);
  VersionList list(first);
  EXPECT_EQ(keys(list.get()), "a/1 b/1");
  EXPECT_EQ(list->next->alias.value_or(""), "target");
}

TEST(FindByVersionTime, AnswersTheFirstInListOrder) {
  RfileBuilder b;
  b.add_table({.name = "c", .mtime = 300});
  b.add_table({.name = "b", .mtime = 200});
  b.add_table({.name = "a", .mtime = 200});
  VersionList list = read_list(b.bytes());
  const VersionRecord* r = find_by_version_time(list.get(), 200);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->name(), "a");
  EXPECT_EQ(find_by_version_time(list.get(), 250), nullptr);
  EXPECT_EQ(find_by_version_time(nullptr, 200), nullptr);
}

TEST(ByVersionTime, OrdersByVersionTimeWithoutOverflow) {
  RfileBuilder b;
  const int32_t times[] = {INT32_MAX, 0, INT32_MIN, -1, 1, 7};
  for (int i = 0; i < 6; ++i) b.add_table({.name = std::string(1, static_cast<char>('a' + i)), .mtime = times[i]});
  VersionList list = read_list(b.bytes());
  std::vector<VersionNode*> entries;
  for (VersionNode* n = list.get(); n != nullptr; n = n->next) entries.push_back(n);
  std::qsort(entries.data(), entries.size(), sizeof(VersionNode*), by_version_time);
  std::vector<int32_t> sorted;
  for (VersionNode* n : entries) sorted.push_back(n->record.st_mtime());
  EXPECT_EQ(sorted, (std::vector<int32_t>{INT32_MIN, -1, 0, 1, 7, INT32_MAX}));

  VersionNode* lo = entries.front();
  VersionNode* hi = entries.back();
  EXPECT_LT(by_version_time(&lo, &hi), 0);
  EXPECT_GT(by_version_time(&hi, &lo), 0);
  EXPECT_EQ(by_version_time(&hi, &hi), 0);
}

// A plain model of the merge: the survivor of every (name, domain) is its
// latest check-in (the last read among equals), names in byte order, the
// domains of one name in the order they first appeared, expired markers
// gone.  Markers are never cleared by the records that follow (see
// marker_cleared_by).
struct Expected {
  std::string name, alias;
  int32_t domain, ctime, size;
};

std::vector<Expected> model(const std::vector<RecordFields>& read_order, int32_t now) {
  std::map<std::pair<std::string, int32_t>, size_t> index;
  std::vector<Expected> nodes;
  std::vector<size_t> first_seen;
  std::vector<uint32_t> flags;
  std::vector<int32_t> expiry;
  for (const RecordFields& r : read_order) {
    std::string name = r.name, alias;
    if (r.flags & VR_ALIAS) {
      size_t gt = name.rfind('>');
      if (gt != std::string::npos) {
        alias = name.substr(gt + 1);
        name.resize(gt);
      }
    }
    auto key = std::make_pair(name, r.domain);
    auto it = index.find(key);
    if (it == index.end()) {
      index[key] = nodes.size();
      first_seen.push_back(nodes.size());
      nodes.push_back({name, alias, r.domain, r.ctime, r.size});
      flags.push_back(r.flags);
      expiry.push_back(r.mtime);
      continue;
    }
    Expected& e = nodes[it->second];
    if (e.ctime > r.ctime) continue;
    std::string keep_alias = alias.empty() && !(r.flags & VR_ALIAS) ? e.alias : alias;
    e = {name, keep_alias, r.domain, r.ctime, r.size};
    flags[it->second] = r.flags;
    expiry[it->second] = r.mtime;
  }
  std::vector<size_t> order(nodes.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return std::strcmp(nodes[a].name.c_str(), nodes[b].name.c_str()) < 0;
  });
  std::vector<Expected> out;
  for (size_t i : order)
    if (!((flags[i] & VR_MARKER) && expiry[i] < now)) out.push_back(nodes[i]);
  return out;
}

TEST(ReadVersionList, TenThousandRecordsMatchTheModel) {
  std::mt19937 rng(20240611);
  const int32_t now = static_cast<int32_t>(std::time(nullptr));
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };

  std::vector<RecordFields> table, appended;
  for (int i = 0; i < 10000; ++i) {
    RecordFields r;
    // A small pool of names so that names and (name, domain) pairs repeat,
    // with shared prefixes.
    r.name = "v" + std::to_string(pick(1500));
    r.domain = 1 + pick(3);
    r.ctime = pick(400);  // equal check-in times happen often
    r.size = i;           // tells every record apart
    r.mtime = now - 1000 + pick(2000);
    switch (pick(8)) {
      case 0:
        r.flags = VR_MARKER | VR_INLINE;
        r.name += "<v" + std::to_string(pick(1500));
        r.mtime = now + (pick(2) ? 100000 : -100000);
        break;
      case 1:
        r.flags = VR_ALIAS;
        r.name += ">v" + std::to_string(pick(1500));
        break;
      case 2:
        r.flags = VR_INLINE;
        r.data = std::string(static_cast<size_t>(pick(20)), 'd');
        break;
      default:
        break;
    }
    (pick(3) == 0 ? appended : table).push_back(r);
  }
  RfileBuilder b;
  b.set_base("base\n");
  for (const RecordFields& r : table) b.add_table(r);
  for (const RecordFields& r : appended) b.add_appended(r);

  std::vector<RecordFields> read_order = appended;
  read_order.insert(read_order.end(), table.begin(), table.end());
  const std::vector<Expected> expected = model(read_order, now);

  VersionList list = read_list(b.bytes());
  size_t i = 0;
  for (const VersionNode* n = list.get(); n != nullptr; n = n->next, ++i) {
    ASSERT_LT(i, expected.size());
    const Expected& e = expected[i];
    ASSERT_EQ(n->record.name(), e.name) << "node " << i;
    ASSERT_EQ(n->record.domain(), e.domain) << "node " << i;
    ASSERT_EQ(n->record.st_size(), e.size) << "node " << i << " " << e.name;
    ASSERT_EQ(n->alias.value_or(""), e.alias) << "node " << i;
  }
  EXPECT_EQ(i, expected.size());
}

// Each list owns the memory of its nodes: freeing one list leaves the
// others whole, and a list read afterwards (on the freed list's memory)
// holds its own records.
TEST(VersionListMemory, ListsAliveTogetherKeepTheirNodes) {
  const auto rfile = [](const std::string& prefix, int n) {
    RfileBuilder b;
    for (int i = 0; i < n; ++i) b.add_table({.name = prefix + std::to_string(1000 + i), .ctime = i});
    return b.bytes();
  };
  // Enough nodes for the first list to reach a second block of its memory.
  VersionList a = read_list(rfile("a", 6000));
  VersionList b = read_list(rfile("b", 3));
  const std::string b_keys = keys(b.get());
  EXPECT_EQ(b_keys, "b1000/1 b1001/1 b1002/1");
  a.reset();
  EXPECT_EQ(keys(b.get()), b_keys);
  VersionList c = read_list(rfile("c", 6000));
  EXPECT_EQ(keys(b.get()), b_keys);
  size_t n = 0;
  for (const VersionNode* node = c.get(); node != nullptr; node = node->next, ++n)
    ASSERT_EQ(std::string(node->record.name()), "c" + std::to_string(1000 + n));
  EXPECT_EQ(n, 6000u);
}

// Reads a node's domain where the compiler cannot leave it out.
void read_domain(const VersionNode* node) {
  volatile int32_t domain = node->record.domain();
  (void)domain;
}

// Under the address sanitizer the memory of a freed list is poisoned: a
// node read through a pointer kept past the list is caught.
TEST(VersionListMemory, ANodeReadAfterItsListIsFreedIsCaught) {
  if (!plat::kAddressSanitizer) GTEST_SKIP() << "needs the address sanitizer";
  RfileBuilder b;
  b.add_table({.name = "v1"});
  b.add_table({.name = "v2"});
  VersionList list = read_list(b.bytes());
  ASSERT_NE(list, nullptr);
  const VersionNode* second = list->next;
  ASSERT_NE(second, nullptr);
  list.reset();
  EXPECT_DEATH(read_domain(second), "use-after-poison");
}

}  // namespace
}  // namespace vorn
