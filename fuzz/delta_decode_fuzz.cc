// Feeds arbitrary bytes as source and delta to delta_decode, with each of
// the three sequences in memory or behind the stream-backed callbacks.
//
// Input: fuzz/decode_ways.h.  Besides the sanitizers' checks, every way of
// holding the sequences must give the same count and the same bytes
// whenever the header's claims fit what was given.  A header that claims a
// long source gets one (decode_ways.h), so that the far path of the
// in-memory window decoder is fuzzed too.
#include <cstdint>

#include "delta/delta.h"
#include "fuzz/decode_ways.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorn::fuzzing::DecodeInput in;
  if (!vorn::fuzzing::split_decode_input(data, size, &in)) return 0;
  vorn::fuzzing::decode_every_way(in.source, in.delta, &vorn::delta_decode);
  return 0;
}
