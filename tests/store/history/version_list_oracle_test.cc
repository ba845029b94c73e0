// The version list built in n log n against the construction it replaced
// (tests/support/version_list_oracle): both read the same bytes and must
// give the same list, node for node, on every generated rfile.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "store/history/version_list.h"
#include "tests/support/rfile_writer.h"
#include "tests/support/run.h"
#include "tests/support/version_list_oracle.h"

namespace vorn {
namespace {

using testing::RecordFields;
using testing::RfileBuilder;

constexpr int64_t kNow = 1700000000;
constexpr size_t kTableEndAt = 28;

// Node for node: the record's bytes, the alias text and its presence.
void expect_same_lists(const VersionNode* got, const VersionNode* want, const std::string& what) {
  size_t i = 0;
  for (; got != nullptr && want != nullptr; got = got->next, want = want->next, ++i) {
    const VersionRecord g = copy_record(got->record), w = copy_record(want->record);
    ASSERT_EQ(std::memcmp(g.raw, w.raw, sizeof g.raw), 0)
        << what << ": node " << i << " is " << got->record.name() << "/" << got->record.domain() << ", want "
        << want->record.name() << "/" << want->record.domain() << " (size " << want->record.st_size() << ")";
    ASSERT_EQ(got->alias, want->alias) << what << ": node " << i << " " << want->record.name();
  }
  EXPECT_EQ(got, nullptr) << what << ": more nodes than the reference after " << i;
  EXPECT_EQ(want, nullptr) << what << ": fewer nodes than the reference: " << i;
}

void compare_on(plat::Stream* s, const std::string& what) {
  RfileHeader h;
  if (read_header(s, &h) != 0) return;
  VersionList want = testing::reference_version_list(s, h, kNow);
  // The reference leaves the stream wherever it stopped: the new reader
  // must not depend on the stream's position.
  VersionList got = read_version_list(s, h, kNow);
  expect_same_lists(got.get(), want.get(), what);
}

class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }

  // Names over a small alphabet, so that they repeat, share prefixes and sort
  // as prefixes of each other; '<' and '>' make marker and alias forms.
  std::string word() {
    static const char kLetters[] = {'a', 'b', 'a', 'b', '1', '<', '>', '\xe9', 'B'};
    if (pick(40) == 0) return std::string(static_cast<size_t>(200 + pick(56)), 'a');  // up to 255
    std::string w;
    const int n = pick(6);
    for (int i = 0; i < n; ++i) w += kLetters[pick(sizeof kLetters)];
    return w;
  }

  RecordFields record(const std::vector<std::string>& pool, int serial) {
    RecordFields r;
    r.name = pool[static_cast<size_t>(pick(static_cast<int>(pool.size())))];
    r.domain = 1 + pick(3);
    r.ctime = pick(4);  // equal check-in times are common
    r.mtime = static_cast<int32_t>(kNow) - 50 + pick(100);
    r.size = serial;  // tells every record apart
    switch (pick(10)) {
      case 0:
      case 1: {
        // A marker on a name of the pool, its text a name of the pool too,
        // expiring around now: before, at, or after it.
        r.flags = VR_MARKER | (pick(2) ? VR_INLINE : 0);
        if (pick(5) != 0) r.name += "<" + pool[static_cast<size_t>(pick(static_cast<int>(pool.size())))];
        static const int32_t kExpiry[] = {-100000, -1, 0, 1, 100000};
        r.mtime = static_cast<int32_t>(kNow) + kExpiry[pick(5)];
        break;
      }
      case 2:
      case 3:
        // An alias, with a target or (no '>') without one.
        r.flags = VR_ALIAS | (pick(8) == 0 ? VR_MARKER : 0);
        if (pick(4) != 0) r.name += ">" + pool[static_cast<size_t>(pick(static_cast<int>(pool.size())))];
        break;
      case 4:
      case 5:
        r.flags = VR_INLINE;
        // Now and then long enough to leave a sparse stretch of the file.
        r.data = std::string(pick(30) == 0 ? static_cast<size_t>(20000 + pick(80000)) : static_cast<size_t>(pick(40)),
                             'd');
        break;
      case 6:
        r.data = "elsewhere";
        r.data_elsewhere = true;
        break;
      case 7:
        r.flags = VR_BASE;
        break;
      default:
        break;
    }
    if (r.name.size() > static_cast<size_t>(kNameMax)) r.name.resize(static_cast<size_t>(kNameMax));
    return r;
  }

  std::string rfile() {
    std::vector<std::string> pool;
    const int names = 1 + pick(12);
    for (int i = 0; i < names; ++i) pool.push_back(word());
    RfileBuilder b;
    b.set_base("base\n");
    const int n = pick(60);
    for (int i = 0; i < n; ++i) {
      RecordFields r = record(pool, i);
      if (pick(3) == 0)
        b.add_appended(std::move(r));
      else
        b.add_table(std::move(r));
    }
    std::string bytes = b.bytes();
    // Now and then a damaged file: the table ending inside a record, or the
    // file cut short.
    if (pick(10) == 0 && bytes.size() > 48)
      bytes = testing::overwrite_i32(bytes, kTableEndAt, 48 + pick(static_cast<int>(bytes.size()) - 48));
    if (pick(10) == 0) bytes = testing::cut_to(bytes, static_cast<size_t>(pick(static_cast<int>(bytes.size()) + 1)));
    return bytes;
  }

 private:
  std::mt19937 rng_;
};

TEST(VersionListAgainstReference, RandomRfilesGiveTheSameList) {
  Generator gen(20261218);
  testing::TempDir dir;
  for (int c = 0; c < 3000; ++c) {
    std::string bytes = gen.rfile();
    const std::string what = "rfile " + std::to_string(c);
    plat::StreamPtr mem(plat::kqnew(bytes.data(), bytes.size(), plat::KQ_MEM_READ));
    compare_on(mem.get(), what + " in memory");
    if (c % 10 == 0) {
      // Through a file stream too: blocks read at offsets, not memory.
      ASSERT_TRUE(dir.write_file("f", bytes));
      plat::StreamPtr file(plat::kqopen(dir.file("f").c_str(), "r"));
      ASSERT_NE(file, nullptr);
      compare_on(file.get(), what + " as a file");
    }
    if (::testing::Test::HasFailure()) return;
  }
}

// Records sorted by name, as check-ins of ascending names append them,
// with one or a few out of place: long runs that need no lookup, then
// repeats and other domains of names met before.
TEST(VersionListAgainstReference, RecordsMostlyInNameOrderGiveTheSameList) {
  Generator gen(5150);
  for (int c = 0; c < 500; ++c) {
    std::vector<std::string> pool;
    const int names = 1 + gen.pick(40);
    for (int i = 0; i < names; ++i) pool.push_back(gen.word());
    std::vector<RecordFields> records;
    const int n = gen.pick(80);
    for (int i = 0; i < n; ++i) records.push_back(gen.record(pool, i));
    std::stable_sort(records.begin(), records.end(),
                     [](const RecordFields& a, const RecordFields& b) { return a.name < b.name; });
    if (n > 1 && gen.pick(2) == 0) {
      std::swap(records[static_cast<size_t>(gen.pick(n))], records.back());
    } else {
      // A few records moved behind the others, as an alias moved after
      // every check-in or a name checked in late: now and then several
      // of them between the same two names.
      for (int moved = gen.pick(1 + n / 8); moved > 0; --moved) {
        const auto from = records.begin() + gen.pick(n);
        RecordFields r = std::move(*from);
        records.erase(from);
        records.push_back(std::move(r));
      }
    }
    // All in the table, all appended, or the later ones appended (read
    // first) as after check-ins into an existing rfile.
    RfileBuilder b;
    const int layout = gen.pick(3);
    const size_t table = layout == 0 ? records.size() : layout == 1 ? 0 : records.size() - records.size() / 4;
    for (size_t i = 0; i < records.size(); ++i)
      i < table ? b.add_table(std::move(records[i])) : b.add_appended(std::move(records[i]));
    std::string bytes = b.bytes();
    plat::StreamPtr mem(plat::kqnew(bytes.data(), bytes.size(), plat::KQ_MEM_READ));
    compare_on(mem.get(), "sorted rfile " + std::to_string(c));
    if (::testing::Test::HasFailure()) return;
  }
}

// A long run of names in order, then names that belong before its end:
// several between the same two names, others of a name of the run in
// another domain, one in front of all.
TEST(VersionListAgainstReference, LateNamesGoBetweenTheirNeighbours) {
  std::vector<RecordFields> run;
  for (int i = 0; i < 40; ++i) run.push_back({.name = "n" + std::to_string(10 + i), .size = i});
  struct Case {
    const char* what;
    std::vector<RecordFields> late;
  } cases[] = {
      {"one gap", {{.name = "n15b", .size = 100}, {.name = "n15a", .size = 101}, {.name = "n15c", .size = 102}}},
      {"other domains", {{.name = "n20", .size = 100, .domain = 2}, {.name = "n20", .size = 101, .domain = 3},
                         {.name = "n20a", .size = 102}, {.name = "n12", .size = 103, .domain = 2}}},
      {"in front", {{.name = "a", .size = 100}, {.name = "b", .size = 101}, {.name = "n30x", .size = 102}}},
  };
  for (const Case& c : cases) {
    RfileBuilder b;
    for (const RecordFields& r : run) b.add_table(r);
    for (const RecordFields& r : c.late) b.add_table(r);
    std::string bytes = b.bytes();
    plat::StreamPtr mem(plat::kqnew(bytes.data(), bytes.size(), plat::KQ_MEM_READ));
    compare_on(mem.get(), c.what);
  }
}

// Both areas in name order, the table area's names falling between the
// appended area's at every spacing: the two chains merge in runs of every
// length, one name to the whole chain, from either area.
TEST(VersionListAgainstReference, AreasInOrderMergeInRunsOfEveryLength) {
  constexpr int kAppended = 80;
  auto run_name = [](int i) { return "n" + std::to_string(100 + i); };
  struct Case {
    const char* what;
    std::vector<int> after;  // a table name just after these appended ones (-1: in front of all)
  } cases[] = {
      {"in front of all", {-1}},
      {"behind all", {kAppended - 1}},
      {"one in the middle", {40}},
      {"widening gaps", {0, 1, 3, 6, 10, 15, 21, 28, 36, 45, 55, 66, 78}},
      {"narrowing gaps", {-1, 31, 47, 62, 70, 75, 77, 78, 79}},
      {"after every one", {}},
      {"several in one gap", {5, 5, 5, 60, 60}},
  };
  for (const Case& c : cases) {
    std::vector<int> after = c.after;
    if (after.empty())
      for (int i = 0; i < kAppended; ++i) after.push_back(i);
    RfileBuilder b;
    for (int i = 0; i < kAppended; ++i) b.add_appended({.name = run_name(i), .size = i});
    std::vector<std::string> table;
    for (size_t k = 0; k < after.size(); ++k)
      table.push_back((after[k] < 0 ? std::string("n0") : run_name(after[k])) + "t" + std::to_string(k));
    std::sort(table.begin(), table.end());
    for (size_t k = 0; k < table.size(); ++k) b.add_table({.name = table[k], .size = 1000 + static_cast<int>(k)});
    std::string bytes = b.bytes();
    plat::StreamPtr mem(plat::kqnew(bytes.data(), bytes.size(), plat::KQ_MEM_READ));
    compare_on(mem.get(), c.what);
  }
}

// Aliases whose targets outgrow the room of their nodes, which are made
// anew: one that sorts before its area's names (out of place, rewritten
// after every check-in) and one that sorts among them (a node of the
// area's chain, linked from the one before it), in the appended area and
// in the table.
TEST(VersionListAgainstReference, AliasesThatOutgrowTheirNodesGiveTheSameList) {
  auto version = [](int i) {
    char name[8];
    std::snprintf(name, sizeof name, "v%03d", i);
    return std::string(name);
  };
  auto target = [&](int i) { return version(i) + std::string(static_cast<size_t>(7 * (i % 30)), 'x'); };
  struct Case {
    const char* what;
    const char* alias;  // rewritten after each version from the fifth on
    bool in_table;
  } cases[] = {
      {"in front of the area's names", "LATEST", false},
      {"among the area's names", "v0055", false},
      {"in front of the table's names", "LATEST", true},
      {"among the table's names", "v0055", true},
  };
  for (const Case& c : cases) {
    RfileBuilder b;
    b.add_appended({.name = "a", .size = 0});
    for (int i = 1; i <= 60; ++i) {
      std::vector<RecordFields> records = {{.name = version(i), .ctime = i, .size = i}};
      if (i >= 5)
        records.push_back({.name = std::string(c.alias) + ">" + target(i), .flags = VR_ALIAS, .ctime = i, .size = 100 + i});
      for (RecordFields& r : records) c.in_table ? b.add_table(std::move(r)) : b.add_appended(std::move(r));
    }
    std::string bytes = b.bytes();
    plat::StreamPtr mem(plat::kqnew(bytes.data(), bytes.size(), plat::KQ_MEM_READ));
    compare_on(mem.get(), c.what);
  }
}

// Name bytes a careless or hostile writer leaves: a full-size record
// without its terminator (the buffer's last byte stands for it), a
// terminator inside the name with text behind it, a '>' only behind the
// terminator, and names equal in their first 24 bytes or more.
TEST(VersionListAgainstReference, OddNameBytesGiveTheSameList) {
  const std::string full(kNameMax, 'n');
  const std::string alias_full = std::string(200, 'a') + ">" + std::string(kNameMax - 201, 't');
  const std::string long_prefix(40, 'p');
  struct Case {
    const char* what;
    std::vector<RecordFields> records;
  } cases[] = {
      {"full size",
       {{.name = full, .ctime = 1, .size = 1},
        {.name = full, .ctime = 2, .size = 2},
        {.name = alias_full, .flags = VR_ALIAS, .ctime = 1, .size = 3},
        {.name = alias_full.substr(0, 200), .flags = VR_ALIAS, .ctime = 2, .size = 4}}},
      {"terminator inside",
       {{.name = std::string("ab\0cd", 5), .ctime = 1, .size = 1},
        {.name = "ab", .ctime = 1, .size = 2},
        {.name = std::string("x>y\0z>w", 7), .flags = VR_ALIAS, .size = 3},
        {.name = std::string("x\0>w", 4), .flags = VR_ALIAS, .ctime = 1, .size = 4},
        {.name = std::string("\0q", 2), .size = 5}}},
      {"long equal prefixes",
       {{.name = long_prefix, .size = 1},
        {.name = long_prefix + "a", .size = 2},
        {.name = long_prefix + "a", .size = 3, .domain = 2},
        {.name = long_prefix + "b", .size = 4},
        {.name = long_prefix + "a", .ctime = 5, .size = 5},
        {.name = long_prefix.substr(0, 24), .size = 6},
        {.name = long_prefix.substr(0, 23), .size = 7},
        {.name = long_prefix + "\xff", .size = 8},
        {.name = long_prefix + "b", .size = 9, .domain = 3}}},
  };
  for (const Case& c : cases) {
    for (bool appended : {false, true}) {
      RfileBuilder b;
      for (const RecordFields& r : c.records) appended ? b.add_appended(r) : b.add_table(r);
      std::string bytes = b.bytes();
      // Full-size records lose their terminator.
      for (size_t i = 0; i < c.records.size(); ++i) {
        if (c.records[i].name.size() < static_cast<size_t>(kNameMax)) continue;
        const size_t at = appended ? b.appended_offset_of(i) : b.table_offset_of(i);
        bytes = testing::overwrite_at(bytes, at + kRecordMax - 1, "X");
      }
      plat::StreamPtr mem(plat::kqnew(bytes.data(), bytes.size(), plat::KQ_MEM_READ));
      compare_on(mem.get(), std::string(c.what) + (appended ? ", appended" : ", in the table"));
    }
  }
}

// Records spread over many blocks of the record walk: long runs of records
// with small inline data, records alone between long stretches of data,
// and records that straddle the end of a block.
TEST(VersionListAgainstReference, LargeFilesReadInBlocksGiveTheSameList) {
  std::mt19937 rng(7);
  RfileBuilder b;
  b.set_base(std::string(70000, 'b'));
  for (int i = 0; i < 4000; ++i) {
    RecordFields r{.name = "v" + std::to_string(rng() % 3000), .flags = VR_INLINE,
                 .ctime = static_cast<int32_t>(rng() % 50), .size = i, .domain = 1 + static_cast<int32_t>(rng() % 2)};
    const unsigned kind = rng() % 100;
    r.data = std::string(kind == 0 ? 70000 + rng() % 70000 : kind < 5 ? 17000 + rng() % 5000 : rng() % 300, 'x');
    if (i % 7 == 0)
      b.add_table(std::move(r));
    else
      b.add_appended(std::move(r));
  }
  testing::TempDir dir;
  ASSERT_TRUE(b.write(dir.file("f")));
  plat::StreamPtr file(plat::kqopen(dir.file("f").c_str(), "r"));
  ASSERT_NE(file, nullptr);
  compare_on(file.get(), "large file");
}

// Thousands of records in no order, enough for the list to be sorted
// outright: names equal in their first 8, 16 or 24 bytes or more and
// different after them, or different only in the last byte of the first 8;
// each name in many domains; repeats with equal and unequal check-in
// times; markers and aliases among them.
TEST(VersionListAgainstReference, ManyRecordsInNoOrderGiveTheSameList) {
  std::mt19937 rng(4321);
  const std::string prefixes[] = {"",  "abcdefg", "abcdefgh", "abcdefghijklmnop", "abcdefghijklmnopqrstuvwx",
                                  std::string(30, 'p')};
  auto name = [&] {
    std::string n = prefixes[rng() % std::size(prefixes)];
    for (int k = static_cast<int>(rng() % 5); k > 0; --k) n += "ab1\xe9"[rng() % 4];
    return n;
  };
  RfileBuilder b;
  for (int i = 0; i < 8000; ++i) {
    RecordFields r{.name = name(), .mtime = static_cast<int32_t>(kNow - 50 + rng() % 100),
                   .ctime = static_cast<int32_t>(rng() % 4), .size = i,
                   .domain = 1 + static_cast<int32_t>(rng() % 8)};
    switch (rng() % 10) {
      case 0:
        r.flags = VR_MARKER;
        r.name += "<" + name();
        r.mtime = static_cast<int32_t>(kNow - 1 + rng() % 3);
        break;
      case 1:
        r.flags = VR_ALIAS;
        r.name += ">" + name();
        break;
      default:
        break;
    }
    rng() % 4 == 0 ? b.add_appended(std::move(r)) : b.add_table(std::move(r));
  }
  std::string bytes = b.bytes();
  plat::StreamPtr mem(plat::kqnew(bytes.data(), bytes.size(), plat::KQ_MEM_READ));
  compare_on(mem.get(), "in memory");
  testing::TempDir dir;
  ASSERT_TRUE(dir.write_file("f", bytes));
  plat::StreamPtr file(plat::kqopen(dir.file("f").c_str(), "r"));
  ASSERT_NE(file, nullptr);
  compare_on(file.get(), "as a file");
}

// Lists freed while others live, and lists built into the memory given
// back: every list keeps its own nodes, down to a last one-node list.
TEST(VersionListAgainstReference, ListsBuiltAndFreedInTurnKeepTheirNodes) {
  Generator gen(99);
  std::vector<std::string> files;
  auto build = [&](size_t i) {
    plat::StreamPtr s(plat::kqnew(files[i].data(), files[i].size(), plat::KQ_MEM_READ));
    RfileHeader h;
    return read_header(s.get(), &h) == 0 ? read_version_list(s.get(), h, kNow) : nullptr;
  };
  RfileBuilder one;
  one.add_table({.name = "alone", .size = 7});
  files.push_back(one.bytes());
  VersionList alone = build(0);
  ASSERT_NE(alone, nullptr);
  const VersionRecord alone_record = copy_record(alone->record);

  for (int round = 0; round < 2; ++round) {
    std::vector<VersionList> lists;
    for (size_t i = 0; i < 40; ++i) {
      files.push_back(gen.rfile());
      lists.push_back(build(files.size() - 1));
      if (i % 3 == 0) lists[i / 2].reset();  // free an earlier one
    }
    for (size_t i = 0; i < lists.size(); ++i) {
      if (!lists[i]) continue;
      VersionList again = build(files.size() - lists.size() + i);
      expect_same_lists(lists[i].get(), again.get(), "list " + std::to_string(i));
    }
  }
  const VersionRecord alone_now = copy_record(alone->record);
  EXPECT_EQ(std::memcmp(alone_now.raw, alone_record.raw, sizeof alone_record.raw), 0);
  EXPECT_EQ(alone->next, nullptr);
}

}  // namespace
}  // namespace vorn
