// Delta encoding: writes a current-format ("kz02") delta stream that
// rebuilds a target byte sequence from a source byte sequence.
//
// The stream is written through the writing half of the "kz02" channel
// (flush, put_uint, write_bytes) into a DeltaIo: in place when the
// descriptor has data (size bytes of room), otherwise through its write
// callback at offsets 0, 1, 2, ...
//
// Window size: unless the options say otherwise it is
// max(target size, source size, 1), so the whole target is one window and
// every COPY may reach the whole source.  Such a stream decodes the same
// under the older format's segment rules whenever the source is empty or at
// least as long as the window (source size >= target size); only the magic
// tells the two formats apart.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "delta/delta.h"

namespace vorn {

struct EncodeOptions {
  // Target bytes per window; 0 chooses max(target size, source size, 1).
  // A smaller window is allowed: each window then sees the source segment
  // and, without a source, the earlier target text the decoder gives it.
  int32_t window_size = 0;
  // Candidates examined, newest first, among the source positions whose
  // key shares a hash slot when looking for a match (the text produced so
  // far offers at most 8 per key); larger finds longer matches, smaller is
  // faster.
  int32_t chain_limit = 48;
  // Look one position ahead before taking a match (lazy matching).
  bool lazy = true;
};

// A source segment of 1 MiB or more has its 8-byte keys indexed only at
// every 16th position (more sparsely beyond 64 MiB), which keeps the index
// at about two fifths of the source's size; matches shorter than the stride
// plus 7 bytes may then go unnoticed.
//
// Encodes target against source into out.  source may be null when
// source_size is 0.  Answers the number of delta bytes written, or -1 when
// the arguments are invalid (negative sizes, null data with a size above 0,
// no out, or out with neither data nor write), memory for the match index
// cannot be had, out's room runs short, or its write callback fails.
int32_t delta_encode(const uint8_t* source, int32_t source_size, const uint8_t* target,
                     int32_t target_size, DeltaIo* out, const EncodeOptions* opts = nullptr);

// Convenience form: replaces *out with the delta stream.  False when the
// encoding fails (either input longer than 2^31 - 1 bytes, or no memory).
bool delta_encode(std::string_view source, std::string_view target, std::string* out,
                  const EncodeOptions* opts = nullptr);

// Encodes target against source by following a delta of the version it
// replaces: guide, a "kz02" stream against the same source (null: that
// version's text is source itself).  The target is walked beside the guide's
// text; where they agree, the guide's COPYs from the source are taken over
// and its literals stay literals, and only where they part is the target's
// own text written as literals, so no index of the source is built.  The
// guide only steers: every COPY written is checked against the source bytes
// themselves, so any guide, even a damaged one, gives a stream that rebuilds
// target exactly.  Text the guide's version lacks is looked for in the
// source through a sparse index (stretches of 39 bytes and more are found;
// those shorter than 32 bytes are left literals), where memory allows.
// One window of max(target size, source size, 1) bytes.
//
// Answers the number of delta bytes written, -1 on the failures of
// delta_encode, or kGuideOfNoUse (nothing written) when following the guide
// does not pay: the guide is no single-window "kz02" stream over at most
// source_size bytes, the two texts part where no common stretch is found
// within kGuideReach bytes, or more than a kGuideNewShare-th of the target
// would be such new text.  delta_encode is then the way.
constexpr int32_t kGuideOfNoUse = -2;
constexpr int32_t kGuideReach = 1 << 20;
constexpr int32_t kGuideNewShare = 8;
int32_t delta_encode_along(const uint8_t* source, int32_t source_size, const uint8_t* target, int32_t target_size,
                           const uint8_t* guide, int32_t guide_size, DeltaIo* out);

// Convenience form: replaces *out with the delta stream.  kGuideOfNoUse as
// above (out untouched), -1 on failure, else the delta's size.
int32_t delta_encode_along(std::string_view source, std::string_view target, const uint8_t* guide, int32_t guide_size,
                           std::string* out);

}  // namespace vorn
