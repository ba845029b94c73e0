// Decoding one stream in every way of holding its three sequences, for the
// delta fuzz targets.
//
// Input layout of those targets: two bytes of source length
// (little-endian), the source, then the delta.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "delta/channel.h"
#include "delta/delta.h"
#include "delta/format.h"
#include "delta/window_memory.h"
#include "platform/stream.h"
#include "tests/delta/string_io.h"

namespace vorn::fuzzing {

// Target room.  Decoding through callbacks stores a window before writing
// it, so it runs only when the claimed window fits this too.
constexpr int32_t kRoom = 64 << 10;

struct DecodeInput {
  std::string source, delta;
};

inline bool split_decode_input(const uint8_t* data, size_t size, DecodeInput* in) {
  if (size < 2) return false;
  size_t source_len = std::min<size_t>(data[0] | data[1] << 8, size - 2);
  in->source.assign(reinterpret_cast<const char*>(data) + 2, source_len);
  in->delta.assign(reinterpret_cast<const char*>(data) + 2 + source_len, size - 2 - source_len);
  return true;
}

// The header the delta claims, whatever its magic; false when it cannot be
// read.
inline bool peek_header(std::string& delta, StreamHeader* h) {
  DeltaIo io;
  io.data = reinterpret_cast<uint8_t*>(delta.data());
  io.size = static_cast<int32_t>(delta.size());
  IoBuffer in;
  start_channel(&in, &io);
  char magic[kMagicSize];
  if (kz02_format.read_bytes(&in, magic, kMagicSize) != kMagicSize) return false;
  return read_header_sizes([&] { return kz02_format.get_uint(&in, 0); }, h);
}

struct Outcome {
  bool comparable = false;  // the header's claims fit what was given
  int32_t count = 0;
  std::string produced;     // the first count bytes of the target
};

using Decoder = int32_t (*)(DeltaIo* source, DeltaIo* target, DeltaIo* delta);

// The in-memory window decoder takes its far path only from a segment of
// kFarSegment bytes or more, but the sources of these inputs are at most
// 65,535 bytes.  So a header that claims a source of kFarSegment to
// kFarSource bytes is given a source that long: the given bytes repeated
// (or, when there are none, bytes of their offset).
constexpr int32_t kFarSource = 1 << 20;

inline std::string source_for(const std::string& given, const StreamHeader& h) {
  if (h.source_size < kFarSegment || h.source_size > kFarSource || h.source_size <= static_cast<int32_t>(given.size()))
    return given;
  std::string source(static_cast<size_t>(h.source_size), '\0');
  for (size_t k = 0; k < source.size(); ++k)
    source[k] = given.empty() ? static_cast<char>(k * 131 >> 8) : given[k % given.size()];
  return source;
}

// Decodes with each of the three sequences in memory or behind the
// stream-backed callbacks.  Aborts when a count is out of range or, where
// the header's claims fit, when the way of holding changes the result.
inline Outcome decode_every_way(const std::string& given, const std::string& delta, Decoder decode) {
  std::string peek = delta;
  StreamHeader h;
  const bool ok = peek_header(peek, &h);
  const std::string source = ok ? source_for(given, h) : given;
  const bool fits = ok && h.target_size <= kRoom && std::min(h.target_size, h.window_size) <= kRoom;
  Outcome first;
  first.comparable = fits && h.source_size <= static_cast<int32_t>(source.size());
  bool have_first = false;
  for (int mode = 0; mode < 8; ++mode) {
    const bool source_mem = mode & 1, target_mem = mode & 2, delta_mem = mode & 4;
    if (!target_mem && !fits) continue;
    std::string target(kRoom, '\0');
    std::string src = source, del = delta;
    plat::StreamPtr ss, ts, ds;
    DeltaIo s = testing::describe(src, source_mem, plat::KQ_MEM_READ, &ss);
    DeltaIo t = testing::describe(target, target_mem, plat::KQ_MEM_WRITE, &ts);
    DeltaIo d = testing::describe(del, delta_mem, plat::KQ_MEM_READ, &ds);
    int32_t count = decode(&s, &t, &d);
    if (count < -1 || count > kRoom || (ok && count > h.target_size)) std::abort();
    if (!first.comparable) continue;
    std::string produced = target.substr(0, static_cast<size_t>(std::max(count, 0)));
    if (!have_first) {
      have_first = true;
      first.count = count;
      first.produced = produced;
    } else if (count != first.count || produced != first.produced) {
      std::abort();  // the way the sequences are held changed the result
    }
  }
  return first;
}

}  // namespace vorn::fuzzing
