// The older delta format, "kz01".  It has the current format's header,
// integers, windows, instructions and address caches (delta/format.h) and
// shares its decoder; it differs in how a window's source segment is
// chosen and in the decoder's buffer sizes: a 512-byte delta channel, and
// callback moves in pieces of 128 bytes.  Only delta_decode calls it, for
// streams whose magic is not "kz02"; nothing writes this format any more.
#pragma once

#include <algorithm>
#include <cstdint>

#include "delta/channel.h"
#include "delta/delta.h"
#include "delta/format.h"
#include "delta/window.h"

namespace vorn {

inline constexpr char kOlderMagic[] = "kz01";

using IoBufferV1 = IoBufferOf<512>;
using DeltaFormatV1 = DeltaFormatOf<IoBufferV1>;

inline constexpr DeltaFormatV1 kz01_format = channel_table<512>(kOlderMagic);

using DecodeStateV1 = DecodeStateOf<512, 128>;

// The older format's row of the segment rule, for a window at p inside a
// source of e bytes: the segment is always f bytes long and starts at
// min(p, e - f).  For a source shorter than a window that is e - f, before
// the start of the source: only the addresses from f - e up denote source
// bytes (together the whole source, ending at the segment's end), and a
// COPY from below them fails.  For e >= f both formats choose alike.
constexpr Segment kz01_source_segment(int32_t e, int32_t f, int32_t p) {
  return {std::min(p, e - f), f};
}

// Decodes one window of an older-format stream; the contract of
// decode_window, with callback moves in pieces of 128 bytes.
int32_t decode_window_v1(DecodeStateV1* st);

// Decodes an older-format stream; the contract of delta_decode.  Answers -1
// for any stream whose magic is not "kz01".
int32_t delta_decode_v1(DeltaIo* source, DeltaIo* target, DeltaIo* delta);

}  // namespace vorn
