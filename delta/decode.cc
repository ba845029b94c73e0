// The current format ("kz02"): its decoder entry points.  A stream of
// another magic goes to the older format's decoder (delta/kz01.h).
#include "delta/channel.h"
#include "delta/decode_loop.h"
#include "delta/delta.h"
#include "delta/format.h"
#include "delta/kz01.h"
#include "delta/window.h"

namespace vorn {

int32_t decode_window(DecodeState* st) { return decode_window_with(st, kz02_format); }

int32_t delta_decode(DeltaIo* source, DeltaIo* target, DeltaIo* delta) {
  static constexpr DecoderOf<DecodeState, DeltaFormat> kz02 = {
      kz02_format, &kz02_source_segment, &decode_window, &delta_decode_v1};
  return decode_stream(source, target, delta, kz02);
}

}  // namespace vorn
