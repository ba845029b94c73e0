// Little-endian fixed-width integers in byte buffers.
#pragma once

#include <cstdint>

namespace vorn {

// Packs and unpacks 32-bit integers one byte at a time, so neither host byte order nor pointer
// alignment matters.
inline int32_t decode_i32(const uint8_t* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                              static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}

inline void encode_i32(uint8_t* p, int32_t value) {
  // Shifting an unsigned copy keeps the two's-complement bits: -2 is stored as FE FF FF FF.
  uint32_t v = static_cast<uint32_t>(value);
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace vorn
