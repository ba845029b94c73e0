#include "platform/timefmt.h"

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Runs each test under a chosen TZ and puts the old one back.
class TimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    had_tz_ = old != nullptr;
    if (had_tz_) old_tz_ = old;
    use_tz("UTC");
  }
  void TearDown() override {
    if (had_tz_)
      setenv("TZ", old_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  static void use_tz(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  static std::string form(const char* format, time_t t, size_t n = 128) {
    char buf[128];
    char* end = plat::tmform(buf, n, format, t);
    EXPECT_EQ(end, buf + std::string(buf).size()) << format;
    return buf;
  }
  bool had_tz_ = false;
  std::string old_tz_;
};

constexpr time_t kJun30_1997 = 867666000;  // Mon Jun 30 10:20:00 1997 UTC
constexpr time_t kJan5_2001 = 978663845;   // Fri Jan  5 03:04:05 2001 UTC

// A US-style zone written out in full, so no zone files are needed.
constexpr const char* kEastern = "EST5EDT,M3.2.0,M11.1.0";

TEST_F(TimeTest, FormatsInUtc) {
  EXPECT_EQ(form("%x", kJun30_1997), "06/30/97");
  EXPECT_EQ(form("%x", kJan5_2001), "01/05/01");
  EXPECT_EQ(form("%i", kJun30_1997), "Mon Jun 30 10:20:00 UTC 1997");
  EXPECT_EQ(form("%i", kJan5_2001), "Fri Jan  5 03:04:05 UTC 2001");
  EXPECT_EQ(form("%?%l", kJun30_1997), "Jun 30  1997");
  EXPECT_EQ(form("%?%l", kJan5_2001), "Jan  5  2001");
  // Anything else is strftime's, around our own conversions too.
  EXPECT_EQ(form("%Y-%m-%d", kJun30_1997), "1997-06-30");
  EXPECT_EQ(form("<%x> 100%%", kJun30_1997), "<06/30/97> 100%");
}

TEST_F(TimeTest, FormatsInAnotherZone) {
  use_tz(kEastern);
  EXPECT_EQ(form("%i", kJun30_1997), "Mon Jun 30 06:20:00 EDT 1997");
  EXPECT_EQ(form("%i", kJan5_2001), "Thu Jan  4 22:04:05 EST 2001");
  EXPECT_EQ(form("%x", kJan5_2001), "01/04/01");
}

TEST_F(TimeTest, ListingDateShowsTheClockForRecentTimes) {
  time_t now = std::time(nullptr);
  struct Case {
    const char* name;
    time_t t;
    bool clock;
  } cases[] = {
      {"ten days ago", now - 10 * 86400, true},
      {"half an hour ahead", now + 1800, true},
      {"five months ago", now - 150 * 86400, true},
      {"seven months ago", now - 213 * 86400, false},
      {"two hours ahead", now + 7200, false},
      {"next year", now + 365 * 86400, false},
  };
  for (const Case& c : cases) {
    char want[64];
    struct tm tm;
    gmtime_r(&c.t, &tm);
    std::strftime(want, sizeof want, c.clock ? "%b %e %H:%M" : "%b %e  %Y", &tm);
    EXPECT_EQ(form("%?%l", c.t), want) << c.name;
    EXPECT_EQ(std::string(want).size(), 12u);
  }
}

TEST_F(TimeTest, FormIsBounded) {
  char buf[8] = {'#', '#', '#', '#', '#', '#', '#', '#'};
  char* end = plat::tmform(buf, 5, "%x", kJun30_1997);
  EXPECT_STREQ(buf, "06/3");
  EXPECT_EQ(end, buf + 4);
  EXPECT_EQ(buf[5], '#');
  EXPECT_EQ(plat::tmform(buf, 0, "%x", kJun30_1997), buf);
}

TEST_F(TimeTest, ReadsDatesInUtc) {
  struct tm now_tm;
  time_t now = std::time(nullptr);
  gmtime_r(&now, &now_tm);
  struct tm jun = {};
  jun.tm_year = now_tm.tm_year;
  jun.tm_mon = 5;
  jun.tm_mday = 30;
  jun.tm_hour = 10;
  jun.tm_min = 20;
  jun.tm_sec = 59;
  const time_t this_year_jun30 = timegm(&jun);

  struct Case {
    const char* text;
    time_t t;
  } cases[] = {
      {"Jun 30 1997 10:20:00", kJun30_1997},
      {"jun 30 1997 10:20:07", kJun30_1997 + 7},
      {"JUNE 30 1997 10:20", kJun30_1997},
      {"Jun 30 97 10:20:00", kJun30_1997},
      {"Jan 5 1 3:4:5", kJan5_2001},
      {"january 05 2001 03:04:05", kJan5_2001},
      {"Jan 5 68 03:04:05", 3092958245},  // 2068
      {"Jan 5 69 03:04:05", -31179355},   // 1969
      {"  Jun 30 1997 10:20:00  ", kJun30_1997},
      {"Feb 29 2024 23:59:59", 1709251199},
      {"Jun 30 10:20:59", this_year_jun30},
      {"Jun 30 10:20", this_year_jun30 - 59},
  };
  for (const Case& c : cases) EXPECT_EQ(plat::tmdate(c.text, nullptr, 0), c.t) << c.text;
}

TEST_F(TimeTest, RefusesUnreadableText) {
  const char* bad[] = {
      "",
      "Jum 30 1997 10:20:00",   // no such month
      "Ju 30 1997 10:20:00",    // neither three letters nor the full name
      "Junee 30 1997 10:20",
      "Jun 1997",
      "Jun 30 1997",            // no time
      "Jun 30 1997 10",
      "Jun 30 1997 10:",
      "Jun 0 1997 10:20",       // day out of range
      "Jun 31 1997 10:20",
      "Feb 29 2023 10:20",
      "Jun 30 1997 24:00",      // hour, minute, second out of range
      "Jun 30 1997 10:60",
      "Jun 30 1997 10:20:60",
      "Jun 30 1997 10:20:00 garbage",
      "Jun 30 150 10:20",       // a year that is neither two digits nor full
      "30 Jun 1997 10:20",
  };
  for (const char* text : bad) EXPECT_EQ(plat::tmdate(text, nullptr, 0), -1) << '"' << text << '"';
  EXPECT_EQ(plat::tmdate(nullptr, nullptr, 0), -1);
}

// What is wrong with a text that is no date, for a reason line: the part
// that fails, or the form as a whole.
TEST_F(TimeTest, SaysWhichPartIsNoDate) {
  struct Case {
    const char* text;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"Jum 30 1997 10:20:00", "\"Jum\" is not a month"},
      {"30 Jun 1997 10:20", "no month word"},
      {"Feb 29 2023 10:20", "February 2023 has no day 29"},
      {"Jun 0 1997 10:20", "June 1997 has no day 0"},
      {"Jun 30 1997 24:00", "hour 24 is past 23"},
      {"Jun 30 1997 10:60", "minute 60 is past 59"},
      {"Jun 30 1997 10:20:60", "second 60 is past 59"},
      {"Jun 30 150 10:20", "year 150 is before 1900"},
      {"Jun 30 1997 10:20:00 garbage", "text after the time"},
      {"Jun 30 1997", "not in a form read here"},
      {"Jun -5 10:20", "not in a form read here"},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_EQ(plat::tmdate(c.text, nullptr, 0, &why), -1) << c.text;
    EXPECT_EQ(why, c.why) << c.text;
  }
  // A date leaves the reason untouched.
  std::string why = "unset";
  EXPECT_EQ(plat::tmdate("Jun 30 1997 10:20:00", nullptr, 0, &why), kJun30_1997);
  EXPECT_EQ(why, "unset");
}

TEST_F(TimeTest, EndPointsAfterTheDate) {
  const char* text = "Jun 30 1997 10:20:00 and more";
  char* end = nullptr;
  EXPECT_EQ(plat::tmdate(text, &end, 0), kJun30_1997);
  EXPECT_EQ(end, text + 20);
}

TEST_F(TimeTest, BaseGivesTheYearWhenNoneIsWritten) {
  EXPECT_EQ(plat::tmdate("Jun 30 10:20:00", nullptr, kJan5_2001 + 86400 * 100), kJun30_1997 + 126230400);
}

TEST_F(TimeTest, ReadsInLocalTime) {
  use_tz(kEastern);
  // Summer: daylight time, UTC-4; winter: UTC-5.
  EXPECT_EQ(plat::tmdate("Jun 30 1997 06:20:00", nullptr, 0), kJun30_1997);
  EXPECT_EQ(plat::tmdate("Jan 4 2001 22:04:05", nullptr, 0), kJan5_2001);
  // What tmform writes, tmdate reads back.
  char buf[64];
  plat::tmform(buf, sizeof buf, "%b %e %Y %H:%M:%S", kJun30_1997);
  EXPECT_EQ(plat::tmdate(buf, nullptr, 0), kJun30_1997);
}

}  // namespace

namespace {

// The dates of a long listing, written with one clock for many lines, are
// what tmform writes for "%?%l" line by line: around both edges of the
// recent span, in a zone without and one with summer time.
TEST_F(TimeTest, ListingDateIsTmformsListingDate) {
  for (const char* tz : {"UTC", "CET-1CEST,M3.5.0,M10.5.0/3"}) {
    use_tz(tz);
    const plat::ListingClock clock = plat::listing_clock();
    const time_t now = clock.now;
    std::vector<time_t> times = {0, -1, INT32_MIN, INT32_MAX, now, now + 3600, now + 3601};
    for (time_t d = -3; d <= 3; ++d) times.push_back(now - 15778476 + d);
    for (int i = 0; i < 400; ++i) times.push_back(now - 40000000 + static_cast<time_t>(i) * 104729);
    for (time_t t : times) {
      char got[128], want[128];
      char* got_end = plat::listing_date(got, sizeof got, t, clock);
      char* want_end = plat::tmform(want, sizeof want, "%?%l", t);
      if (std::time(nullptr) != now) GTEST_SKIP() << "clock ticked";
      ASSERT_EQ(std::string(got, got_end), std::string(want, want_end)) << tz << " " << t;
    }
    char small[6];
    EXPECT_EQ(plat::listing_date(small, sizeof small, 0, clock), small + 5);
    EXPECT_STREQ(small, "Jan  ");
  }
}

}  // namespace
