// The delta of a version being checked in, against the rfile's base text.
#pragma once

#include <string>

#include "platform/stream.h"
#include "store/rfile/rfile.h"

namespace vorn {

// Base texts from this size on have a new version's delta made by following
// the delta of the version it replaces (delta_encode_along); smaller ones,
// and any check-in whose followed version's delta does not serve, are
// matched against the base text afresh (delta_encode).
constexpr size_t kFollowFrom = size_t{1} << 20;

// Encodes text against base into *delta.  followed is the version the
// check-in replaces as LATEST (null: none), a record of the rfile open on
// rs.  False when no delta can be made.
bool checkin_delta(plat::Stream* rs, const VersionRecord* followed, const std::string& base, const std::string& text,
                   std::string* delta);

}  // namespace vorn
