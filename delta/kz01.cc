// The older format ("kz01"): its decoder entry points, on the window loop
// and window decoder it shares with the current format.
#include "delta/kz01.h"

#include "delta/decode_loop.h"
#include "delta/window.h"

namespace vorn {

int32_t decode_window_v1(DecodeStateV1* st) { return decode_window_with(st, kz01_format); }

int32_t delta_decode_v1(DeltaIo* source, DeltaIo* target, DeltaIo* delta) {
  // No further fallback: a stream that is not "kz01" either is refused.
  static constexpr DecoderOf<DecodeStateV1, DeltaFormatV1> kz01 = {
      kz01_format, &kz01_source_segment, &decode_window_v1, nullptr};
  return decode_stream(source, target, delta, kz01);
}

}  // namespace vorn
