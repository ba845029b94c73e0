// Date texts: formatting and parsing in local time (TZ is honoured).
#pragma once

#include <cstddef>
#include <ctime>
#include <string>

namespace plat {

// Writes the text of t under format into buffer (bounded by n) and answers
// the position after it.  Formats: "%x" mm/dd/yy; "%i" a date and time such
// as "Tue Jun 30 10:20:00 UTC 1997"; "%?%l" a listing date as a long file
// listing shows it: "Jun 30 10:20" within six months of now, "Jun 30  1997"
// otherwise.  Other text is strftime's.
char* tmform(char* buffer, size_t n, const char* format, time_t t);

// Listing dates for many lines: the time zone is set up and the clock read
// once, when the clock is made, and every date is judged recent or not
// against that one now.
struct ListingClock {
  time_t now = 0;
};
ListingClock listing_clock();
// What tmform writes for "%?%l", with the clock's now.
char* listing_date(char* buffer, size_t n, time_t t, const ListingClock& clock);

// Seconds that a date text denotes, in local time: "Jun 30 1997 10:20:00",
// "Jun 30 10:20:59" (the current year), with month words in English,
// case-insensitive, three letters or full; a two-digit year means 19yy from
// 69 on, else 20yy.  end, when given, receives the position after the text
// read.  Answers -1 for a text it cannot read.
time_t tmdate(const char* text, char** end, time_t base);
// The same; when the text is not a date, *why (when given) says which part
// is wrong: "\"Jux\" is not a month", "February 2027 has no day 29",
// "hour 24 is past 23", ... or "not in a form read here".
time_t tmdate(const char* text, char** end, time_t base, std::string* why);

}  // namespace plat
