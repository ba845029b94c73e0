// The current format ("kz02"): its decoder entry points.  A stream of
// another magic goes to the older format's decoder (delta/kz01.h).
#include <algorithm>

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

int32_t delta_target_size(const uint8_t* delta, int64_t size) {
  if (!delta || size < kMagicSize) return -1;
  // Only the first bytes matter; the channel's size is 32-bit.
  DeltaIo io;
  io.data = const_cast<uint8_t*>(delta);  // the channel only reads it
  io.size = static_cast<int32_t>(std::min<int64_t>(size, INT32_MAX));
  IoBuffer in;
  start_channel(&in, &io);
  char magic[kMagicSize];
  if (kz02_format.read_bytes(&in, magic, kMagicSize) != kMagicSize) return -1;
  const int32_t d = kz02_format.get_uint(&in, 0);
  return d < 0 ? -1 : d;
}

}  // namespace vorn
