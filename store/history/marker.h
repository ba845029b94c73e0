// Markers: records that say a version has been checked out for editing, by
// whom (st_uid, st_gid), what others may still do with it (the permission
// bits of st_mode), and until when (st_mtime).  The name reads
// "text<version"; "text<" lies on every version.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "store/rfile/rfile.h"
#include "store/history/version_list.h"

namespace vorn {

// What a marker allows one user.
constexpr int kAccessWrite = 0;  // may check out for writing
constexpr int kAccessRead = 1;   // may check out for reading only
constexpr int kAccessNone = 2;   // may not check out

// The marker lying on the version named version: of the markers whose
// version part (after the last '<') is empty or equals version exactly, the
// one with the latest check-in time, the first in list order among equal
// times.  Null when none lies on it.
const VersionRecord* find_marker(const VersionNode* first, const char* version);

// find_marker's answer for a list whose markers are the count nodes at
// markers, in list order: what a walk that has gathered a list's markers
// asks instead of walking the list again.  Nodes that are no marker are
// passed over.
const VersionRecord* find_marker_among(const VersionNode* const* markers, size_t count,
                                       const char* version);

// Stands for any holder in find_marker_by_text.
constexpr int64_t kAnyHolder = -1;

// The latest marker (by check-in time, first of equal ones) whose text
// marker_cleared_by matches with text and, unless claim is kAnyHolder, whose
// claim (st_ino) is claim; null when there is none.
const VersionRecord* find_marker_by_text(const VersionNode* first, const char* text,
                                         int64_t claim = kAnyHolder);

// The access class that the marker's stat block gives the user: one class of
// permission bits decides, owner bits when uid is the marker's st_uid, else
// group bits when gid is its st_gid, else the bits for others.  Write gives
// kAccessWrite, read kAccessRead, neither kAccessNone.
int marker_access(const StatBlock& marker_stat, int32_t uid, int32_t gid);

// The latest live marker of the list (by check-in time, the first of equal
// ones) whose holder's claim (st_ino; revmark sets it to the user id) is not
// claim and that meets a new marker on the version named version: one on
// that version or on every version, or any at all when version is null or
// empty (a new marker on every version).  Null when there is none.
const VersionRecord* marker_held_by_another(const VersionNode* list, const char* version, int32_t claim);

// The name of the marker of text on the version named version:
// "text<version", or "text<" (on every version) when version is null.
std::string marker_name(const char* text, const char* version);

// A marker's name read back: split at its last '<' into the marker text
// before it and the marked version after it ("" for a marker on every
// version).  A name without '<' is all text.
struct MarkerParts {
  std::string text;
  std::string version;
};
MarkerParts split_marker_name(const char* name);

// Says what marker, found on the version a check-out selected, means for a
// user of access (marker_access): kAccessNone refuses the check-out
// ("<ERR>Version ... no checkout is allowed"), kAccessRead allows reading
// only, kAccessWrite reminds the holder.
void log_marker_for_checkout(const VersionRecord& marker, int access);

}  // namespace vorn
