// Markers: records that say a version has been checked out for editing, by
// whom (st_uid, st_gid), what others may still do with it (the permission
// bits of st_mode), and until when (st_mtime).  The name reads
// "text<version"; "text<" lies on every version.
#pragma once

#include <cstdint>

#include "store/rfile.h"
#include "store/version_list.h"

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

// The latest marker (by check-in time, first of equal ones) whose text
// marker_cleared_by matches with text; null when there is none.
const VersionRecord* find_marker_by_text(const VersionNode* first, const char* text);

// The access class that the marker's stat block gives the user: one class of
// permission bits decides, owner bits when uid is the marker's st_uid, else
// group bits when gid is its st_gid, else the bits for others.  Write gives
// kAccessWrite, read kAccessRead, neither kAccessNone.
int marker_access(const StatBlock& marker_stat, int32_t uid, int32_t gid);

}  // namespace vorn
