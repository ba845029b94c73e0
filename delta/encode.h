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

}  // namespace vorn
