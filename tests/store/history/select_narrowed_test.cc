// A selection that needs only the chosen record (kSelectChosenOnly, as
// revget -p asks) reads a list narrowed to the names it needs.  It must
// choose exactly what the whole list gives, marker and damaged-record
// count included, on histories shaped like check-ins and on random ones.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "platform/stream.h"
#include "store/history/select.h"
#include "tests/support/rfile_writer.h"
#include "tests/support/run.h"

namespace vorn {
namespace {

using testing::RecordFields;
using testing::RfileBuilder;

const int32_t kNow = static_cast<int32_t>(std::time(nullptr));

struct Outcome {
  int answer = -1;
  std::string record;  // the chosen record's bytes, or empty
  std::string marker;
  int64_t damaged = 0;
};

std::string bytes_of(const VersionRecord* r) { return r != nullptr ? testing::record_bytes(*r) : std::string(); }

Outcome select_in(plat::Stream* s, const char* expr, int domain, int flags) {
  RfileHeader h;
  Outcome o;
  if (read_header(s, &h) != 0) return o;
  VersionList list;
  const VersionRecord* chosen = nullptr;
  const VersionRecord* marker = nullptr;
  o.answer = select_version(s, h, expr, domain, &chosen, flags, &list, &marker);
  o.record = bytes_of(chosen);
  o.marker = bytes_of(marker);
  o.damaged = list_damaged_records;
  return o;
}

Outcome select_on(std::string file, const char* expr, int domain, int flags) {
  plat::StreamPtr s(plat::kqnew(file.data(), file.size(), plat::KQ_MEM_READ));
  return select_in(s.get(), expr, domain, flags);
}

// Both ways, with and without following aliases and passing over markers.
void expect_same_choices(const std::string& file, const std::vector<std::string>& exprs, const std::string& what) {
  for (const int flags : {kSelectFollowAlias | kSelectSkipMarkers, kSelectFollowAlias, 0}) {
    for (const int domain : {0, 1, 2}) {
      for (size_t e = 0; e <= exprs.size(); ++e) {
        const char* expr = e < exprs.size() ? exprs[e].c_str() : nullptr;
        const Outcome whole = select_on(file, expr, domain, flags);
        const Outcome narrowed = select_on(file, expr, domain, flags | kSelectChosenOnly);
        const std::string where = what + " expr " + (expr != nullptr ? expr : "(none)") + " domain " +
                                  std::to_string(domain) + " flags " + std::to_string(flags);
        ASSERT_EQ(narrowed.answer, whole.answer) << where;
        ASSERT_EQ(narrowed.record, whole.record) << where;
        ASSERT_EQ(narrowed.marker, whole.marker) << where;
        ASSERT_EQ(narrowed.damaged, whole.damaged) << where;
      }
    }
  }
}

// Check-ins as revput appends them: a version, then LATEST pointing at it,
// now and then from another domain, with markers on versions and a few
// aliases of other names; the older part packed into the table area.
// Records are sealed; some get a byte changed, anywhere.
std::string checkin_history(std::mt19937* rng, int versions, std::vector<std::string>* names) {
  auto pick = [&](int n) { return static_cast<int>((*rng)() % static_cast<unsigned>(n)); };
  std::vector<RecordFields> records;
  records.push_back({.name = "v0", .flags = VR_BASE | VR_RECORD_CHECKSUM, .mtime = 1000, .ctime = 1000});
  for (int i = 1; i < versions; ++i) {
    const std::string v = "v" + std::to_string(i);
    const int32_t t = 1000 + 60 * i;
    const int32_t domain = pick(8) == 0 ? 2 : 1;
    records.push_back({.name = v, .flags = VR_INLINE | VR_RECORD_CHECKSUM, .mtime = t, .ctime = t, .size = i,
                       .domain = domain, .data = "d" + std::to_string(i)});
    // LATEST after its version, or now and then late, after others.
    if (pick(6) != 0)
      records.push_back(
          {.name = "LATEST>" + v, .flags = VR_ALIAS | VR_RECORD_CHECKSUM, .mtime = t, .ctime = t, .domain = domain});
    if (pick(10) == 0) {
      const std::string marked = "v" + std::to_string(1 + pick(i));
      const int32_t expiry = kNow + (pick(2) != 0 ? 100000 : -100000);
      records.push_back({.name = "edit<" + marked, .flags = VR_MARKER | VR_RECORD_CHECKSUM, .mtime = expiry,
                         .ctime = t, .domain = domain});
    }
    if (pick(12) == 0)
      records.push_back({.name = "stable>v" + std::to_string(1 + pick(i)), .flags = VR_ALIAS | VR_RECORD_CHECKSUM,
                         .mtime = t, .ctime = t, .domain = domain});
    if (pick(15) == 0)
      records.push_back({.name = "LATEST>v" + std::to_string(1 + pick(i)), .flags = VR_ALIAS | VR_RECORD_CHECKSUM,
                         .mtime = t, .ctime = t + pick(2), .domain = domain});
  }
  RfileBuilder b;
  b.set_base("base\n");
  const size_t table = static_cast<size_t>(pick(static_cast<int>(records.size()) + 1));
  for (size_t i = 0; i < records.size(); ++i)
    i < table ? b.add_table(records[i]) : b.add_appended(records[i]);
  std::string bytes = b.bytes();
  // A changed bit in one record, or none: in the name (its first byte, or
  // the seventh, the '>' of a LATEST alias), a time, the flags (a version
  // turned into a marker or an alias, or back) or the words a walk steps
  // by (the length, the inline data's size), so that the records behind
  // it are read from another place.
  struct Damage {
    size_t field;
    uint8_t bit;
  };
  static constexpr Damage kDamage[] = {
      {kRecordFixed, 0x04},           {16 + stat_off::st_mtime, 0x04}, {kRecordFixed + 6, 0x01},
      {record_off::flags, VR_MARKER}, {record_off::flags, VR_ALIAS},   {record_off::length, 0x01},
      {record_off::data_size, 0x01},
  };
  const int damage = pick(2 * static_cast<int>(std::size(kDamage)));
  if (damage < static_cast<int>(std::size(kDamage)) && !records.empty()) {
    const size_t r = static_cast<size_t>(pick(static_cast<int>(records.size())));
    const size_t at = (r < table ? b.table_offset_of(r) : b.appended_offset_of(r - table)) + kDamage[damage].field;
    bytes[at] = static_cast<char>(bytes[at] ^ kDamage[damage].bit);
  }
  *names = {"LATEST", "BASE", "stable", "v0", "v1", "v" + std::to_string(versions - 1),
            "v" + std::to_string(versions / 2), "nothing", "edit<v1"};
  return bytes;
}

TEST(NarrowedSelection, CheckInHistoriesChooseAsTheWholeList) {
  std::mt19937 rng(4404);
  for (int c = 0; c < 300; ++c) {
    std::vector<std::string> names;
    // Up to well past the recent records a narrowed read keeps copies of.
    const std::string file = checkin_history(&rng, 2 + static_cast<int>(rng() % 120), &names);
    expect_same_choices(file, names, "history " + std::to_string(c));
    if (::testing::Test::HasFailure()) return;
  }
}

// Random records over a few awkward names: prefixes, aliases with and
// without targets, chains and loops, markers with and without '<', equal
// check-in times, other domains, expired markers.
TEST(NarrowedSelection, RandomRecordsChooseAsTheWholeList) {
  std::mt19937 rng(777);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const std::vector<std::string> pool = {"a", "ab", "LATEST", "BASE", "b", "x<a", "c"};
  for (int c = 0; c < 400; ++c) {
    RfileBuilder b;
    const int n = pick(70);
    for (int i = 0; i < n; ++i) {
      RecordFields r{.name = pool[static_cast<size_t>(pick(static_cast<int>(pool.size())))],
                     .mtime = 1000 + pick(50),
                     .ctime = pick(4),
                     .size = i,
                     .domain = 1 + pick(2)};
      switch (pick(6)) {
        case 0:
          r.flags = VR_ALIAS;
          if (pick(5) != 0) r.name += ">" + pool[static_cast<size_t>(pick(static_cast<int>(pool.size())))];
          break;
        case 1:
          r.flags = VR_MARKER;
          r.mtime = kNow + (pick(2) != 0 ? 100000 : -100000);
          break;
        case 2:
          r.flags = VR_BASE;
          break;
        default:
          break;
      }
      pick(3) == 0 ? b.add_table(std::move(r)) : b.add_appended(std::move(r));
    }
    expect_same_choices(b.bytes(), {"LATEST", "a", "ab", "b", "BASE", "base", "c", "x<a", "zz"},
                        "random " + std::to_string(c));
    if (::testing::Test::HasFailure()) return;
  }
}

// The newest LATEST's target far behind it (past every recent copy), and
// right behind it: both found, the second without the first read again.
TEST(NarrowedSelection, TargetsNearAndFarFromTheirLatest) {
  for (const bool near : {true, false}) {
    RfileBuilder b;
    for (int i = 0; i < 200; ++i)
      b.add_appended({.name = "v" + std::to_string(1000 + i), .flags = VR_INLINE, .ctime = i, .size = i, .data = "d"});
    b.add_appended({.name = near ? "LATEST>v1199" : "LATEST>v1003", .flags = VR_ALIAS, .ctime = 500});
    expect_same_choices(b.bytes(), {"LATEST", "v1003"}, near ? "near" : "far");
    const Outcome o = select_on(b.bytes(), nullptr, 0, kSelectFollowAlias | kSelectChosenOnly);
    ASSERT_EQ(o.answer, 0);
    EXPECT_EQ(testing::record_bytes(testing::make_record({.name = near ? "v1199" : "v1003",
                                                           .flags = VR_INLINE,
                                                           .ctime = near ? 199 : 3,
                                                           .size = near ? 199 : 3,
                                                           .data = "d"}))
                  .substr(kRecordFixed, 6),
              o.record.substr(kRecordFixed, 6));
  }
}

// A file large enough to be walked in its mapping, whose pages a narrowed
// read lets go behind it: the choices, and a far target read again, are
// the same as from the whole list.
TEST(NarrowedSelection, MappedFileGivesTheSameChoices) {
  RfileBuilder b;
  b.set_base("base\n");
  const std::string data(3000, 'd');
  for (int i = 0; i < 8000; ++i) {
    b.add_appended({.name = "v" + std::to_string(10000 + i), .flags = VR_INLINE | VR_RECORD_CHECKSUM, .ctime = i,
                    .size = i, .data = data});
    if (i % 100 == 0) b.add_appended({.name = "LATEST>v10000", .flags = VR_ALIAS | VR_RECORD_CHECKSUM, .ctime = i});
  }
  b.add_appended({.name = "far>v10001", .flags = VR_ALIAS | VR_RECORD_CHECKSUM, .ctime = 9000});
  testing::TempDir dir;
  ASSERT_TRUE(dir.write_file("r", b.bytes()));
  // A stream for each selection: read_header reads from where the stream is.
  auto select_in_file = [&](const char* expr, int flags) {
    plat::StreamPtr s(plat::kqopen(dir.file("r").c_str(), "r"));
    return s != nullptr ? select_in(s.get(), expr, 0, flags) : Outcome{};
  };
  for (const char* expr : {static_cast<const char*>(nullptr), "v10001", "v17999", "far", "none"}) {
    const Outcome whole = select_in_file(expr, kSelectFollowAlias);
    const Outcome narrowed = select_in_file(expr, kSelectFollowAlias | kSelectChosenOnly);
    const char* what = expr != nullptr ? expr : "(none)";
    EXPECT_EQ(narrowed.answer, whole.answer) << what;
    EXPECT_EQ(narrowed.record, whole.record) << what;
    EXPECT_EQ(narrowed.damaged, 0) << what;
    if (expr != nullptr && std::strcmp(expr, "none") == 0) {
      EXPECT_EQ(whole.answer, -1);
    } else {
      EXPECT_EQ(whole.answer, 0) << what;
    }
  }
}

// A name checked for '<' is only its own bytes: the domain word in front
// of a short name holding '<' bytes (60) keeps no record of it.  LATEST's
// target has records in two domains, the first one's in the recent
// copies; the chain takes the first in list order.
TEST(NarrowedSelection, BytesInFrontOfANameAreNoPartOfIt) {
  for (const int32_t domain : {60, 0x3c3c3c3c, 1}) {
    for (const bool first : {true, false}) {
      RfileBuilder b;
      if (!first) b.add_appended({.name = "t", .ctime = 1, .size = 2, .domain = domain});
      b.add_appended({.name = "t", .ctime = 1, .size = 1, .domain = 2});
      if (first) b.add_appended({.name = "t", .ctime = 1, .size = 2, .domain = domain});
      b.add_appended({.name = "LATEST>t", .flags = VR_ALIAS, .ctime = 2});
      expect_same_choices(b.bytes(), {"LATEST", "t"}, "domain " + std::to_string(domain));
    }
  }
}

// A narrowed read keeps the nodes of the kept names as the whole list
// has them, alias texts included: a record of an alias's name that brings
// no alias text (no '>') keeps the text of the one it replaces, also when
// both come in one batch, one right behind the other.
TEST(NarrowedSelection, KeptNodesHoldTheWholeListsAliasTexts) {
  struct Case {
    const char* what;
    std::vector<RecordFields> records;
  } cases[] = {
      {"a target, then none",
       {{.name = "v1", .ctime = 1},
        {.name = "LATEST>v1", .flags = VR_ALIAS, .ctime = 1},
        {.name = "LATEST", .flags = VR_ALIAS, .ctime = 2}}},
      {"a target, then a version of the name",
       {{.name = "LATEST>v1", .flags = VR_ALIAS, .ctime = 1}, {.name = "LATEST", .ctime = 1}}},
      {"two targets, the older second",
       {{.name = "LATEST>v2", .flags = VR_ALIAS, .ctime = 2}, {.name = "LATEST>v1", .flags = VR_ALIAS, .ctime = 1}}},
      {"two targets, equal check-in times",
       {{.name = "LATEST>v1", .flags = VR_ALIAS, .ctime = 1}, {.name = "LATEST>v2", .flags = VR_ALIAS, .ctime = 1}}},
      {"other domains between",
       {{.name = "LATEST>v1", .flags = VR_ALIAS, .ctime = 1, .domain = 1},
        {.name = "LATEST>v2", .flags = VR_ALIAS, .ctime = 2, .domain = 2},
        {.name = "LATEST", .flags = VR_ALIAS, .ctime = 3, .domain = 1}}},
  };
  auto nodes_of = [](const VersionNode* n) {
    std::string out;
    for (; n != nullptr; n = n->next) {
      if (std::strcmp(n->record.name(), "LATEST") != 0) continue;
      out += testing::record_bytes(n->record) + "|" + (n->alias ? n->alias->c_str() : "(none)") + "\n";
    }
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RfileBuilder b;
    for (const RecordFields& r : c.records) b.add_appended(r);
    std::string bytes = b.bytes();
    plat::StreamPtr s(plat::kqnew(bytes.data(), bytes.size(), plat::KQ_MEM_READ));
    RfileHeader h;
    ASSERT_EQ(read_header(s.get(), &h), 0);
    const VersionList whole = read_version_list(s.get(), h, kNow);
    const NarrowedList narrowed = read_version_list_of(s.get(), h, kNow, {"LATEST"});
    EXPECT_EQ(nodes_of(narrowed.list.get()), nodes_of(whole.get()));
    EXPECT_NE(nodes_of(whole.get()), "");
  }
}

// revget -p's check-out refuses a list with a damaged record wherever it
// lies, also when the narrowed read gives it no node.
TEST(NarrowedSelection, CheckOutRefusesADamagedRecordItPassesOver) {
  RfileBuilder b;
  b.set_base("base\n");
  for (int i = 0; i < 50; ++i)
    b.add_appended({.name = "v" + std::to_string(10 + i), .flags = VR_INLINE | VR_RECORD_CHECKSUM, .ctime = i,
                    .size = i, .data = "d"});
  b.add_appended({.name = "LATEST>v59", .flags = VR_ALIAS | VR_RECORD_CHECKSUM, .ctime = 60});
  std::string bytes = b.bytes();
  const size_t at = b.appended_offset_of(20) + kRecordFixed + 1;
  bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
  plat::StreamPtr s(plat::kqnew(bytes.data(), bytes.size(), plat::KQ_MEM_READ));
  RfileHandle handle;
  handle.path = "VORN/f";
  handle.rfile_stream = s.get();
  ASSERT_EQ(read_header(s.get(), &handle.header), 0);
  for (const char* expr : {static_cast<const char*>(nullptr), "v59", "LATEST"}) {
    VersionList list;
    EXPECT_EQ(select_checkout_version(handle, expr, 0, "f", &list, nullptr, false), nullptr);
    EXPECT_EQ(list_damaged_records, 1);
  }
}

}  // namespace
}  // namespace vorn
