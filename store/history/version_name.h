// Version names: the rule a new version's name must keep so that it can
// always be selected by that name, and the names made from a date when the
// user gives none.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

#include "store/rfile/rfile.h"
#include "store/rfile/rfile_write.h"
#include "store/history/version_list.h"

namespace vorn {

// Longest version name: its alias "LATEST>name" must fit a record too.
constexpr size_t kVersionNameMax = kNameMax - (sizeof kLatestName - 1) - 1;

// Whether name may name a new version: not empty, at most kVersionNameMax
// characters, not LATEST (the alias name) nor BASE or base (which a
// selection takes as this name before the base version), free of control
// characters (a newline would split a listing line), and free of the
// characters that selection expressions and record names give a meaning to
// ('/' between alternatives, '-' and '+' before an offset, '<' and '['
// opening a time window, '>' in alias names), so that the version can
// always be selected by its name.
bool valid_version_name(const std::string& name);

// Why name may not name a new version, in words for the message line
// ("'-' begins an offset in a selection", ...); empty when it may.
std::string version_name_fault(std::string_view name);

// Why text may not be a marker's text; empty when it may.  The same
// characters as in version names are refused, for the same reasons: a
// marker text is looked up as a selection (it must not select a record),
// and a check-in named after it releases the marker, so it must read as a
// plain name.  An empty text is refused too.
std::string marker_text_fault(std::string_view text);

// Whether name is one that selection reads as the base version: BASE, base.
bool names_the_base(std::string_view name);

// Whether text holds a control character (0x01 to 0x1f, 0x7f).
bool has_control_character(std::string_view text);

// text for a message line: control characters and backslashes shown as
// backslash and three octal digits, so the line stays one line.
std::string printable(std::string_view text);

// The version name for the (local) date of t: "mm.dd.yy", followed by ":N"
// when names of that date are in the list already, N one above the highest
// sequence number in use (the bare name counts as number 0).
std::string new_version_name(const VersionNode* list, time_t t);

}  // namespace vorn
