// Selection and marker lookups that lean on the list's name order (binary
// searches, walks that stop past a name, one walk that gathers the
// markers) against plain walks over every node, on lists whose names are
// hard on that order: prefixes of each other, bytes above 0x7f, aliases
// beside versions of the same name, several domains, markers on both sides
// of what they mark, alias chains and loops.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "platform/stream.h"
#include "store/diag.h"
#include "store/history/marker.h"
#include "store/rfile/rfile_write.h"
#include "store/history/select.h"
#include "tests/support/rfile_writer.h"

namespace vorn {
namespace {

using testing::RecordFields;
using testing::RfileBuilder;

// ---- Plain walks over every node: the answers the lookups must give. ----

bool takes_part(const VersionRecord& r, int flags) {
  return (flags & kSelectSkipMarkers) == 0 || !r.is(VR_MARKER);
}

std::vector<const VersionNode*> every_candidate(const VersionNode* list, int flags) {
  std::vector<const VersionNode*> out;
  for (const VersionNode* n = list; n != nullptr; n = n->next)
    if (takes_part(n->record, flags)) out.push_back(n);
  return out;
}

const VersionNode* walk_eval(const VersionNode* list, const char* expr, int domain, int flags) {
  if (expr == nullptr || std::strlen(expr) > static_cast<size_t>(kExprMax)) return nullptr;
  std::vector<const VersionNode*> cands = every_candidate(list, flags);
  const int n = static_cast<int>(cands.size());
  bool sorted = false;
  auto sort_once = [&] {
    if (sorted) return;
    std::stable_sort(cands.begin(), cands.end(), [](const VersionNode* a, const VersionNode* b) {
      return a->record.st_mtime() < b->record.st_mtime();
    });
    sorted = true;
  };
  std::string copy = expr;
  char* alts[kMaxAlternatives];
  const int nalts = split_fields(copy.data(), alts, kMaxAlternatives, '/');
  for (int a = 0; a < nalts; ++a) {
    char* body = alts[a];
    char* mark = std::strchr(body, '-');
    if (mark == nullptr) mark = std::strchr(body, '+');
    char sign = 0;
    long count = 0;
    if (mark != nullptr) {
      sign = *mark;
      *mark = '\0';
      count = std::strtol(mark + 1, nullptr, 10);
      sort_once();
    }
    int index;
    if (std::strpbrk(body, "<[") != nullptr) {
      int32_t lower = 0, upper = 0;
      const int first = pattern2time(body, &lower, &upper);
      if (first < 0) continue;
      sort_once();
      index = scan_window(cands.data(), n, lower, upper, domain, first);
    } else {
      index = find_name_index(cands.data(), n, body, domain);
    }
    if (index < 0) continue;
    if (sign != 0 && count != 0) {
      const long moved = sign == '+' ? index + count : index - count;
      if (moved < 0 || moved >= n) continue;
      index = static_cast<int>(moved);
    }
    return cands[index];
  }
  return nullptr;
}

const VersionRecord* walk_latest(const VersionNode* list, int domain, int flags) {
  const VersionRecord* chosen = nullptr;
  for (const VersionNode* n = list; n != nullptr; n = n->next) {
    const VersionRecord& r = n->record;
    if (!takes_part(r, flags) || std::strcmp(r.name(), "LATEST") != 0) continue;
    if (domain != 0) {
      if (r.domain() == domain) return &r;
    } else if (chosen == nullptr || r.st_mtime() > chosen->st_mtime()) {
      chosen = &r;
    }
  }
  if (chosen != nullptr) return chosen;
  for (const VersionNode* n = list; n != nullptr; n = n->next)
    if (takes_part(n->record, flags) && (chosen == nullptr || n->record.st_mtime() > chosen->st_mtime()))
      chosen = &n->record;
  return chosen;
}

const VersionRecord* walk_resolve(const VersionNode* list, const char* name, int flags, int depth) {
  if (depth > kAliasDepthMax) return nullptr;
  for (const VersionNode* n = list; n != nullptr; n = n->next) {
    if (!takes_part(n->record, flags) || std::strcmp(n->record.name(), name) != 0) continue;
    if (n->record.is(VR_ALIAS) && (flags & kSelectFollowAlias) != 0)
      return n->alias ? walk_resolve(list, n->alias.c_str(), flags, depth + 1) : nullptr;
    return &n->record;
  }
  return nullptr;
}

const VersionRecord* walk_find_record(const VersionNode* list, const char* name) {
  for (const VersionNode* n = list; n != nullptr; n = n->next)
    if (std::strcmp(n->record.name(), name) == 0) return &n->record;
  return nullptr;
}

// ---- Fixtures. ----

// Every record's times lie ahead of now, so that no marker has expired.
const int32_t kSoon = static_cast<int32_t>(std::time(nullptr)) + 86400;

RecordFields version(const std::string& name, int32_t mtime, int32_t domain, uint32_t flags = 0) {
  RecordFields r;
  r.name = name;
  r.flags = flags;
  r.mtime = kSoon + mtime;
  r.ctime = 1000 + mtime;
  r.domain = domain;
  return r;
}

RecordFields alias(const std::string& name, const std::string& target, int32_t mtime, int32_t domain) {
  return version(name + ">" + target, mtime, domain, VR_ALIAS);
}

RecordFields marker(const std::string& name, int32_t mtime, int32_t ctime, int32_t domain = 1) {
  RecordFields r = version(name, mtime, domain, kMarkerFlags);
  r.ctime = ctime;
  return r;
}

// The rfile of the records (all in the table area) and its list.
struct Listed {
  std::string bytes;
  RfileHeader header;
  plat::StreamPtr stream;
  VersionList list;

  explicit Listed(const std::vector<RecordFields>& records) {
    RfileBuilder b;
    for (const RecordFields& r : records) b.add_table(r);
    bytes = b.bytes();
    stream.reset(plat::kqnew(bytes.data(), bytes.size(), plat::KQ_MEM_READ));
    EXPECT_EQ(read_header(stream.get(), &header), 0);
    list = read_version_list(stream.get(), header);
  }
};

constexpr int kFlagSets[] = {0, kSelectFollowAlias, kSelectSkipMarkers,
                             kSelectFollowAlias | kSelectSkipMarkers};
constexpr int kDomains[] = {0, 1, 2, 3};

// Every lookup against its plain walk, for each expression, domain and
// flag set; nodes compared by identity, so that the first or last of
// several of a name must be the same one.
void expect_same_answers(const std::vector<RecordFields>& records, const std::vector<std::string>& exprs,
                         const std::vector<std::string>& names) {
  Listed l(records);
  const VersionNode* list = l.list.get();
  for (int flags : kFlagSets) {
    for (int domain : kDomains) {
      for (const std::string& e : exprs) {
        SCOPED_TRACE("expr '" + e + "' domain " + std::to_string(domain) + " flags " + std::to_string(flags));
        const VersionNode* want = walk_eval(list, e.c_str(), domain, flags);
        EXPECT_EQ(select_node(list, e.c_str(), domain, flags), want);
        const VersionRecord* got = nullptr;
        EXPECT_EQ(eval_selection(list, e.c_str(), domain, &got, flags), want != nullptr ? 0 : -1);
        if (want != nullptr) {
          EXPECT_EQ(got, &want->record);
        }

        // The whole selection over the rfile, with the marker of the
        // chosen version, against the walks over the list it hands out.
        VersionList again;
        const VersionRecord* chosen = nullptr;
        const VersionRecord* on_it = nullptr;
        const int rc = select_version(l.stream.get(), l.header, e.c_str(), domain, &chosen, flags, &again, &on_it);
        const VersionNode* w = walk_eval(again.get(), e.c_str(), domain, flags);
        const VersionRecord* wr = w != nullptr ? &w->record : nullptr;
        if (wr != nullptr && wr->is(VR_ALIAS) && (flags & kSelectFollowAlias) != 0)
          wr = walk_resolve(again.get(), wr->name(), flags, 0);
        ASSERT_EQ(rc, wr != nullptr ? 0 : -1);
        EXPECT_EQ(chosen, wr);
        EXPECT_EQ(on_it, wr != nullptr ? find_marker(again.get(), wr->name()) : nullptr);
      }
      SCOPED_TRACE("domain " + std::to_string(domain) + " flags " + std::to_string(flags));
      const VersionRecord* latest = nullptr;
      const VersionRecord* want_latest = walk_latest(list, domain, flags);
      EXPECT_EQ(select_latest(list, domain, &latest, flags), want_latest != nullptr ? 0 : -1);
      if (want_latest != nullptr) {
        EXPECT_EQ(latest, want_latest);
      }

      VersionList again;
      const VersionRecord* chosen = nullptr;
      const VersionRecord* on_it = nullptr;
      select_version(l.stream.get(), l.header, nullptr, domain, &chosen, flags, &again, &on_it);
      const VersionRecord* wr = walk_latest(again.get(), domain, flags);
      if (wr != nullptr && wr->is(VR_ALIAS) && (flags & kSelectFollowAlias) != 0)
        wr = walk_resolve(again.get(), wr->name(), flags, 0);
      EXPECT_EQ(chosen, wr);
      EXPECT_EQ(on_it, wr != nullptr ? find_marker(again.get(), wr->name()) : nullptr);
    }
    for (const std::string& n : names) {
      SCOPED_TRACE("name '" + n + "' flags " + std::to_string(flags));
      EXPECT_EQ(resolve_alias(list, n.c_str(), flags, 0), walk_resolve(list, n.c_str(), flags, 0));
    }
  }
  for (const std::string& n : names) {
    SCOPED_TRACE("record '" + n + "'");
    EXPECT_EQ(find_record(list, n.c_str()), walk_find_record(list, n.c_str()));
  }
}

class SelectOrderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    ::testing::internal::CaptureStdout();  // "can find the base"
  }
  void TearDown() override { ::testing::internal::GetCapturedStdout(); }
};

// Names asked for in every case: each fixture's names, their prefixes and
// extensions, names between them and past the last.
const std::vector<std::string> kNames = {
    "", "a", "ab", "abc", "ab\x7f", "ab\x80", "ab\xff", "ab\xff\x01", "b", "LATEST", "LATESTX", "LATES",
    "BASE", "base", "v1", "v10", "v2", "t<v1", "t<", "zz", "\xff", "\x01"};

std::vector<std::string> expressions_over(const std::vector<std::string>& names) {
  std::vector<std::string> exprs = names;
  for (const std::string& n : names) {
    if (n.empty()) continue;
    exprs.push_back(n + "+1");
    exprs.push_back(n + "-1");
    exprs.push_back("zz/" + n);
    exprs.push_back(n + "/a");
  }
  for (const char* e : {"/", "LATEST+0", "<Jan 1 1990 00:00>", "[Jan 1 1990 00:00>/ab", "q/LATEST-2", "BASE+1"})
    exprs.push_back(e);
  return exprs;
}

TEST_F(SelectOrderTest, NamesThatArePrefixesOrDifferAboveSeventySeven) {
  expect_same_answers({version("a", 5, 1), version("ab", 3, 1), version("abc", 9, 2), version("ab\x7f", 1, 1),
                       version("ab\x80", 7, 2), version("ab\xff", 2, 1), version("ab\xff\x01", 4, 1),
                       version("\xff", 6, 2)},
                      expressions_over(kNames), kNames);
}

TEST_F(SelectOrderTest, OneNameInSeveralDomains) {
  // The same names in domains 1, 2 and 3, in different orders of arrival,
  // and a name only in domain 2 between them.
  expect_same_answers({version("ab", 4, 2), version("ab", 2, 1), version("ab", 6, 3), version("abc", 1, 2),
                       version("b", 3, 3), version("b", 5, 1), version("LATEST", 2, 2), version("LATEST", 8, 1),
                       version("v1", 7, 1, VR_BASE), version("v1", 1, 2)},
                      expressions_over(kNames), kNames);
}

TEST_F(SelectOrderTest, AliasesBesideVersionsOfTheirName) {
  // An alias node is named by the text before its '>': LATEST>v10 stands
  // beside a version named LATEST of another domain, and ab>... beside ab.
  expect_same_answers({alias("LATEST", "v10", 9, 1), version("LATEST", 3, 2), version("v1", 1, 1),
                       version("v10", 2, 1), version("v2", 4, 2), alias("ab", "v2", 5, 2), version("ab", 6, 1),
                       alias("b", "ab", 7, 1)},
                      expressions_over(kNames), kNames);
}

TEST_F(SelectOrderTest, AliasChainsLoopsAndBrokenTargets) {
  // LATEST -> b -> ab -> v2 resolves; a -> abc -> a loops; zz names a
  // version that does not exist.  The chain runs back and forth in name
  // order, so a walk for a target may not start where the last one ended.
  std::vector<RecordFields> records = {alias("LATEST", "b", 1, 1), alias("b", "ab", 2, 1), alias("ab", "v2", 3, 1),
                                       version("v2", 4, 1),        alias("a", "abc", 5, 1), alias("abc", "a", 6, 1),
                                       alias("v1", "zz", 7, 1)};
  // Eleven aliases in a row: c0 -> c1 -> ... -> c10 -> v2.
  for (int i = 0; i <= 10; ++i)
    records.push_back(alias("c" + std::to_string(i), i < 10 ? "c" + std::to_string(i + 1) : "v2", 10 + i, 1));
  std::vector<std::string> names = kNames;
  for (const char* n : {"c0", "c1", "c5", "c10"}) names.push_back(n);
  expect_same_answers(records, expressions_over(names), names);

  // The lengths of chain that stay within the limit resolve; the whole
  // chain is one alias too many.
  Listed l(records);
  EXPECT_NE(resolve_alias(l.list.get(), "c1", kSelectFollowAlias, 0), nullptr);
  EXPECT_EQ(resolve_alias(l.list.get(), "c0", kSelectFollowAlias, 0), nullptr);
  EXPECT_EQ(resolve_alias(l.list.get(), "a", kSelectFollowAlias, 0), nullptr);
}

TEST_F(SelectOrderTest, MarkersBeforeAndAfterWhatTheyMark) {
  // "a<v1" sorts before v1 and "t<v1" after it; "t<" lies on every
  // version; "zz<ab" sorts after everything.  Equal check-in times go to
  // the first in list order.
  expect_same_answers({version("v1", 1, 1), version("v2", 2, 1), version("ab", 3, 2), marker("a<v1", 40, 5),
                       marker("t<v1", 30, 7), marker("t<", 50, 6), marker("zz<ab", 60, 9), marker("b<ab", 10, 9),
                       marker("LATEST", 70, 8), alias("LATEST", "v2", 4, 2)},
                      expressions_over(kNames), kNames);
}

// Hundreds of records: a name search crosses many stretches of the list,
// whose first names may be prefixes of the names between them, and
// markers and aliases stand among the versions all along.
TEST_F(SelectOrderTest, LongListsWithNamesAllAlong) {
  std::vector<RecordFields> records;
  std::vector<std::string> names = {"", "LATEST", "BASE", "v", "v1", "v10", "v100", "v99", "v999", "w", "t<v5"};
  for (int i = 0; i < 400; ++i) {
    const std::string v = "v" + std::to_string(i);
    records.push_back(version(v, (i * 37) % 101, 1 + i % 3, i == 250 ? VR_BASE : 0));
    if (i % 7 == 0) records.push_back(version(v, (i * 11) % 97, 2));
    if (i % 13 == 0) records.push_back(marker("t<" + v, i % 5, 2000 + i));
    if (i % 17 == 0) records.push_back(alias(v + "a", "v" + std::to_string((i * 3) % 400), i % 9, 1));
    if (i % 50 == 0) {
      names.push_back(v);
      names.push_back(v + "a");
      names.push_back(v + "0");
      names.push_back("t<" + v);
    }
  }
  records.push_back(marker("t<", 3, 5000));
  records.push_back(alias("LATEST", "v399", 1, 1));
  records.push_back(version("v\xff", 2, 1));
  names.push_back("v\xff");
  std::vector<std::string> exprs = names;
  for (const char* e : {"v150+3", "v0-1", "zz/v399", "<Jan 1 1990 00:00>"}) exprs.push_back(e);
  expect_same_answers(records, exprs, names);
}

// Random lists over the names above: what no fixture thought of.
TEST_F(SelectOrderTest, RandomListsOfAwkwardNames) {
  const std::vector<std::string> plain = {"a", "ab", "abc", "ab\x7f", "ab\x80", "ab\xff", "LATEST", "BASE", "v1",
                                          "v10", "v2", "\xff"};
  std::mt19937 rng(20270101);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  std::vector<std::string> exprs;
  for (const std::string& n : plain) {
    exprs.push_back(n);
    exprs.push_back(n + "+1");
  }
  for (const char* e : {"", "/", "zz/ab", "base", "LATEST-1", "<Jan 1 1990 00:00>", "t<v1"}) exprs.push_back(e);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<RecordFields> records;
    const size_t count = 1 + pick(14);
    for (size_t i = 0; i < count; ++i) {
      const std::string& name = plain[pick(plain.size())];
      const int32_t t = static_cast<int32_t>(pick(6));
      const int32_t domain = 1 + static_cast<int32_t>(pick(2));
      switch (pick(5)) {
        case 0:
          records.push_back(alias(name, plain[pick(plain.size())], t, domain));
          break;
        case 1:
          records.push_back(marker((pick(2) != 0 ? "t<" : "u<") + (pick(3) != 0 ? name : std::string()), t,
                                   static_cast<int32_t>(pick(4)), domain));
          break;
        default:
          records.push_back(version(name, t, domain, pick(4) == 0 ? VR_BASE : 0));
          break;
      }
    }
    expect_same_answers(records, exprs, {"a", "ab\x80", "LATEST", "v1", "t<v1", "zz"});
  }
}

}  // namespace
}  // namespace vorn
