// The log view of revlist (-L): an rfile's history as people read it, the
// newest check-in first, each version with its name, check-in time,
// version time, author, size, the aliases and live markers that stand for
// it, and its message.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/rfile/record_note.h"
#include "store/history/version_list.h"

namespace vorn {

// One version of the log with what points at it.
struct LogEntry {
  const VersionRecord* version = nullptr;
  CheckinNote note;
  std::vector<std::string> aliases;  // names of the aliases that lead to it, each once
  std::vector<std::string> markers;  // "text by user until date" of each live marker on it
};

// How dates are written: "Mon Jan  4 02:52:55 2027 +0000", or with iso
// "2027-01-04 02:52:55 +0000"; both in local time.
std::string log_date(int32_t t, bool iso);

// The entries of the list's versions (no aliases, no markers), newest
// check-in first; versions checked in in the same second come in reverse
// list order (by name, the later name first).  Aliases are followed to the
// version they end at, markers to the version they name.
std::vector<LogEntry> log_entries(const VersionNode* list, bool iso);

// The entry's lines, ending with an empty line:
//   version NAME
//   Date:         check-in time
//   Version time: version time
//   Author:       user, or "(not recorded)"
//   Size:         bytes
//   Aliases:      NAME, ...            (when there are)
//   Marked:       text by user until date   (one line per live marker)
//
//       message, each line indented by four blanks   (when there is one)
// Control characters other than tabs in names and messages are shown as
// backslash and three octal digits.
std::string format_log_entry(const LogEntry& entry, bool iso);

// The log of the list's versions, or of the one version that expr selects
// in domain as a check-out takes it (markers passed over, an alias
// followed), on standard output under the rfile's heading (printed by the
// caller).  Answers -1 when a selection selects nothing (after its reason),
// else 0.
int log_rfile(const char* path, const VersionNode* list, const char* expr, int domain, bool iso);

}  // namespace vorn
