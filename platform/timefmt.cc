// Date texts in local time: tmform writes them, tmdate reads them back.
#include "platform/timefmt.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

namespace plat {

namespace {

// A listing shows the clock time for dates from six months (half of an
// average Gregorian year) before now up to an hour ahead.
constexpr time_t kHalfYear = 15778476;
constexpr time_t kClockSkew = 3600;

// The strftime format of a listing date: the clock time for recent dates,
// the year for others.
const char* listing_format(time_t t, time_t now) {
  const bool recent = t > now - kHalfYear && t <= now + kClockSkew;
  return recent ? "%b %e %H:%M" : "%b %e  %Y";
}

// Expands the formats of our own (%x, %i, %?%l) into strftime text; every
// other conversion is left to strftime.
std::string expand_format(const char* format, time_t t) {
  std::string out;
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    if (p[1] == '\0') {
      out += "%%";  // a lone '%' at the end stands for itself
      continue;
    }
    if (std::strncmp(p, "%?%l", 4) == 0) {
      out += listing_format(t, std::time(nullptr));
      p += 3;
    } else if (p[1] == 'x') {
      out += "%m/%d/%y";
      ++p;
    } else if (p[1] == 'i') {
      out += "%a %b %e %H:%M:%S %Z %Y";
      ++p;
    } else {
      out += p[0];
      out += p[1];
      ++p;
    }
  }
  return out;
}

}  // namespace

char* tmform(char* buffer, size_t n, const char* format, time_t t) {
  if (buffer == nullptr || n == 0) return buffer;
  buffer[0] = '\0';
  if (format == nullptr || *format == '\0') return buffer;
  struct tm tm;
  if (localtime_r(&t, &tm) == nullptr) return buffer;
  std::string fmt = expand_format(format, t);
  // strftime answers 0 both for "does not fit" and for an empty result;
  // grow until it fits or the result is plainly empty.
  std::vector<char> text(256);
  size_t len = 0;
  for (;;) {
    len = std::strftime(text.data(), text.size(), fmt.c_str(), &tm);
    if (len > 0 || text.size() > 64 * (fmt.size() + 16)) break;
    text.resize(text.size() * 4);
  }
  size_t keep = len < n ? len : n - 1;
  std::memcpy(buffer, text.data(), keep);
  buffer[keep] = '\0';
  return buffer + keep;
}

ListingClock listing_clock() {
  tzset();
  ListingClock clock;
  clock.now = std::time(nullptr);
  return clock;
}

char* listing_date(char* buffer, size_t n, time_t t, const ListingClock& clock) {
  if (buffer == nullptr || n == 0) return buffer;
  buffer[0] = '\0';
  struct tm tm;
  if (localtime_r(&t, &tm) == nullptr) return buffer;
  // The longest text, "Sep 30  1997" or one with a year of many digits,
  // fits easily.
  char text[64];
  const size_t len = std::strftime(text, sizeof text, listing_format(t, clock.now), &tm);
  const size_t keep = len < n ? len : n - 1;
  std::memcpy(buffer, text, keep);
  buffer[keep] = '\0';
  return buffer + keep;
}

namespace {

const char* const kMonths[12] = {"january", "february", "march",     "april",   "may",      "june",
                                 "july",    "august",   "september", "october", "november", "december"};

// The month 0..11 of a word of three letters or the full name, or -1.
int month_of(const std::string& word) {
  for (int m = 0; m < 12; ++m) {
    size_t full = std::strlen(kMonths[m]);
    if ((word.size() == 3 || word.size() == full) &&
        strncasecmp(word.c_str(), kMonths[m], word.size()) == 0)
      return m;
  }
  return -1;
}

void skip_blanks(const char*& p) {
  while (*p == ' ' || *p == '\t') ++p;
}

// Unsigned decimal of at most 9 digits; answers false when there is none.
bool read_number(const char*& p, long* value, int* digits) {
  const char* start = p;
  long v = 0;
  while (std::isdigit(static_cast<unsigned char>(*p)) && p - start < 9) v = v * 10 + (*p++ - '0');
  if (p == start || std::isdigit(static_cast<unsigned char>(*p))) return false;
  *value = v;
  *digits = static_cast<int>(p - start);
  return true;
}

bool leap(long year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in(int month, long year) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 1 && leap(year) ? 29 : kDays[month];
}

}  // namespace

time_t tmdate(const char* text, char** end, time_t base) { return tmdate(text, end, base, nullptr); }

time_t tmdate(const char* text, char** end, time_t base, std::string* why) {
  if (end != nullptr) *end = const_cast<char*>(text);
  // Says why and answers -1; the form is what most failures break.
  auto fail = [why](std::string reason = "not in a form read here") {
    if (why != nullptr) *why = std::move(reason);
    return static_cast<time_t>(-1);
  };
  if (text == nullptr) return fail();
  const char* p = text;
  skip_blanks(p);

  std::string word;
  while (std::isalpha(static_cast<unsigned char>(*p))) word += *p++;
  int month = month_of(word);
  if (month < 0) return word.empty() ? fail("no month word") : fail("\"" + word + "\" is not a month");

  skip_blanks(p);
  long day, year = -1, hour, minute, second = 0;
  int digits;
  if (!read_number(p, &day, &digits)) return fail();

  // Either "year hour:minute" or "hour:minute" follows.
  skip_blanks(p);
  long n;
  if (!read_number(p, &n, &digits)) return fail();
  if (*p == ':') {
    hour = n;
  } else {
    year = n;
    skip_blanks(p);
    if (!read_number(p, &hour, &digits) || *p != ':') return fail();
  }
  ++p;  // ':'
  if (!read_number(p, &minute, &digits)) return fail();
  if (*p == ':') {
    const char* after = p + 1;
    if (!read_number(after, &second, &digits)) return fail();
    p = after;
  }

  if (year < 0) {
    time_t now = base != 0 ? base : std::time(nullptr);
    struct tm tm_now;
    if (localtime_r(&now, &tm_now) == nullptr) return fail("the current year is not known");
    year = tm_now.tm_year + 1900L;
  } else if (year < 69) {
    year += 2000;
  } else if (year < 100) {
    year += 1900;
  } else if (year < 1900) {
    return fail("year " + std::to_string(year) + " is before 1900");
  }
  if (day < 1 || day > days_in(month, year)) {
    std::string name = kMonths[month];
    name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    return fail(name + " " + std::to_string(year) + " has no day " + std::to_string(day));
  }
  if (hour > 23) return fail("hour " + std::to_string(hour) + " is past 23");
  if (minute > 59) return fail("minute " + std::to_string(minute) + " is past 59");
  if (second > 59) return fail("second " + std::to_string(second) + " is past 59");

  struct tm tm = {};
  tm.tm_year = static_cast<int>(year - 1900);
  tm.tm_mon = month;
  tm.tm_mday = static_cast<int>(day);
  tm.tm_hour = static_cast<int>(hour);
  tm.tm_min = static_cast<int>(minute);
  tm.tm_sec = static_cast<int>(second);
  tm.tm_isdst = -1;
  errno = 0;
  time_t t = std::mktime(&tm);
  if (t == static_cast<time_t>(-1) && errno != 0) return fail("out of the range of times");

  const char* rest = p;
  skip_blanks(rest);
  if (end != nullptr)
    *end = const_cast<char*>(p);
  else if (*rest != '\0' && *rest != '\n')
    return fail("text after the time");  // nobody takes the rest: the text as a whole is not a date
  return t;
}

}  // namespace plat
