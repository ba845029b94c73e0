// The records a check-in appends besides its version and its LATEST
// alias, decided from the version list: the releases of the markers its
// name lifts, and the LATEST aliases of the other domains.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/history/version_list.h"
#include "store/rfile/rfile_write.h"

namespace vorn {

// Stands for every holder in marker_releases: root's check-in.
constexpr int64_t kEveryHolder = -1;

// Records that release the live markers of the list whose text (the name
// before its last '<') is text and whose holder's claim (st_ino, the user id
// revmark gives it) is holder, or every holder's with kEveryHolder:
// build_release of each.  A check-in
// releases only its own user's markers, so that naming a version after
// another user's marker text does not lift that marker.
std::vector<VersionRecord> marker_releases(const VersionNode* list, const char* text, int32_t now, int64_t holder);

// The LATEST aliases that make version (named name) the LATEST of every
// domain of the list other than domain: one "LATEST>name" alias with the
// version's stat block per domain whose LATEST alias the list holds.  A
// reader that takes a LATEST follows it by name, to whichever LATEST comes
// first in the list, so every one of them must name the newest check-in.
std::vector<VersionRecord> other_domain_latest(const VersionNode* list, const VersionRecord& version,
                                               const std::string& name, int32_t domain);

}  // namespace vorn
