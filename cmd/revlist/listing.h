// One line of the listing: a version record's stat block shown like a long
// file listing, followed by the rfile's path and the record's name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/ids.h"
#include "platform/timefmt.h"
#include "store/rfile/rfile.h"

namespace vorn {

// Bits of the format word.
constexpr uint32_t kListAtime = 0x1;      // date column shows the access time
constexpr uint32_t kListBlocks = 0x2;     // leading block-count column
constexpr uint32_t kListCtime = 0x4;      // date column shows the check-in time
constexpr uint32_t kListModeFlag = 0x8;   // handed on to fmtmode
constexpr uint32_t kListIno = 0x10;       // leading number column (st_ino)
constexpr uint32_t kListLong = 0x20;      // mode, links, owner, group, size, date
constexpr uint32_t kListMark = 0x40;      // type mark after the name
constexpr uint32_t kListNoGroup = 0x80;   // long listing without the group column
constexpr uint32_t kListNoOwner = 0x100;  // long listing without the owner column

// What the lines of one listing share: user and group names, each looked
// up once; the clock and time zone, set up once; and the lines not yet
// written, which go to standard output in large blocks.
struct ListingRun {
  plat::IdNames ids;
  plat::ListingClock clock = plat::listing_clock();
  std::string out;
};

// Appends the line for one stat block to *line: the number columns and long
// columns that flags ask for, then info and a blank (when info is given), the
// name, the type mark, and "->" (symbolic link) or "/" followed by link (when
// link is given).  Every formatted column is bounded to 127 characters; name,
// info and link are copied whole.  Answers the length of *line afterwards.
size_t format_list_line(std::string* line, const char* name, const StatBlock& st, const char* info,
                        const char* link, uint32_t flags);
// The same with the names and the clock of run.
size_t format_list_line(std::string* line, ListingRun* run, const char* name, const StatBlock& st,
                        const char* info, const char* link, uint32_t flags);

// Prints the line of one record on standard output: path, then '/' and name
// (nothing for a directory), then "\t->alias" when alias is given and not
// empty, then a newline.
void list_entry(const char* path, const StatBlock& st, const char* name, uint32_t flags,
                const char* alias);
// The same line added to run's output, which is written out whenever it
// holds a large block.
void list_entry(ListingRun* run, const char* path, const StatBlock& st, const char* name, uint32_t flags,
                const char* alias);
// Writes what run holds to standard output.
void flush_listing(ListingRun* run);

}  // namespace vorn
