// Decoding helpers shared by the delta tests.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "delta/delta.h"
#include "tests/delta/string_io.h"

namespace vorn::testing {

struct Decoded {
  int32_t count;
  std::string target;  // the first count bytes (all room when count < 0)
  bool operator==(const Decoded&) const = default;
};

inline void PrintTo(const Decoded& d, std::ostream* os) {
  *os << "{" << d.count << ", \"" << d.target << "\"}";
}

inline Decoded make_decoded(int32_t count, std::string room) {
  if (count >= 0 && static_cast<size_t>(count) <= room.size()) room.resize(static_cast<size_t>(count));
  return {count, room};
}

// Everything in memory; room is the target's size.
inline Decoded decode_in_memory(std::string source, std::string delta, int32_t room = 1 << 16) {
  std::string target(static_cast<size_t>(room), '\0');
  DeltaIo s = memory_io(source), t = memory_io(target), d = memory_io(delta);
  int32_t count = delta_decode(&s, &t, &d);
  return make_decoded(count, target);
}

}  // namespace vorn::testing
