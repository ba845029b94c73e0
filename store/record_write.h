// The write side of an rfile's records: building a new record, setting a
// marker on a version (appended to the rfile and to its replicas), finding a
// record by its exact name, and new version names made from a date.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "store/rfile.h"
#include "store/version_list.h"

namespace vorn {

// Flags of a marker record: its (empty) data follows it, and it is a marker.
constexpr uint32_t kMarkerFlags = VR_INLINE | VR_MARKER;

// Builds a record in buffer (zero-filled first): flags, data_size, the stat
// block with st_ctime set to the current time (the check-in time), domain
// (the current domain index when 0) and name.  Answers the record length,
// 105 + the name's length, or -1 (buffer left zero-filled) for a null name
// or one longer than 255 characters.
int build_record(VersionRecord* buffer, const StatBlock& stat, const char* name,
                 int32_t data_size, int32_t domain, uint32_t flags);

// Sets the marker "text<version" on the version that expr selects (aliases
// followed), or "text<" on every version when expr is null or empty, with
// the stat block of the holder and st_mtime set to expiry.  Refused, with a
// message and nothing written, when expr selects nothing, text itself
// selects a record, or (unless force) the marker's name is taken by a record
// that is no marker or by a marker with another st_ino.
//
// The record is appended to the rfile at handle.path in one write in append
// mode, so that concurrent writers never overwrite each other's records.  A
// write that fails or falls short cuts the rfile back and answers -1; no
// replica is written then.  After a good write the record is appended to
// every replica (whose failures do not count) and 0 is answered.
int create_marker(const RfileHandle& handle, const char* expr, const char* text,
                  const StatBlock& stat, int32_t expiry, bool force);

// The record of the first node, in list order, whose name equals name byte
// for byte, whatever its kind and domain; null when there is none.
const VersionRecord* find_record(const VersionNode* list, const char* name);

// The version name for the (local) date of t: "mm.dd.yy", followed by ":N"
// when names of that date are in the list already, N one above the highest
// sequence number in use (the bare name counts as number 0).
std::string new_version_name(const VersionNode* list, time_t t);

}  // namespace vorn
