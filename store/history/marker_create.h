// Setting and releasing markers: the writers' side of markers, which
// selects the version to mark (store/history/select.h) and appends the marker's
// record under the writers' lock.  Looking markers up and what they allow
// is store/history/marker.h, which selection itself uses.
#pragma once

#include <cstdint>
#include <string>

#include "store/history/marker.h"
#include "store/rfile/rfile.h"

namespace vorn {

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
