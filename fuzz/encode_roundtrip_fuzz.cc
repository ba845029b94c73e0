// Check-in encoding, round trip: any source and target bytes are encoded
// with delta_encode, in windows and segments of the size the input picks,
// then decoded by delta_decode twice: once with the three sequences in
// memory (the memory window decoder) and once through callbacks (the
// general one).  Both must give the target back, byte for byte.
//
// Input:
//   byte 0     window size: 0 lets the encoder choose (one window);
//              otherwise (b & 0x7F) << (b & 0x80 ? 6 : 0), at least 1, so
//              that a few KiB of input make many windows, with segments
//              from the source or, without one, from the earlier target
//   byte 1     bit 0x01 no lazy matching; bits 0x0E chain limit
//              (1, 2, 4, ... 128 candidates)
//   bytes 2-3  n, the source's length, little-endian (cut to what is left)
//   n bytes    the source
//   the rest   the target
//
// The same target is then encoded by following a guide (delta_encode_along)
// three ways: with the source as the text it replaces; with the stream just
// made as the guide of the target rotated by the byte-1-chosen amount; and
// with the target's own bytes as the guide (a stream the fuzzer writes).
// Each stream made must decode to its target and keep to the bound below.
//
// Size bound.  A stream is its header (magic 4 bytes, three integers of at
// most 5 bytes each: 19 bytes) and its windows.  In the worst case a window
// of w bytes is one ADD: instruction byte, size beyond 15 as an integer of
// at most 5 bytes, then the w literals, so w + 6.  The encoder takes a COPY
// only when it costs at least one byte less than its bytes as literals, but
// a COPY cuts a run of literals in two and the second run pays an ADD
// header of its own: 1 + size(r - 16) bytes for a run of r >= 16 (1 byte
// for r <= 15, which the byte saved pays for).  size(r - 16) is 1 up to
// r = 143 and 2 from 144, and the COPY with its run covers at least
// 4 + r bytes, so each such pair costs at most (4 + r) / 20 bytes more than
// its literals.  Hence delta size <= 19 + sum over windows of
// (w + 6 + w / 20).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "delta/delta.h"
#include "delta/encode.h"
#include "tests/delta/string_io.h"

namespace {

using namespace vorn;

int64_t size_bound(int64_t target_size, int64_t window) {
  int64_t bound = 19;
  for (int64_t p = 0; p < target_size; p += window) {
    const int64_t w = std::min(window, target_size - p);
    bound += w + 6 + w / 20;
  }
  return bound;
}

// Decodes with every sequence in memory; the target room is exactly the
// target's size (one byte when empty, as a descriptor in memory needs data).
std::string decode_in_memory(std::string source, std::string delta, size_t target_size) {
  std::vector<uint8_t> room(std::max<size_t>(target_size, 1));
  std::vector<uint8_t> src(source.begin(), source.end()), del(delta.begin(), delta.end());
  src.push_back(0);  // data set even for an empty source; size says 0 bytes
  DeltaIo s, t, d;
  s.data = src.data();
  s.size = static_cast<int32_t>(source.size());
  t.data = room.data();
  t.size = static_cast<int32_t>(target_size);
  d.data = del.data();
  d.size = static_cast<int32_t>(delta.size());
  const int32_t n = delta_decode(&s, &t, &d);
  if (n < 0) return "(refused)";
  return std::string(room.begin(), room.begin() + std::min<size_t>(static_cast<size_t>(n), target_size));
}

// Decodes with every sequence behind the string callbacks.
std::string decode_by_callbacks(const std::string& source, const std::string& delta) {
  testing::StringSeq src{source, {}, -1}, tgt, del{delta, {}, -1};
  DeltaIo s = testing::string_io(&src, true, false);
  DeltaIo t = testing::string_io(&tgt);
  DeltaIo d = testing::string_io(&del, true, false);
  const int32_t n = delta_decode(&s, &t, &d);
  if (n < 0) return "(refused)";
  tgt.bytes.resize(std::min<size_t>(tgt.bytes.size(), static_cast<size_t>(n)));
  return tgt.bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  EncodeOptions opts;
  if (data[0] != 0) opts.window_size = std::max((data[0] & 0x7F) << (data[0] & 0x80 ? 6 : 0), 1);
  opts.lazy = !(data[1] & 0x01);
  opts.chain_limit = 1 << ((data[1] >> 1) & 7);
  const size_t n = std::min<size_t>(data[2] | data[3] << 8, size - 4);
  const std::string source(reinterpret_cast<const char*>(data) + 4, n);
  const std::string target(reinterpret_cast<const char*>(data) + 4 + n, size - 4 - n);

  std::string delta;
  if (!delta_encode(source, target, &delta, &opts)) std::abort();
  const int64_t window = opts.window_size > 0
                             ? opts.window_size
                             : std::max<int64_t>({static_cast<int64_t>(target.size()),
                                                  static_cast<int64_t>(source.size()), 1});
  if (static_cast<int64_t>(delta.size()) > size_bound(static_cast<int64_t>(target.size()), window))
    std::abort();

  // Written in place, into room of exactly its size, the stream is the
  // same; one byte less room is a failure, not a stream cut short.
  std::vector<uint8_t> room(delta.size() + 1);
  DeltaIo out;
  out.data = room.data();
  out.size = static_cast<int32_t>(delta.size());
  const auto* src = reinterpret_cast<const uint8_t*>(source.data());
  const auto* tgt = reinterpret_cast<const uint8_t*>(target.data());
  const auto ns = static_cast<int32_t>(source.size()), nt = static_cast<int32_t>(target.size());
  if (delta_encode(src, ns, tgt, nt, &out, &opts) != out.size ||
      std::string(room.begin(), room.end() - 1) != delta)
    std::abort();
  out.size -= 1;
  if (delta_encode(src, ns, tgt, nt, &out, &opts) != -1) std::abort();

  if (decode_in_memory(source, delta, target.size()) != target) std::abort();
  if (decode_by_callbacks(source, delta) != target) std::abort();

  const size_t turn = target.empty() ? 0 : (static_cast<size_t>(data[1]) * 131) % target.size();
  const std::string rotated = target.substr(turn) + target.substr(0, turn);
  struct {
    const std::string& next;
    const std::string* guide;
  } follow[] = {{target, nullptr}, {rotated, &delta}, {target, &target}};
  for (const auto& f : follow) {
    std::string along;
    const int32_t m =
        delta_encode_along(source, f.next, f.guide ? reinterpret_cast<const uint8_t*>(f.guide->data()) : nullptr,
                           f.guide ? static_cast<int32_t>(f.guide->size()) : 0, &along);
    if (m == kGuideOfNoUse) continue;
    if (m < 0 || static_cast<size_t>(m) != along.size()) std::abort();
    const int64_t one_window =
        std::max<int64_t>({static_cast<int64_t>(f.next.size()), static_cast<int64_t>(source.size()), 1});
    if (m > size_bound(static_cast<int64_t>(f.next.size()), one_window)) std::abort();
    if (decode_in_memory(source, along, f.next.size()) != f.next) std::abort();
    if (decode_by_callbacks(source, along) != f.next) std::abort();
  }
  return 0;
}
