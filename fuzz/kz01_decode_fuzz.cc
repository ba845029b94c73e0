// The older delta format: arbitrary bytes as source and delta to
// delta_decode_v1, with each of the three sequences in memory or behind the
// stream-backed callbacks.
//
// Input: fuzz/decode_ways.h.  Besides the sanitizers' checks and the
// agreement of every way of holding the sequences: where the two formats
// choose the same source segments (no source, or a source at least a window
// long), a "kz01" stream decodes as the same stream under "kz02" does, to
// the same count and bytes, failures included.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "delta/delta.h"
#include "delta/format.h"
#include "delta/kz01.h"
#include "fuzz/decode_ways.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorn;
  fuzzing::DecodeInput in;
  if (!fuzzing::split_decode_input(data, size, &in)) return 0;
  // Most mutations keep the magic: start from the older one.
  if (in.delta.size() >= 4 && std::memcmp(in.delta.data(), "kz02", 4) == 0) in.delta.replace(0, 4, kOlderMagic);
  const fuzzing::Outcome older = fuzzing::decode_every_way(in.source, in.delta, &delta_decode_v1);

  StreamHeader h;
  if (!older.comparable || in.delta.compare(0, 4, kOlderMagic) != 0 || !fuzzing::peek_header(in.delta, &h)) return 0;
  if (h.source_size != 0 && h.source_size < h.window_size) return 0;
  std::string current = in.delta;
  current.replace(0, 4, kCurrentMagic);
  const fuzzing::Outcome now = fuzzing::decode_every_way(in.source, current, &delta_decode);
  if (now.count != older.count || now.produced != older.produced) std::abort();
  return 0;
}
