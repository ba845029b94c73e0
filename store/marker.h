// Markers: records that say a version has been checked out for editing, by
// whom (st_uid, st_gid), what others may still do with it (the permission
// bits of st_mode), and until when (st_mtime).  The name reads
// "text<version"; "text<" lies on every version.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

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

// Sets the marker marker_name(text, v) on the version v that expr selects
// (aliases followed), or on every version when expr is null or empty, with
// the stat block of the holder and st_mtime set to expiry.  Refused, with a
// message and nothing written, when text is no plain name
// (marker_text_fault: "Marker text %s refused: why"), expr selects nothing,
// text itself selects a record, or (unless force) another holder's live
// marker lies on the version (marker_held_by_another, against the holder's
// claim st_ino) or the marker's name is taken by a record that is no marker or by
// a marker with another st_ino.  force is root's override: callers pass it
// only for the super-user.
//
// The rfile is held under RfileLock from before the list is read until the
// record is written (the caller must not hold that lock itself).  The record
// is appended to the rfile at handle.path with append_to_rfile, so that
// concurrent writers never overwrite each other's records.  An appended
// area with a torn tail is cut back first (cut_torn_tail); a damaged one, or
// a write that fails or falls short (the rfile is cut back), answers -1
// after "Marker %s not written to %s"; no replica is written then.  After a
// good write the lock is let go, every replica is brought up to date
// (update_replicas; its failures do not count), the marker's name is
// stored in *written (when not null) and 0 is answered.
int create_marker(const RfileHandle& handle, const char* expr, const char* text,
                  const StatBlock& stat, int32_t expiry, bool force,
                  std::string* written = nullptr);

// Releases marker, a live marker of the rfile: appends build_release's
// record (a torn tail cut back first, a damaged one refused).  Answers 0,
// or -1 after "Marker %s not written to %s".  The caller holds the
// RfileLock from before it read the list that marker comes from, and brings
// the replicas up to date (update_replicas) once it has let the lock go.
int release_marker(const RfileHandle& handle, const VersionRecord& marker);

}  // namespace vorn
