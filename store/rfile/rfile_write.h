// The write side of the rfile format, beside its reader (rfile.h): the
// bytes of new records, of a new rfile, and of the groups of records that
// writers append.  Putting these bytes on disk is record_write.h's part.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/rfile/record_note.h"
#include "store/rfile/rfile.h"

namespace vorn {

// Name of the alias record that every check-in writes for its version.
constexpr char kLatestName[] = "LATEST";

// Largest rfile: every offset and size in it is a 32-bit signed integer.
constexpr int64_t kRfileMax = INT32_MAX;

// Flags of a marker record: its (empty) data follows it, and it is a marker.
constexpr uint32_t kMarkerFlags = VR_INLINE | VR_MARKER;

// Builds a record in buffer (zero-filled first): flags, data_size, the stat
// block with st_ctime set to the current time (the check-in time), domain
// (the current domain index when 0) and name.  Answers the record length,
// 105 + the name's length, or -1 (buffer left zero-filled) for a null name
// or one longer than 255 characters.
int build_record(VersionRecord* buffer, const StatBlock& stat, const char* name,
                 int32_t data_size, int32_t domain, uint32_t flags);

// A version record as build_record builds it, with note (its author and
// message, store/rfile/record_note.h) behind the name.  The caller says who the
// author is: revput the real user id, an import the source's author.
// Answers the record length, or -1 (buffer left zero-filled) when the name
// does not fit or the note is at fault or does not fit beside the name.
int build_version_record(VersionRecord* buffer, const StatBlock& stat, const char* name,
                         int32_t data_size, int32_t domain, uint32_t flags, const CheckinNote& note);

// The alias "LATEST>name" that makes version (named name) the LATEST of
// domain (the current domain when 0), with the version's stat block.
// Answers its length, or -1 when the name does not fit.
int build_latest_alias(VersionRecord* out, const VersionRecord& version, const std::string& name,
                       int32_t domain);

// The record that releases marker: a marker record (kMarkerFlags) of the
// same name, domain, stat block and claim (st_ino), checked in now and
// expired at now - 1, so that it supersedes the live marker and readers
// then drop it.  Answers its length, or -1 when the name does not fit.
int build_release(VersionRecord* out, const VersionRecord& marker, int32_t now);

// new_rfile_bytes and appended_bytes seal every record they write with its
// record checksum (store/rfile/checksum.h).
//
// A new rfile: the 48-byte header, the base text at offset 48, the table
// area holding the base record alone, and the appended area holding the
// alias record.
std::string new_rfile_bytes(const std::string& text, const VersionRecord& base,
                            const VersionRecord& latest);

// What one check-in appends to an existing rfile, in this order: the
// version record (VR_INLINE) and its delta stream behind it, the LATEST
// alias of its domain, the LATEST aliases that move the other domains'
// LATEST to the same version, and the records that release markers.
struct AppendedCheckin {
  VersionRecord version;
  std::string delta;
  VersionRecord latest;
  std::vector<VersionRecord> other_latest;
  std::vector<VersionRecord> releases;
};

// The bytes of an AppendedCheckin, as they go to the end of the rfile.
std::string appended_bytes(const AppendedCheckin& checkin);

}  // namespace vorn
