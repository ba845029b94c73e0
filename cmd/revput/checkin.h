// The write side of a check-in: the bytes of a new rfile, the records one
// check-in appends to an existing rfile, and putting either on disk so that
// no rfile is ever left half-written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "store/rfile.h"
#include "store/version_list.h"

namespace vorn {

// Name of the alias record that every check-in writes for its version.
constexpr char kLatestName[] = "LATEST";

// Longest version name: its alias "LATEST>name" must fit a record too.
constexpr size_t kVersionNameMax = kNameMax - (sizeof kLatestName - 1) - 1;

// Largest rfile: every offset and size in it is a 32-bit signed integer.
constexpr int64_t kRfileMax = INT32_MAX;

// Whether name may name a new version: not empty, at most kVersionNameMax
// characters, not LATEST (the alias name), and free of the characters that
// selection expressions and record names give a meaning to ('/' between
// alternatives, '-' and '+' before an offset, '<' and '[' opening a time
// window, '>' in alias names), so that the version can always be selected
// by its name.
bool valid_version_name(const std::string& name);

// The directory part of a path ("." when it has no '/', "/" for "/name").
std::string parent_dir(const std::string& path);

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

// Records that release the live markers of the list whose text (the name
// before its last '<') is text: build_release of each.
std::vector<VersionRecord> marker_releases(const VersionNode* list, const char* text, int32_t now);

// The LATEST aliases that make version (named name) the LATEST of every
// domain of the list other than domain: one "LATEST>name" alias with the
// version's stat block per domain whose LATEST alias the list holds.  A
// reader that takes a LATEST follows it by name, to whichever LATEST comes
// first in the list, so every one of them must name the newest check-in.
std::vector<VersionRecord> other_domain_latest(const VersionNode* list, const VersionRecord& version,
                                               const std::string& name, int32_t domain);

// Writes bytes as a new rfile at rfile_path: into a fresh temporary file
// beside it first, which is then linked into place only if no file of that
// name exists by then.  The repository directory is created when missing.
// Answers 0 when the rfile is in place, 1 when a file of that name exists
// (nothing changed), -1 on failure (nothing left behind).
int place_new_rfile(const std::string& rfile_path, const std::string& bytes);

}  // namespace vorn
