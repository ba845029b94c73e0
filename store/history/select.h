// Selection expressions: choosing one record of a version list by name,
// LATEST or BASE, time window, offset and alternatives, within a domain,
// optionally following aliases.
//
// Expression grammar (as typed after -v):
//   expr        := alternative { '/' alternative }   at most 50 are looked at
//   alternative := body [ ('-' | '+') N ]            the first '-', else the
//                                                   first '+', starts the offset
//   body        := name | text '<'|'[' date '>'|']' text
//   date        := month day [year] hour:minute[:second]
// An empty alternative (or empty name) stands for LATEST.  An offset, or a
// readable window, sorts the candidates by version time once per evaluation;
// later alternatives of the same evaluation see that order.
//
// Limits: an expression of more than 2047 characters selects nothing; a
// window whose content exceeds 1023 characters, or whose month word exceeds
// 11 characters, is unreadable (that alternative fails, the next is tried).
//
// Domain 0 means any domain; any other value restricts name lookups and
// window scans to records of that domain (see find_name_index, scan_window).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/stream.h"
#include "store/rfile/rfile.h"
#include "store/history/version_list.h"

namespace vorn {

// Flag bit of select_version and resolve_alias: follow a chosen alias.
constexpr int kSelectFollowAlias = 4;
// Flag bit of select_version, eval_selection, select_latest and
// resolve_alias: pass over marker records as if they were not in the list.
// A marker has no text, so a check-out must never choose one; the listing
// does not set it, since it is where markers are seen.
constexpr int kSelectSkipMarkers = 8;

// Flag bit of select_version: the caller needs the chosen record (and its
// marker) only, not the whole list.  A selection by one plain name, or
// LATEST, then reads a list narrowed to the names it needs
// (read_version_list_of), and *list_out receives that; any other
// selection, and any that fails, reads the whole list.  The record chosen
// is the one the whole list gives.
constexpr int kSelectChosenOnly = 16;

constexpr int kMaxAlternatives = 50;
constexpr int kExprMax = 2047;       // characters of an expression
constexpr int kWindowMax = 1023;     // characters of a window's content
constexpr int kMonthMax = 11;        // characters of a month word
constexpr int kAliasDepthMax = 10;   // aliases followed in a row
constexpr int32_t kTimeMax = 2147483647;

// Reads the version list of the rfile (stream, header) and chooses one
// record: with expr by eval_selection, without one (null) by select_latest.
// A chosen VR_ALIAS record is replaced by what resolve_alias(name, flags, 0)
// gives when flags has kSelectFollowAlias; kSelectSkipMarkers holds for the
// whole selection, the alias chain included.  Answers 0 and sets *out, or -1
// (no surviving records, nothing selected, or a broken alias chain).
//
// When list_out is given it receives the list as soon as it is read, also
// when the selection then fails; *out points into that list and lives as
// long as it.  When list_out is null the list is released before returning
// and *out is set to null: the call then only answers whether something is
// selected.  out may be null.
//
// When marker_out is given (with list_out) it receives find_marker's answer
// for the chosen record's name, gathered by the selection's own walk over
// the list; null when none lies on it or nothing is selected.
int select_version(plat::Stream* s, const RfileHeader& header, const char* expr, int domain,
                   const VersionRecord** out, int flags, VersionList* list_out,
                   const VersionRecord** marker_out = nullptr);

// Evaluates expr over a list the caller holds.  Answers 0 and sets *out (a
// record inside the list; aliases are not followed), or -1 when no
// alternative yields a record (also for an empty or null expression).
// Prints nothing itself except "can find the base" from find_name_index.
// With kSelectSkipMarkers in flags the candidates are the records that are
// no marker: windows, offsets, names and the LATEST fallback see only them.
int eval_selection(const VersionNode* list, const char* expr, int domain,
                   const VersionRecord** out, int flags = 0);

// eval_selection's choice as the node that holds it, or null.  nodes is
// the list's number of nodes when known (VersionList's count), or 0.
const VersionNode* select_node(const VersionNode* list, const char* expr, int domain, int flags = 0,
                               size_t nodes = 0);

// Reads the time window of one alternative.  Answers 1 when it opens with
// '[', 0 when it opens with '<', and sets the inclusive bounds (0 and
// 2147483647 for an open side; a closed upper side without seconds, or with
// second 0, ends at second 59); -1 when it holds no readable window.
int pattern2time(const char* alt, int32_t* lower, int32_t* upper);

// Why the last selection found nothing, when that was a time window whose
// content is no date: its content quoted, what is wrong with it, and the
// date forms that are read (a window without its closing bracket says so).
// Each selection (select_version, eval_selection, select_node) forgets the
// one before it; the first such window of an alternative that failed is
// kept.  Empty when there is none.  What selects what is not changed by it.
const char* last_selection_problem();

// After a "not existed" line (or another way of saying that a selection
// found nothing): the reason line "PROGRAM: PATH: REASON" on standard error
// with last_selection_problem(), which is then forgotten.  Prints nothing
// when there is none.
void report_selection_problem(const char* path);

// Walks an array sorted by ascending version time, stopping at the first
// record past upper; passes over records before lower and, with domain != 0,
// of another domain.  Answers the index of the first remaining record when
// first is 1, of the last one when first is 0; -1 when none remains.
int scan_window(const VersionNode* const* sorted, int count, int32_t lower, int32_t upper,
                int domain, int first);

// Index of the record named name in the array's current order: with domain
// != 0 the first of that domain, with domain 0 the last of that name.  An
// empty or null name is LATEST.  Fallbacks when nothing matched: "BASE" or
// "base" gives the first VR_BASE record (or -1 after logging "can find the
// base"), "LATEST" gives the last slot; other names -1.
int find_name_index(const VersionNode* const* cands, int count, const char* name, int domain);

// The choice without an expression: the record named LATEST (of the domain
// when domain != 0; of several in domain 0 the greatest version time), else
// the record with the greatest version time.  Ties go to the first in list
// order.  Answers 0, or -1 for an empty list.  With kSelectSkipMarkers in
// flags markers are passed over (then -1 when nothing else is left).
int select_latest(const VersionNode* list, int domain, const VersionRecord** out, int flags = 0);

// Follows the alias chain from the first record named name: a VR_ALIAS record
// is followed (through its alias text) when flags has kSelectFollowAlias.
// With kSelectSkipMarkers, marker records do not count as records of a name.
// Null when depth exceeds 10, when a name has no record, or when an alias
// carries no target.
const VersionRecord* resolve_alias(const VersionNode* list, const char* name, int flags,
                                   int depth);

// The record of the first node, in list order, whose name equals name byte
// for byte, whatever its kind and domain; null when there is none.
const VersionRecord* find_record(const VersionNode* list, const char* name);

// The version whose text a check-out of the working file name takes: the
// one expr (null: LATEST) selects in domain, aliases followed and markers
// passed over (a marker has no text).  *list receives the version list,
// and *marker, when marker is given, the marker that lies on the version
// (find_marker), or null.  Null after "<ERR> name(expr) not existed" when
// there is none, followed by report_selection_problem(name); after
// "<ERR> rfile(expr) checkout " and the reason "record checksum mismatch"
// when a record of the list failed its record checksum
// (list_damaged_records).  Without whole_list, *list may hold only the
// nodes the choice needed (kSelectChosenOnly).
const VersionRecord* select_checkout_version(const RfileHandle& handle, const char* expr, int domain,
                                             const char* name, VersionList* list,
                                             const VersionRecord** marker = nullptr, bool whole_list = true);

}  // namespace vorn
