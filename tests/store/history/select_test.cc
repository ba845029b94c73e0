// Selection expressions over version lists read from fixture rfiles.
#include "store/history/select.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "platform/stream.h"
#include "store/diag.h"
#include "tests/support/rfile_writer.h"

namespace vorn {
namespace {

using testing::RecordFields;
using testing::RfileBuilder;

// Jun 30 of the current year, 10:20:00 UTC: dates without a year are read
// in the current year, so the fixtures live there.
int32_t june30_1020() {
  time_t now = std::time(nullptr);
  struct tm tm;
  gmtime_r(&now, &tm);
  tm.tm_mon = 5;
  tm.tm_mday = 30;
  tm.tm_hour = 10;
  tm.tm_min = 20;
  tm.tm_sec = 0;
  return static_cast<int32_t>(timegm(&tm));
}

int current_year() {
  time_t now = std::time(nullptr);
  struct tm tm;
  gmtime_r(&now, &tm);
  return tm.tm_year + 1900;
}

// An rfile image and the version list read from it.
struct Fixture {
  std::string bytes;
  VersionList list;

  explicit Fixture(const RfileBuilder& b) : bytes(b.bytes()) {
    plat::StreamPtr s(plat::kqnew(bytes.data(), bytes.size(), plat::KQ_MEM_READ));
    RfileHeader h;
    EXPECT_EQ(read_header(s.get(), &h), 0);
    list = read_version_list(s.get(), h);
  }

  // The name of the record the expression selects, or "-" for none.
  std::string select(const std::string& expr, int domain = 0) const {
    const VersionRecord* r = nullptr;
    if (eval_selection(list.get(), expr.c_str(), domain, &r) != 0) return "-";
    return r->name();
  }
};

RecordFields rec(const std::string& name, int32_t mtime, int32_t domain, uint32_t flags = 0) {
  RecordFields s;
  s.name = name;
  s.mtime = mtime;
  s.ctime = mtime;
  s.domain = domain;
  s.flags = flags;
  return s;
}

class SelectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

// Name order (list order) and version-time order differ:
//   list order:   a  a+1  b  c  d  e
//   sorted order: b  e  c  d  a+1  a
RfileBuilder main_rfile(int32_t t0) {
  RfileBuilder b;
  b.set_base("base text\n");
  b.add_table(rec("a", t0 + 120, 1));           // 10:22:00
  b.add_table(rec("a+1", t0 + 90, 2));          // 10:21:30
  b.add_table(rec("b", t0 - 3600, 1, VR_BASE)); // 09:20:00
  b.add_table(rec("c", t0 + 30, 2));            // 10:20:30
  b.add_table(rec("d", t0 + 59, 1));            // 10:20:59
  b.add_table(rec("e", t0, 2));                 // 10:20:00
  return b;
}

struct Case {
  std::string expr;
  int domain;
  std::string want;
};

TEST_F(SelectTest, ExpressionsOverOneList) {
  const int32_t t0 = june30_1020();
  const std::string y = std::to_string(current_year());
  Fixture f(main_rfile(t0));
  ASSERT_TRUE(f.list);

  const std::vector<Case> cases = {
      // names and fallbacks
      {"c", 0, "c"},
      {"zz", 0, "-"},
      {"LATEST", 0, "e"},  // greatest name: list order
      {"", 0, "-"},  // no alternatives at all
      {"BASE", 0, "b"},
      {"base", 0, "b"},
      {"Base", 0, "-"},
      // offsets sort by version time first, even with N = 0
      {"LATEST+0", 0, "a"},
      {"LATEST-0", 0, "a"},
      {"c+1", 0, "d"},
      {"c-1", 0, "e"},
      {"c+3", 0, "a"},
      {"c+ 2", 0, "a+1"},
      {"c--1", 0, "d"},
      {"c+x", 0, "c"},
      {"b-1", 0, "-"},  // off the earliest end
      {"a+1", 0, "-"},  // body a, off the latest end
      {"a+1-2", 0, "c"},  // body a+1, two places earlier
      {"b-1/c", 0, "c"},
      {"a+1/b", 0, "b"},
      // alternatives
      {"zz/c", 0, "c"},
      {"zz/yy", 0, "-"},
      {"/c", 0, "e"},
      {"zz//c", 0, "e"},
      {"c/", 0, "c"},
      {"zz/", 0, "-"},
      {"/", 0, "e"},
      // the sort done by an earlier alternative stays for later ones
      {"zz/LATEST", 0, "e"},
      {"b-1/LATEST", 0, "a"},
      {"zz+0/", 0, "-"},  // a trailing / adds no alternative
      {"zz+0//", 0, "a"},
      {"<Jun 30>/LATEST", 0, "e"},        // an unreadable window does not sort
      {"[Jun 30 09:00]/LATEST", 0, "a"},  // a readable one does, even when empty
      // windows: the four bracket kinds
      {"[Jun 30 10:20]", 0, "e"},
      {"<Jun 30 10:20]", 0, "d"},
      {"[Jun 30 10:20>", 0, "e"},
      {"<Jun 30 10:20>", 0, "a"},
      {"[Jun 30 10:20:31>", 0, "d"},
      {"[Jun 30 10:20:30]", 0, "c"},
      {"[Jun 30 10:20:31]", 0, "-"},
      {"<Jun 30 10:20:30]", 0, "c"},
      {"<Jun 30 10:20:00]", 0, "d"},  // second 0 widens to 59
      {"[Jun 30 09:00]", 0, "-"},
      {"<Jun 30 09:00]", 0, "-"},
      // the four date forms
      {"[Jun 30 " + y + " 10:20:30]", 0, "c"},
      {"[Jun 30 10:20:59]", 0, "d"},
      {"[Jun 30 " + y + " 10:21]", 0, "a+1"},
      {"[Jun 30 10:22]", 0, "a"},
      // surrounding text is ignored; window followed by an offset
      {"x[Jun 30 10:20]y", 0, "e"},
      {"[Jun 30 10:20]+1", 0, "c"},
      {"<Jun 30 10:20]-1", 0, "c"},
      // unreadable windows fail and the next alternative is tried
      {"<Jun 30>", 0, "-"},
      {"<Jun 30>/c", 0, "c"},
      {"[Jun 30 10:20", 0, "-"},
      {"[Jun 30 10:20/c", 0, "c"},
      {"[]", 0, "-"},
      {"<Junxxxxxxxx 30 10:20>", 0, "a"},   // 11-letter month word is read
      {"<Junxxxxxxxxx 30 10:20>", 0, "-"},  // 12 letters: refused
      {"<Jun123456789 30 10:20>", 0, "-"},  // not cut into month and day
      // domains
      {"c", 1, "-"},
      {"c", 2, "c"},
      {"zz/c", 2, "c"},
      {"LATEST", 1, "e"},  // falls back to the last slot, whatever its domain
      {"BASE", 2, "b"},
      {"[Jun 30 10:20>", 1, "d"},
      {"[Jun 30 10:20>", 2, "e"},
      {"<Jun 30 10:20]", 2, "c"},
      {"<Jun 30 10:20>", 1, "a"},
      {"<Jun 30 10:20>", 2, "a+1"},
      {"[Jun 30 10:20:59]", 2, "-"},
      {"c+1", 2, "d"},  // the offset steps over every domain
  };
  for (const Case& c : cases) {
    EXPECT_EQ(f.select(c.expr, c.domain), c.want) << "expr \"" << c.expr << "\" domain " << c.domain;
  }
}

TEST_F(SelectTest, BufferLimits) {
  const int32_t t0 = june30_1020();
  Fixture f(main_rfile(t0));

  // 2047 characters are read; one more and the whole expression fails.
  EXPECT_EQ(f.select("c/" + std::string(2045, 'z')), "c");
  EXPECT_EQ(f.select("c/" + std::string(2046, 'z')), "-");

  // A window content of 1023 characters is read, 1024 are refused.
  const std::string date = "Jun 30 10:20";
  EXPECT_EQ(f.select("<" + date + std::string(1023 - date.size(), ' ') + ">"), "a");
  EXPECT_EQ(f.select("<" + date + std::string(1024 - date.size(), ' ') + ">"), "-");
  EXPECT_EQ(f.select("<" + date + std::string(1024 - date.size(), ' ') + ">/c"), "c");

  // At most 50 alternatives are looked at.
  std::string many;
  for (int i = 0; i < 49; ++i) many += "zz/";
  EXPECT_EQ(f.select(many + "c"), "c");
  EXPECT_EQ(f.select("zz/" + many + "c"), "-");
}

// A window whose content is no date selects what it always did, and the
// selection keeps why, for the reason line after "not existed".
TEST_F(SelectTest, WindowsThatAreNoDateSayWhy) {
  Fixture f(main_rfile(june30_1020()));
  const std::string forms =
      "write \"Jun 30 2026 10:20\", \"Jun 30 10:20\", \"Jun 30 2026 10:20:59\" or \"Jun 30 10:20:59\"";
  struct Problem {
    std::string expr, want, problem;
  };
  const std::vector<Problem> cases = {
      // The first '-' cuts the window into an offset.
      {"[2026-12-01 10:00]", "-", "\"2026-12-01 10:00\" is not a date: " + forms + "; a '-' or '+' starts an offset"},
      {"<Dec 1 2026]", "-", "\"Dec 1 2026\" is not a date: " + forms},
      {"<Jun 30>", "-", "\"Jun 30\" is not a date: " + forms},
      {"<Dec 1 2026 10:00", "-", "\"<Dec 1 2026 10:00\" has no closing bracket: end the window with ']' or '>'"},
      // Fits a form, but the date reader refuses it.
      {"<Feb 30 2026 10:00]", "-", "\"Feb 30 2026 10:00\" is not a date (February 2026 has no day 30): " + forms},
      {"[Jux 30 10:20]", "-", "\"Jux 30 10:20\" is not a date (\"Jux\" is not a month): " + forms},
      {"<Septembers 1 10:00]", "-", "\"Septembers 1 10:00\" is not a date (\"Septembers\" is not a month): " + forms},
      {"<Septemberss 1 10:00]", "-", "\"Septemberss 1 10:00\" is not a date (\"Septemberss\" is not a month): " + forms},
      {"<Septembersss 1 10:00]", "-", "\"Septembersss 1 10:00\" is not a date: " + forms},  // longer than a month word
      // The first window that is no date is the one told of.
      {"<Jun 30>/zz/<Dec 1 2026]", "-", "\"Jun 30\" is not a date: " + forms},
      {"<" + std::string(100, 'x') + ">", "-", "\"" + std::string(64, 'x') + "...\" is not a date: " + forms},
      // Dates, names and empty windows have nothing wrong with them.
      {"[Jun 30 10:20]", "e", ""},
      {"[Jun 30 09:00]", "-", ""},
      {"zz", "-", ""},
  };
  for (const Problem& c : cases) {
    EXPECT_EQ(f.select(c.expr), c.want) << c.expr;
    EXPECT_EQ(last_selection_problem(), c.problem) << c.expr;
  }

  // Told once, on standard error, then forgotten.
  EXPECT_EQ(f.select("<Jun 30>"), "-");
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  report_selection_problem("f");
  report_selection_problem("f");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("f: \"Jun 30\" is not a date: "), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_STREQ(last_selection_problem(), "");
}

TEST_F(SelectTest, EmptyOrMissingExpressionSelectsNothing) {
  Fixture f(main_rfile(june30_1020()));
  const VersionRecord* r = nullptr;
  EXPECT_EQ(eval_selection(f.list.get(), "", 0, &r), -1);
  EXPECT_EQ(eval_selection(f.list.get(), nullptr, 0, &r), -1);
  EXPECT_EQ(eval_selection(nullptr, "LATEST", 0, &r), -1);
  EXPECT_EQ(eval_selection(nullptr, "", 0, &r), -1);
}

TEST_F(SelectTest, MissingBaseIsReported) {
  RfileBuilder b;
  b.add_table(rec("1.1", 100, 1));
  b.add_table(rec("1.2", 200, 1));
  Fixture f(b);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(f.select("BASE"), "-");
  EXPECT_EQ(f.select("base/1.1"), "1.1");
  EXPECT_EQ(f.select("1.3/1.1"), "1.1");
  EXPECT_EQ(f.select("1.3/1.9"), "-");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "can find the base\ncan find the base\n");
}

// Records named LATEST and BASE take precedence over the fallbacks.
TEST_F(SelectTest, LatestAndBaseAsNames) {
  RfileBuilder b;
  b.add_table(rec("1.1", 100, 1, VR_BASE));
  b.add_table(rec("LATEST", 300, 2));  // inserted first: stands first
  b.add_table(rec("LATEST", 100, 1));
  b.add_table(rec("BASE", 50, 2));
  b.add_table(rec("zz", 400, 1));
  Fixture f(b);

  EXPECT_EQ(f.select("BASE"), "BASE");
  EXPECT_EQ(f.select("BASE", 1), "1.1");  // no BASE record in domain 1
  EXPECT_EQ(f.select("base"), "1.1");

  // Domain 0: the later one in the current order.
  const VersionRecord* r = nullptr;
  ASSERT_EQ(eval_selection(f.list.get(), "LATEST", 0, &r), 0);
  EXPECT_EQ(r->domain(), 1);
  ASSERT_EQ(eval_selection(f.list.get(), "/", 1, &r), 0);  // an empty alternative
  EXPECT_EQ(r->domain(), 1);
  ASSERT_EQ(eval_selection(f.list.get(), "LATEST", 2, &r), 0);
  EXPECT_EQ(r->domain(), 2);
  ASSERT_EQ(eval_selection(f.list.get(), "LATEST", 3, &r), 0);
  EXPECT_STREQ(r->name(), "zz");  // the last slot
  // Sorted first: the LATEST records are the only candidates of that name,
  // the later one by version time wins.
  ASSERT_EQ(eval_selection(f.list.get(), "LATEST+0", 0, &r), 0);
  EXPECT_EQ(r->st_mtime(), 300);

  // No expression: of several LATEST the greatest version time.
  ASSERT_EQ(select_latest(f.list.get(), 0, &r), 0);
  EXPECT_STREQ(r->name(), "LATEST");
  EXPECT_EQ(r->domain(), 2);
  ASSERT_EQ(select_latest(f.list.get(), 1, &r), 0);
  EXPECT_EQ(r->domain(), 1);
  ASSERT_EQ(select_latest(f.list.get(), 3, &r), 0);
  EXPECT_STREQ(r->name(), "zz");  // greatest version time of the list
}

TEST_F(SelectTest, SelectLatestWithoutLatestRecord) {
  RfileBuilder b;
  b.add_table(rec("1.1", 500, 1));
  b.add_table(rec("1.2", 700, 2));
  b.add_table(rec("1.3", 700, 1));  // same time, later in list order
  b.add_table(rec("1.4", 600, 1));
  Fixture f(b);
  const VersionRecord* r = nullptr;
  for (int domain : {0, 1, 2}) {
    ASSERT_EQ(select_latest(f.list.get(), domain, &r), 0);
    EXPECT_STREQ(r->name(), "1.2") << domain;
  }
  EXPECT_EQ(select_latest(nullptr, 0, &r), -1);
}

TEST_F(SelectTest, SeveralLatestInDomainZeroTieGoesToFirst) {
  RfileBuilder b;
  b.add_table(rec("LATEST", 300, 2));
  b.add_table(rec("LATEST", 300, 1));
  b.add_table(rec("LATEST", 200, 3));
  Fixture f(b);
  const VersionRecord* r = nullptr;
  ASSERT_EQ(select_latest(f.list.get(), 0, &r), 0);
  EXPECT_EQ(r->domain(), 2);
}

// An unexpired marker's version time is its expiry time.
TEST_F(SelectTest, UnexpiredMarkerTakesPart) {
  const int32_t expiry = static_cast<int32_t>(std::time(nullptr)) + 86400;
  RfileBuilder b;
  b.add_table(rec("1.1", 100, 1, VR_BASE));
  b.add_table(rec("1.2", 200, 1));
  b.add_table(rec("0edit<1.2", expiry, 1, VR_MARKER | VR_INLINE));
  Fixture f(b);
  EXPECT_EQ(f.select("LATEST"), "1.2");
  EXPECT_EQ(f.select("LATEST+0"), "0edit<1.2");
  EXPECT_EQ(f.select("<Jan 1 1970 0:0>"), "0edit<1.2");
  EXPECT_EQ(f.select("0edit<1.2"), "-");  // '<' makes it a window
  const VersionRecord* r = nullptr;
  ASSERT_EQ(select_latest(f.list.get(), 0, &r), 0);
  EXPECT_STREQ(r->name(), "0edit<1.2");
}

// With kSelectSkipMarkers the markers are not candidates at all: windows,
// offsets, names, the LATEST fallback, select_latest and alias chains see
// only the other records.
TEST_F(SelectTest, SkippingMarkersPassesOverThemEverywhere) {
  const int32_t t0 = june30_1020();
  // A day after both now and t0: unexpired, and later than every version
  // in the first half of the year too.
  const int32_t expiry = std::max(static_cast<int32_t>(std::time(nullptr)), t0) + 86400;
  RfileBuilder b;
  b.add_table(rec("1.1", t0 - 60, 1, VR_BASE));
  b.add_table(rec("1.2", t0, 1));
  // Sorts last by name and, by its expiry, by time.
  b.add_table(rec("zz<1.2", expiry, 1, VR_MARKER | VR_INLINE));
  b.add_table(rec("toz>zz<1.2", t0, 1, VR_ALIAS));
  Fixture f(b);
  struct Skip {
    const char* expr;
    const char* with_markers;  // what the listing selects
    const char* skipped;       // what a check-out selects
  } cases[] = {
      {"LATEST", "zz<1.2", "toz"},  // the last slot in name order
      {"LATEST+0", "zz<1.2", "toz"},  // equal times keep list order
      {"LATEST-1", "toz", "1.2"},
      {"1.2+1", "toz", "toz"},
      {"toz+1", "zz<1.2", "-"},
      {"<Jun 30 10:20>", "zz<1.2", "toz"},
      {"[Jun 30 10:20:01>", "zz<1.2", "-"},
      {"[Jun 30 10:20:01>/1.1", "zz<1.2", "1.1"},
  };
  for (const Skip& c : cases) {
    EXPECT_EQ(f.select(c.expr), c.with_markers) << c.expr;
    const VersionRecord* r = nullptr;
    const int rc = eval_selection(f.list.get(), c.expr, 0, &r, kSelectSkipMarkers);
    EXPECT_EQ(rc == 0 ? std::string(r->name()) : "-", c.skipped) << c.expr;
  }
  const VersionRecord* r = nullptr;
  ASSERT_EQ(select_latest(f.list.get(), 0, &r, kSelectSkipMarkers), 0);
  EXPECT_STREQ(r->name(), "1.2");
  // An alias that names a marker stands for nothing.
  EXPECT_NE(resolve_alias(f.list.get(), "toz", kSelectFollowAlias, 0), nullptr);
  EXPECT_EQ(resolve_alias(f.list.get(), "toz", kSelectFollowAlias | kSelectSkipMarkers, 0), nullptr);

  // A list of markers alone offers nothing to choose.
  RfileBuilder only;
  only.add_table(rec("zz<", expiry, 1, VR_MARKER | VR_INLINE));
  Fixture g(only);
  EXPECT_EQ(select_latest(g.list.get(), 0, &r, kSelectSkipMarkers), -1);
  EXPECT_EQ(eval_selection(g.list.get(), "LATEST", 0, &r, kSelectSkipMarkers), -1);
}

// Lists longer than any fixed candidate array.
TEST_F(SelectTest, LongLists) {
  RfileBuilder b;
  // Names v000..v299 with version times in reverse name order.
  for (int i = 0; i < 300; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "v%03d", i);
    b.add_table(rec(name, 10000 - i, 1 + i % 2));
  }
  Fixture f(b);
  EXPECT_EQ(f.select("v250"), "v250");
  EXPECT_EQ(f.select("LATEST"), "v299");
  EXPECT_EQ(f.select("LATEST+0"), "v000");
  EXPECT_EQ(f.select("v250+50"), "v200");
  EXPECT_EQ(f.select("v250-49"), "v299");
  EXPECT_EQ(f.select("v250-50"), "-");
  EXPECT_EQ(f.select("<Jan 1 1970 0:0>", 2), "v001");
  EXPECT_EQ(f.select("[Jan 1 1970 0:0>", 1), "v298");
}

TEST_F(SelectTest, Pattern2Time) {
  const int32_t t0 = june30_1020();
  const std::string y = std::to_string(current_year());
  struct W {
    std::string alt;
    int rc;
    int32_t lower, upper;
  };
  const std::vector<W> cases = {
      {"[Jun 30 10:20]", 1, t0, t0 + 59},
      {"[Jun 30 " + y + " 10:20:05]", 1, t0 + 5, t0 + 5},
      {"[Jun 30 10:20:00>", 1, t0, kTimeMax},
      {"<Jun 30 " + y + " 10:20]", 0, 0, t0 + 59},
      {"<Jun 30 10:20:07>", 0, 0, kTimeMax},
      {"1.2[Jun 30 10:20:07>tail", 1, t0 + 7, kTimeMax},
      {"Jun 30 10:20", -1, 0, 0},
      {"[Jun 30 10:20", -1, 0, 0},
      {"<Jun 30>", -1, 0, 0},
      {"<>", -1, 0, 0},
      {"<30 Jun 10:20>", -1, 0, 0},
  };
  for (const W& w : cases) {
    int32_t lower = -7, upper = -7;
    EXPECT_EQ(pattern2time(w.alt.c_str(), &lower, &upper), w.rc) << w.alt;
    if (w.rc >= 0) {
      EXPECT_EQ(lower, w.lower) << w.alt;
      EXPECT_EQ(upper, w.upper) << w.alt;
    }
  }
}

TEST_F(SelectTest, WindowTracesFollowDebugLevel) {
  const int saved = debug_level;
  int32_t lo, hi;
  debug_level = 5;
  ::testing::internal::CaptureStdout();
  pattern2time("[Jun 30 10:20]", &lo, &hi);
  pattern2time("<Jun 30>", &lo, &hi);
  pattern2time("[Jun 30", &lo, &hi);
  const std::string at5 = ::testing::internal::GetCapturedStdout();
  debug_level = 0;
  ::testing::internal::CaptureStdout();
  pattern2time("[Jun 30 10:20]", &lo, &hi);
  const std::string at0 = ::testing::internal::GetCapturedStdout();
  debug_level = saved;

  EXPECT_EQ(at5,
            "[5] pattern2time ++ [[Jun 30 10:20]]\n"
            "[5] parsing s<Jun 30 10:20> from<1> to <1>\n"
            "[3] tbuf [from] Jun 30 10:20:0\n"
            "[3] tbuf [to] Jun 30 10:20:59\n"
            "[5] pattern2time ++ [<Jun 30>]\n"
            "[5] parsing s<Jun 30> from<0> to <0>\n"
            "[5] can't scan --\n"
            "[5] pattern2time ++ [[Jun 30]\n");
  EXPECT_EQ(at0, "");
}

TEST_F(SelectTest, ScanWindowStopsPastUpperBound) {
  RfileBuilder b;
  b.add_table(rec("a", 10, 1));
  b.add_table(rec("b", 20, 2));
  b.add_table(rec("c", 30, 1));
  b.add_table(rec("d", 40, 2));
  Fixture f(b);
  std::vector<const VersionNode*> sorted;
  for (const VersionNode* n = f.list.get(); n; n = n->next) sorted.push_back(n);
  const int n = static_cast<int>(sorted.size());
  EXPECT_EQ(scan_window(sorted.data(), n, 15, 35, 0, 1), 1);
  EXPECT_EQ(scan_window(sorted.data(), n, 15, 35, 0, 0), 2);
  EXPECT_EQ(scan_window(sorted.data(), n, 15, 35, 1, 1), 2);
  EXPECT_EQ(scan_window(sorted.data(), n, 15, 35, 2, 0), 1);
  EXPECT_EQ(scan_window(sorted.data(), n, 31, 39, 0, 1), -1);
  EXPECT_EQ(scan_window(sorted.data(), n, 0, 5, 0, 0), -1);
  EXPECT_EQ(scan_window(sorted.data(), 0, 0, kTimeMax, 0, 0), -1);
}

// Aliases: v1 and v2 versions; chains of 10 and 11 aliases ending at v1, a
// cycle p <-> q, a dangling alias, and an alias name taken in two domains.
RfileBuilder alias_rfile() {
  RfileBuilder b;
  b.add_table(rec("v1", 100, 1, VR_BASE));
  b.add_table(rec("v2", 200, 1));
  for (int i = 1; i <= 10; ++i) {
    const std::string target = i == 10 ? "v1" : "a" + std::to_string(i + 1);
    b.add_table(rec("a" + std::to_string(i) + ">" + target, 150, 1, VR_ALIAS));
  }
  for (int i = 1; i <= 11; ++i) {
    const std::string target = i == 11 ? "v1" : "b" + std::to_string(i + 1);
    b.add_table(rec("b" + std::to_string(i) + ">" + target, 150, 1, VR_ALIAS));
  }
  b.add_table(rec("p>q", 150, 1, VR_ALIAS));
  b.add_table(rec("q>p", 150, 1, VR_ALIAS));
  b.add_table(rec("dangling>nothing", 150, 1, VR_ALIAS));
  b.add_table(rec("notarget", 150, 1, VR_ALIAS));
  b.add_table(rec("two>v2", 150, 2, VR_ALIAS));  // stands first
  b.add_table(rec("two>v1", 150, 1, VR_ALIAS));
  return b;
}

// select_version over an rfile image.
struct Selected {
  int rc;
  std::string name;
  bool list;
};
Selected run_select(const std::string& bytes, const char* expr, int domain, int flags) {
  std::string copy = bytes;
  plat::StreamPtr s(plat::kqnew(copy.data(), copy.size(), plat::KQ_MEM_READ));
  RfileHeader h;
  EXPECT_EQ(read_header(s.get(), &h), 0);
  const VersionRecord* r = nullptr;
  VersionList list;
  const int rc = select_version(s.get(), h, expr, domain, &r, flags, &list);
  return {rc, rc == 0 && r ? r->name() : "-", list != nullptr};
}

TEST_F(SelectTest, SelectVersionFollowsAliases) {
  const std::string bytes = alias_rfile().bytes();
  struct A {
    const char* expr;
    int domain, flags;
    const char* want;
  };
  const std::vector<A> cases = {
      {"a1", 0, kSelectFollowAlias, "v1"},   // ten aliases in a row
      {"a2", 0, kSelectFollowAlias, "v1"},
      {"b1", 0, kSelectFollowAlias, "-"},    // eleven
      {"b2", 0, kSelectFollowAlias, "v1"},
      {"p", 0, kSelectFollowAlias, "-"},     // cycle
      {"dangling", 0, kSelectFollowAlias, "-"},
      {"notarget", 0, kSelectFollowAlias, "-"},
      {"a1", 0, 0, "a1"},                    // not followed without the flag
      {"b1", 0, 0, "b1"},
      {"v2", 0, kSelectFollowAlias, "v2"},
      {"zz", 0, kSelectFollowAlias, "-"},
      // two has a record in each domain; resolution starts from the name,
      // so the first one in list order (domain 2, -> v2) is followed.
      {"two", 1, kSelectFollowAlias, "v2"},
      {"two", 2, kSelectFollowAlias, "v2"},
      {"two", 1, 0, "two"},
  };
  for (const A& c : cases) {
    Selected got = run_select(bytes, c.expr, c.domain, c.flags);
    EXPECT_EQ(got.name, c.want) << c.expr << " domain " << c.domain << " flags " << c.flags;
    EXPECT_EQ(got.rc, std::string(c.want) == "-" ? -1 : 0) << c.expr;
    EXPECT_TRUE(got.list) << "the list is handed out even when selection fails: " << c.expr;
  }
}

TEST_F(SelectTest, EvalSelectionDoesNotFollowAliases) {
  Fixture f(alias_rfile());
  EXPECT_EQ(f.select("a1"), "a1");
  EXPECT_EQ(f.select("p"), "p");
}

TEST_F(SelectTest, ResolveAliasDepth) {
  Fixture f(alias_rfile());
  const VersionRecord* r = resolve_alias(f.list.get(), "a1", kSelectFollowAlias, 0);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->name(), "v1");
  EXPECT_EQ(resolve_alias(f.list.get(), "a2", kSelectFollowAlias, 1), r);
  EXPECT_EQ(resolve_alias(f.list.get(), "a2", kSelectFollowAlias, 2), nullptr);
  EXPECT_EQ(resolve_alias(f.list.get(), "v1", kSelectFollowAlias, 10), r);
  EXPECT_EQ(resolve_alias(f.list.get(), "v1", kSelectFollowAlias, 11), nullptr);
  r = resolve_alias(f.list.get(), "a1", 0, 0);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->name(), "a1");
  EXPECT_EQ(resolve_alias(f.list.get(), "missing", kSelectFollowAlias, 0), nullptr);
}

TEST_F(SelectTest, SelectVersionWithoutExpression) {
  RfileBuilder b;
  b.add_table(rec("1.1", 100, 1, VR_BASE));
  b.add_table(rec("1.2", 300, 2));
  b.add_table(rec("LATEST>1.1", 50, 1, VR_ALIAS));
  const std::string bytes = b.bytes();
  EXPECT_EQ(run_select(bytes, nullptr, 0, kSelectFollowAlias).name, "1.1");
  EXPECT_EQ(run_select(bytes, nullptr, 0, 0).name, "LATEST");
  EXPECT_EQ(run_select(bytes, nullptr, 2, 0).name, "1.2");  // no LATEST in domain 2
}

TEST_F(SelectTest, SelectVersionOnRfileWithoutRecords) {
  RfileBuilder b;
  b.set_base("text\n");
  b.add_table(rec("0old<1.1", 1000, 1, VR_MARKER | VR_INLINE));  // long expired
  Selected got = run_select(b.bytes(), "LATEST", 0, 0);
  EXPECT_EQ(got.rc, -1);
  EXPECT_FALSE(got.list);
  got = run_select(RfileBuilder().bytes(), nullptr, 0, 0);
  EXPECT_EQ(got.rc, -1);
}

TEST_F(SelectTest, SelectVersionWithoutListOutOnlyAnswers) {
  std::string bytes = main_rfile(june30_1020()).bytes();
  plat::StreamPtr s(plat::kqnew(bytes.data(), bytes.size(), plat::KQ_MEM_READ));
  RfileHeader h;
  ASSERT_EQ(read_header(s.get(), &h), 0);
  const VersionRecord* r = reinterpret_cast<const VersionRecord*>(&h);
  EXPECT_EQ(select_version(s.get(), h, "c", 0, &r, 0, nullptr), 0);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(select_version(s.get(), h, "zz", 0, nullptr, 0, nullptr), -1);
}

TEST(FindRecord, AnswersTheFirstRecordOfThatExactName) {
  const RecordFields a2{.name = "a", .mtime = 1000, .domain = 2};
  const RecordFields a1{.name = "a", .mtime = 1111, .domain = 1};
  const RecordFields alias{.name = "b>a", .flags = VR_ALIAS, .mtime = 1000};
  const RecordFields marker{.name = "m<a", .flags = VR_INLINE | VR_MARKER, .mtime = 2000000000};
  VersionList list = testing::list_of({a2, a1, alias, marker});

  struct Case {
    const char* name;
    bool found;
    int32_t domain;
  };
  for (const Case& c : {Case{"a", true, 2}, Case{"b", true, 1}, Case{"m<a", true, 1},
                        Case{"b>a", false, 0}, Case{"", false, 0}, Case{"a ", false, 0}}) {
    SCOPED_TRACE(c.name);
    const VersionRecord* rec = find_record(list.get(), c.name);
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
