// Re-basing an rfile: the new file lists the same records with the same
// texts, BASE and base select what they selected, the file shrinks where
// the history drifted from its first version, and a file that is not plain,
// or a new file that does not read back as planned, is refused.
#include "store/history/rfile_rebase.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "delta/encode.h"
#include "platform/stream.h"
#include "store/rfile/checksum.h"
#include "store/rfile/rfile.h"
#include "store/rfile/rfile_write.h"
#include "store/history/select.h"
#include "store/history/version_list.h"
#include "store/history/version_text.h"
#include "tests/support/rfile_writer.h"
#include "tests/support/run.h"

namespace vorn {
namespace {

using testing::RfileBuilder;
using testing::TempDir;

constexpr int32_t kNow = 1500000000;  // the moment the lists are read at

// A history that drifts: every version edits the one before it (lines
// dropped, lines added), so that later versions share less and less with
// the first.  Versions carry text checksums and record checksums, some
// their delta elsewhere rather than inline; aliases, live and expired
// markers and a second domain lie between them.
struct History {
  RfileBuilder builder;
  std::vector<std::string> texts;
};

// Each line is dropped with chance 1 in drop, and followed by a new line
// with chance 1 in add.
std::string next_text(std::mt19937& rng, const std::string& text, int step, unsigned drop, unsigned add) {
  std::string out;
  for (size_t pos = 0; pos < text.size();) {
    const size_t end = text.find('\n', pos) + 1;
    if (rng() % drop != 0) out += text.substr(pos, end - pos);
    if (rng() % add == 0) out += "line " + std::to_string(step) + "." + std::to_string(rng() % 100000) + "\n";
    pos = end;
  }
  return out;
}

uint32_t flags_of(uint32_t f) { return f | VR_RECORD_CHECKSUM; }

History drifting_history(unsigned seed, int versions, unsigned drop = 8, unsigned add = 6) {
  std::mt19937 rng(seed);
  History h;
  std::string base;
  for (int i = 0; i < 120; ++i) base += "first line " + std::to_string(i) + " of " + std::to_string(seed) + "\n";
  h.builder.set_base(base);
  h.builder.add_table({.name = "1.1", .flags = flags_of(VR_BASE | VR_CHECKSUM), .mtime = 1000, .ctime = 1000,
                       .size = static_cast<int32_t>(base.size()),
                       .dev = static_cast<int32_t>(version_checksum(base.data(), base.size(), nullptr, 0, "1.1"))});
  h.builder.add_table({.name = "LATEST>1.1", .flags = flags_of(VR_ALIAS), .mtime = 1000, .ctime = 1000});
  h.texts.push_back(base);
  std::string text = base;
  for (int v = 2; v <= versions; ++v) {
    text = next_text(rng, text, v, drop, add);
    const std::string name = "1." + std::to_string(v);
    std::string delta;
    EXPECT_TRUE(delta_encode(base, text, &delta));
    const bool checksum = rng() % 4 != 0;  // some as older writers left them
    const bool elsewhere = rng() % 5 == 0;
    const int32_t domain = rng() % 7 == 0 ? 2 : 1;
    h.builder.add_appended(
        {.name = name, .flags = flags_of((elsewhere ? 0u : VR_INLINE) | (checksum ? VR_CHECKSUM : 0u)),
         .mtime = 1000 + 10 * v, .ctime = 2000 + 10 * v, .size = static_cast<int32_t>(text.size()),
         .dev = checksum ? static_cast<int32_t>(version_checksum(text.data(), text.size(), delta.data(),
                                                                 delta.size(), name.c_str()))
                         : 0,
         .domain = domain, .data = delta, .data_elsewhere = elsewhere});
    h.builder.add_appended({.name = "LATEST>" + name, .flags = flags_of(VR_ALIAS), .mtime = 1000 + 10 * v,
                            .ctime = 2000 + 10 * v, .domain = domain});
    if (v % 5 == 0)
      h.builder.add_appended({.name = "edit<" + name, .flags = flags_of(kMarkerFlags),
                              .mtime = v % 10 == 0 ? kNow + 1000 : kNow - 1000, .ctime = 2000 + 10 * v + 1});
    h.texts.push_back(text);
  }
  return h;
}

// The re-based bytes of an rfile as a writer makes them: planned, then
// checked as read back.  Empty when the plan refuses.
std::string rebased_bytes(const std::string& bytes, RebasePlan* plan_out = nullptr) {
  std::string copy = bytes;
  plat::StreamPtr s(plat::kqnew(copy.data(), copy.size(), plat::KQ_MEM_READ));
  RebasePlan plan;
  if (!plan_rebase(s.get(), static_cast<int64_t>(copy.size()), &plan)) return "";
  std::string out = plan.bytes;
  plat::StreamPtr t(plat::kqnew(out.data(), out.size(), plat::KQ_MEM_READ));
  EXPECT_TRUE(check_rebased(plan, t.get()));
  if (plan_out != nullptr) *plan_out = plan;
  return out;
}

VersionList list_at(const std::string& path) {
  RfileHandle h;
  plat::StreamPtr s = open_rfile(path.c_str(), "r", &h);
  return s ? read_version_list(s.get(), h.header, kNow) : VersionList();
}

// Every version's text by name.
std::map<std::string, std::string> texts_of(const std::string& path) {
  std::map<std::string, std::string> out;
  RfileHandle h;
  plat::StreamPtr s = open_rfile(path.c_str(), "r", &h);
  if (!s) return out;
  VersionList list = read_version_list(s.get(), h.header, kNow);
  for (const VersionNode* n = list.get(); n != nullptr; n = n->next) {
    if (!holds_text(n->record)) continue;
    VersionText text;
    out[n->record.name()] = rebuild_version(h, n->record, &text) == 0
                                ? std::string(reinterpret_cast<const char*>(text.bytes), static_cast<size_t>(text.size))
                                : "no text";
  }
  return out;
}

// A record as a reader compares it: the fields a re-base rewrites (the
// flags it clears, where the delta lies, the checksums over it) left out.
std::string visible(const VersionRecord& r) {
  VersionRecord x = copy_record(r);
  x.set_flags(x.flags() & ~(VR_INLINE | VR_BASE | VR_WAS_BASE));
  x.set_data_offset(0);
  x.set_data_size(0);
  if (holds_text(x) && x.is(VR_CHECKSUM)) x.stat_set(stat_off::st_dev, 0);
  x.stat_set(stat_off::record_sum, 0);
  return std::string(reinterpret_cast<const char*>(x.raw), kRecordMax);
}

// The selected record's name for expr, or "none".
std::string selected(const std::string& path, const char* expr, int domain = 0) {
  RfileHandle h;
  plat::StreamPtr s = open_rfile(path.c_str(), "r", &h);
  const VersionRecord* out = nullptr;
  VersionList list;
  if (!s || select_version(s.get(), h.header, expr, domain, &out, kSelectFollowAlias, &list) != 0 || out == nullptr)
    return "none";
  return out->name();
}

TEST(RebaseTest, ARebasedRfileListsTheSameRecordsTextsAndSelections) {
  for (unsigned seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    History h = drifting_history(seed, 40);
    TempDir dir;
    const std::string bytes = h.builder.bytes();
    const std::string rebased = rebased_bytes(bytes);
    ASSERT_FALSE(rebased.empty());
    ASSERT_TRUE(dir.write_file("old", bytes));
    ASSERT_TRUE(dir.write_file("new", rebased));

    // The same records in the same order, and behind them only the aliases
    // that keep BASE and base (one per domain).
    VersionList a = list_at(dir.file("old")), b = list_at(dir.file("new"));
    std::vector<std::string> was, now;
    for (const VersionNode* n = a.get(); n != nullptr; n = n->next) was.push_back(visible(n->record) + n->alias.value_or(""));
    std::vector<std::string> added;
    for (const VersionNode* n = b.get(); n != nullptr; n = n->next) {
      if (std::string(n->record.name()) == "BASE" || std::string(n->record.name()) == "base") {
        EXPECT_TRUE(n->record.is(VR_ALIAS));
        EXPECT_EQ(n->alias.value_or(""), "1.1");
        added.push_back(n->record.name());
        continue;
      }
      now.push_back(visible(n->record) + n->alias.value_or(""));
    }
    EXPECT_EQ(was, now);
    EXPECT_EQ(added.size(), 4u);  // two names, two domains
    const std::map<std::string, std::string> texts = texts_of(dir.file("old"));
    ASSERT_EQ(texts.size(), h.texts.size());
    EXPECT_EQ(texts_of(dir.file("new")), texts);
    // Offsets counted from BASE, and past the first version, land where
    // they did: the re-base's aliases take no place in time order.
    for (const char* expr : {"BASE", "base", "LATEST", "1.7", "1.1+3", "1.5-2", "LATEST-2", "1.9/BASE", "BASE+1",
                             "BASE+2", "base+3", "1.1-1", "1.2-1", "1.2-2", "BASE-1"}) {
      SCOPED_TRACE(expr);
      EXPECT_EQ(selected(dir.file("new"), expr), selected(dir.file("old"), expr));
    }
    EXPECT_EQ(selected(dir.file("new"), "BASE", 2), "1.1");

    // No record is the base any more; a second re-base adds no alias.
    RfileHeader header;
    std::memcpy(header.raw, rebased.data(), kHeaderSize);
    for (const VersionNode* n = b.get(); n != nullptr; n = n->next) EXPECT_FALSE(n->record.is(VR_BASE));
    EXPECT_GT(rebased_delta_total(header), 0);
    const std::string again = rebased_bytes(rebased);
    ASSERT_TRUE(dir.write_file("again", again));
    EXPECT_EQ(texts_of(dir.file("again")), texts);
    size_t count_new = 0, count_again = 0;
    for (const VersionNode* n = b.get(); n != nullptr; n = n->next) ++count_new;
    VersionList c = list_at(dir.file("again"));
    for (const VersionNode* n = c.get(); n != nullptr; n = n->next) ++count_again;
    EXPECT_EQ(count_again, count_new);
    EXPECT_EQ(selected(dir.file("again"), "BASE"), "1.1");
  }
}

TEST(RebaseTest, AHistoryThatDriftsFromItsFirstVersionShrinks) {
  // Lines added here and there, now and then one dropped.
  History h = drifting_history(99, 150, 300, 30);
  const std::string bytes = h.builder.bytes();
  const std::string rebased = rebased_bytes(bytes);
  ASSERT_FALSE(rebased.empty());
  EXPECT_LT(rebased.size() * 2, bytes.size()) << bytes.size() << " -> " << rebased.size();
}

TEST(RebaseTest, AFileNotPlainEnoughIsRefused) {
  History h = drifting_history(5, 10);
  const std::string good = h.builder.bytes();
  ASSERT_FALSE(rebased_bytes(good).empty());
  const size_t second = h.builder.appended_offset_of(2);  // the version 1.3's record
  RfileBuilder two_bases = h.builder;
  two_bases.add_appended({.name = "9.9", .flags = VR_BASE, .mtime = 5, .ctime = 5, .size = 10});
  RfileBuilder alias_with_data = h.builder;
  alias_with_data.add_appended({.name = "X>1.2", .flags = VR_ALIAS | VR_INLINE, .data = "abc"});
  RfileBuilder bad_delta = h.builder;
  bad_delta.add_appended({.name = "1.99", .flags = VR_INLINE, .size = 3, .data = "not a delta"});
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"no rfile", testing::overwrite_at(good, 0, "VORM")},
      {"a torn tail", good + std::string(40, '\0')},
      {"a record that fails its checksum", testing::overwrite_at(good, second + 60, "\x7f")},
      {"two base records", two_bases.bytes()},
      {"an alias with data", alias_with_data.bytes()},
      {"a version that cannot be rebuilt", bad_delta.bytes()},
      {"a table end inside a record", testing::overwrite_i32(good, 28, decode_i32(
                                                                           reinterpret_cast<const uint8_t*>(good.data()) + 28) - 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string copy = c.bytes;
    plat::StreamPtr s(plat::kqnew(copy.data(), copy.size(), plat::KQ_MEM_READ));
    RebasePlan plan;
    EXPECT_FALSE(plan_rebase(s.get(), static_cast<int64_t>(copy.size()), &plan));
  }
}

// The bytes with the one at offset changed, whatever it was.
std::string flipped(std::string bytes, size_t offset) {
  bytes[offset] = static_cast<char>(bytes[offset] ^ 0x01);
  return bytes;
}

TEST(RebaseTest, ANewFileThatDoesNotReadBackAsPlannedFailsTheCheck) {
  History h = drifting_history(7, 20);
  RebasePlan plan;
  const std::string rebased = rebased_bytes(h.builder.bytes(), &plan);
  ASSERT_FALSE(rebased.empty());
  RfileHeader header;
  std::memcpy(header.raw, rebased.data(), kHeaderSize);
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"a byte of the base text", testing::overwrite_at(rebased, kHeaderSize + 5, "#")},
      {"a byte of a delta", flipped(rebased, static_cast<size_t>(header.base_offset() + header.base_size() + 9))},
      {"a byte of a record", testing::overwrite_at(rebased, header.table_offset() + 110, "#")},
      {"cut short", rebased.substr(0, rebased.size() - 1)},
      {"a byte more", rebased + "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string copy = c.bytes;
    plat::StreamPtr t(plat::kqnew(copy.data(), copy.size(), plat::KQ_MEM_READ));
    EXPECT_FALSE(check_rebased(plan, t.get()));
  }
}

// How many times the bytes hold what.
size_t occurrences(const std::string& bytes, const std::string& what) {
  size_t n = 0;
  for (size_t at = bytes.find(what); at != std::string::npos; at = bytes.find(what, at + 1)) ++n;
  return n;
}

// A LATEST alias record as a fixture lays it out: where it lies, its
// target's number, domain, check-in time, and whether it is sealed.
struct LatestAt {
  bool table;
  int target;
  int32_t domain, ctime;
  bool sealed = true;
};

// Versions 1.1 (the base, in the table area) to 1.6 (appended), and the
// LATEST aliases given.
std::string history_with_latest(const std::vector<LatestAt>& latest) {
  RfileBuilder b;
  std::string base;
  for (int i = 0; i < 80; ++i) base += "common line " + std::to_string(i) + "\n";
  b.set_base(base);
  b.add_table({.name = "1.1",
               .flags = flags_of(VR_BASE | VR_CHECKSUM),
               .mtime = 1000,
               .ctime = 1000,
               .size = static_cast<int32_t>(base.size()),
               .dev = static_cast<int32_t>(version_checksum(base.data(), base.size(), nullptr, 0, "1.1"))});
  std::string text = base;
  for (int v = 2; v <= 6; ++v) {
    for (int i = 0; i < 40; ++i) text += "added in " + std::to_string(v) + ", line " + std::to_string(i) + "\n";
    std::string delta;
    EXPECT_TRUE(delta_encode(base, text, &delta));
    const std::string name = "1." + std::to_string(v);
    b.add_appended({.name = name,
                    .flags = flags_of(VR_INLINE | VR_CHECKSUM),
                    .mtime = 1000 + 10 * v,
                    .ctime = 2000 + 10 * v,
                    .size = static_cast<int32_t>(text.size()),
                    .dev = static_cast<int32_t>(
                        version_checksum(text.data(), text.size(), delta.data(), delta.size(), name.c_str())),
                    .data = delta});
  }
  for (const LatestAt& l : latest) {
    testing::RecordFields r{.name = "LATEST>1." + std::to_string(l.target),
                            .flags = l.sealed ? flags_of(VR_ALIAS) : VR_ALIAS,
                            .mtime = 1000 + 10 * l.target,
                            .ctime = l.ctime,
                            .domain = l.domain};
    if (l.table)
      b.add_table(r);
    else
      b.add_appended(r);
  }
  return b.bytes();
}

// A re-base leaves out the LATEST aliases that a later one of their
// domain supersedes, and only where no reader could tell: the lists, the
// selections of LATEST in every domain and the choice without expression
// stay what they were.
TEST(RebaseTest, SupersededLatestAliasesAreLeftOutWhereNoReaderCanTell) {
  const struct {
    const char* what;
    std::vector<LatestAt> latest;
    size_t kept;
  } cases[] = {
      {"one domain", {{false, 2, 1, 2020}, {false, 3, 1, 2030}, {false, 4, 1, 2040}, {false, 6, 1, 2060}}, 1},
      {"a later check-in time written earlier wins",
       {{false, 2, 1, 2020}, {false, 5, 1, 2090}, {false, 6, 1, 2060}},
       1},
      {"equal times: the table area's record, read last, stays",
       {{true, 1, 1, 2060}, {false, 5, 1, 2050}, {false, 6, 1, 2060}},
       1},
      {"two domains, their order kept",
       {{false, 2, 1, 2020}, {false, 3, 2, 2030}, {false, 5, 1, 2050}, {false, 4, 2, 2040}, {false, 6, 2, 2035}},
       2},
      // Domain 1's first LATEST is read before domain 2's, its last after
      // it: left alone, the nodes would change places.
      {"two domains whose order would change", {{false, 2, 1, 2020}, {false, 3, 2, 2030}, {false, 5, 1, 2050}}, 3},
      {"a record without record checksum keeps its domain's",
       {{false, 2, 1, 2020, false}, {false, 3, 1, 2030}, {false, 4, 2, 2040}, {false, 6, 2, 2060}},
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bytes = history_with_latest(c.latest);
    const std::string rebased = rebased_bytes(bytes);
    ASSERT_FALSE(rebased.empty());
    EXPECT_EQ(occurrences(rebased, "LATEST>"), c.kept);
    TempDir dir;
    ASSERT_TRUE(dir.write_file("old", bytes));
    ASSERT_TRUE(dir.write_file("new", rebased));
    VersionList a = list_at(dir.file("old")), b = list_at(dir.file("new"));
    std::vector<std::string> was, now;
    for (const VersionNode* n = a.get(); n != nullptr; n = n->next)
      was.push_back(visible(n->record) + n->alias.value_or(""));
    for (const VersionNode* n = b.get(); n != nullptr; n = n->next)
      if (std::string(n->record.name()) != "BASE" && std::string(n->record.name()) != "base")
        now.push_back(visible(n->record) + n->alias.value_or(""));
    EXPECT_EQ(now, was);
    for (int domain : {0, 1, 2}) {
      SCOPED_TRACE(domain);
      for (const char* expr : {"LATEST", "LATEST-1", "LATEST+0", "<Jan 1 2000 00:00>"})
        EXPECT_EQ(selected(dir.file("new"), expr, domain), selected(dir.file("old"), expr, domain)) << expr;
      EXPECT_EQ(selected(dir.file("new"), nullptr, domain), selected(dir.file("old"), nullptr, domain));
    }
  }
}

// The delta bytes of every version of the rfile bytes, by name.
std::map<std::string, std::string> deltas_of(const std::string& bytes) {
  std::map<std::string, std::string> out;
  TempDir dir;
  EXPECT_TRUE(dir.write_file("f", bytes));
  VersionList list = list_at(dir.file("f"));
  for (const VersionNode* n = list.get(); n != nullptr; n = n->next)
    if (holds_text(n->record) && !n->record.is(VR_BASE))
      out[n->record.name()] =
          bytes.substr(static_cast<size_t>(n->record.data_offset()), static_cast<size_t>(n->record.data_size()));
  return out;
}

// A journal re-based at its tenth version (the base is that version's
// text, and no record carries VR_BASE), then grown by ten more lines, one
// a check-in.  The new base begins with the old one, so the old deltas
// still rebuild their versions from it: the small ones (the first ten
// versions, each one copy) stay byte for byte, the later ones are encoded
// anew and shrink.
TEST(RebaseTest, DeltasThatStillRebuildFromABaseThatGrewAtItsEndAreKept) {
  RfileBuilder b;
  std::vector<std::string> texts;
  std::string text;
  std::mt19937 rng(11);
  for (int v = 1; v <= 20; ++v) {
    for (int i = 0; i < 3; ++i) text += "entry " + std::to_string(rng()) + ": " + std::to_string(rng()) + "\n";
    texts.push_back(text);
  }
  const std::string& base = texts[9];
  b.set_base(base);
  for (int v = 1; v <= 20; ++v) {
    const std::string& t = texts[static_cast<size_t>(v - 1)];
    std::string delta;
    ASSERT_TRUE(delta_encode(base, t, &delta));
    const std::string name = "1." + std::to_string(v);
    b.add_appended(
        {.name = name,
         .flags = flags_of(VR_INLINE | VR_CHECKSUM),
         .mtime = 1000 + 10 * v,
         .ctime = 2000 + 10 * v,
         .size = static_cast<int32_t>(t.size()),
         .dev = static_cast<int32_t>(version_checksum(t.data(), t.size(), delta.data(), delta.size(), name.c_str())),
         .data = delta});
  }
  b.add_appended({.name = "LATEST>1.20", .flags = flags_of(VR_ALIAS), .mtime = 1200, .ctime = 2200});
  const std::string bytes = b.bytes();
  const std::string rebased = rebased_bytes(bytes);
  ASSERT_FALSE(rebased.empty());
  const std::map<std::string, std::string> was = deltas_of(bytes), now = deltas_of(rebased);
  ASSERT_EQ(was.size(), 20u);
  ASSERT_EQ(now.size(), 20u);
  for (int v = 1; v <= 20; ++v) {
    const std::string name = "1." + std::to_string(v);
    SCOPED_TRACE(name);
    if (v <= 10)
      EXPECT_EQ(now.at(name), was.at(name));
    else
      EXPECT_LT(now.at(name).size(), was.at(name).size());
  }
  TempDir dir;
  ASSERT_TRUE(dir.write_file("old", bytes));
  ASSERT_TRUE(dir.write_file("new", rebased));
  EXPECT_EQ(texts_of(dir.file("new")), texts_of(dir.file("old")));
}

// The rule for files whose newest text begins with the base text: the
// deltas added since the last re-base must reach kRebaseFrom and a third
// of the file, and a try comes at most eight times as the versions
// double.
TEST(RebaseTest, AFileThatGrewAtItsEndIsRebasedOnceItsNewDeltasHoldAThirdOfIt) {
  const struct {
    int64_t versions, deltas, last, size;
    bool wanted;
  } cases[] = {
      {1000, 400000, 100000, 900000, true},   // 300 KB added, a third of 900 KB
      {1000, 399999, 100000, 900000, false},  // just short of a third
      {1000, kRebaseFrom + 10, 10, 3 * kRebaseFrom, true},
      {1000, kRebaseFrom + 9, 10, 3 * kRebaseFrom, false},  // too little to matter
      {1001, 400000, 100000, 900000, false},                // between tries: 1,000 and 1,120
      {1120, 400000, 100000, 900000, true},
      {7, 400000, 0, 900000, true},  // few versions: every one may try
      {0, 400000, 0, 900000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.versions) + " " + std::to_string(c.deltas) + " " + std::to_string(c.last) + " " +
                 std::to_string(c.size));
    EXPECT_EQ(rebase_extends_wanted(c.versions, c.deltas, c.last, c.size), c.wanted);
  }
}

// Re-bases are tried where the number of versions has grown by a quarter
// at least since the last place: the multiples of a quarter of the highest
// power of two in the count.
TEST(RebaseTest, TriesComeWhereTheVersionsHaveGrownByAQuarter) {
  std::vector<int64_t> at;
  for (int64_t n = -1; n <= 100; ++n)
    if (rebase_checkpoint(n)) at.push_back(n);
  EXPECT_EQ(at, (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 14, 16, 20, 24, 28, 32, 40, 48, 56, 64, 80, 96}));
  EXPECT_TRUE(rebase_checkpoint(int64_t{7} << 40));
  EXPECT_FALSE(rebase_checkpoint((int64_t{7} << 40) + 1));
  EXPECT_FALSE(rebase_checkpoint((int64_t{1} << 41) + (int64_t{1} << 38)));
  EXPECT_TRUE(rebase_checkpoint(INT64_MAX - (INT64_MAX >> 2) - 0));
}

TEST(RebaseTest, TheRuleWaitsForTheDeltasToGrowPastWhatTheyWere) {
  const struct {
    int64_t deltas, newest, last;
    bool wanted;
    int64_t texts = 0, last_texts = 0;  // the versions' text bytes now and at the last re-base
  } cases[] = {
      {kRebaseFrom - 1, 100, 0, false},         // too little to matter
      {kRebaseFrom, 100, 0, true},              // never re-based, past the start
      {3 * 100000 / 2, 100000, 0, false},       // 1.5 times the newest text: not yet
      {3 * 100000 / 2 + 1, 100000, 0, true},    // past it
      {3 * 400000 / 2, 100000, 400000, false},  // 1.5 times what the last re-base left: not yet
      {3 * 400000 / 2 + 1, 100000, 400000, true},
      // The texts must have grown by half since the last re-base, so that
      // the re-bases of a history cost no more than about three times its
      // check-ins.
      {3 * 400000 / 2 + 1, 100000, 400000, false, 1499999, 1000000},
      {3 * 400000 / 2 + 1, 100000, 400000, true, 1500000, 1000000},
      {3 * 400000 / 2 + 1, 100000, 400000, false, int64_t{1} << 40, INT32_MAX},  // the word saturated
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.deltas) + " " + std::to_string(c.newest) + " " + std::to_string(c.last) + " " +
                 std::to_string(c.texts) + " " + std::to_string(c.last_texts));
    EXPECT_EQ(rebase_wanted(c.deltas, c.newest, c.last, c.texts, c.last_texts), c.wanted);
  }
}

}  // namespace
}  // namespace vorn
