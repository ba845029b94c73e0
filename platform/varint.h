// The variable-length unsigned integer shared by the streams and the delta
// formats: groups of 7 bits, the most significant group first, one group in
// the low 7 bits of each byte; every byte but the last has bit 0x80 set.
// The shortest form is written (zero is the single byte 00); a reader also
// accepts leading 0x80 bytes (80 01 reads as 1).
//
// This is the one reader and the one writer of that encoding.  Each caller
// narrows the result as its format wants: the delta formats keep the low 32
// bits, the streams saturate what does not fit in 63 bits.
#pragma once

#include <cstdint>

namespace plat {

// The bit that says another byte follows.
constexpr int kVarUintMore = 0x80;

struct VarUint {
  bool complete = false;  // the last byte (bit 0x80 clear) was read
  bool wide = false;      // the value needs more than 63 bits
  uint64_t low = 0;       // the value's low 64 bits
};

// Reads one integer, taking bytes from next() (a byte 0-255, or a negative
// number when the bytes end or fail).  groups holds what a caller already
// took of the integer: 0 to read a whole one, or the low 7 bits of a first
// byte that had bit 0x80 set.
template <class NextByte>
inline VarUint read_var_uint(NextByte&& next, uint64_t groups = 0) {
  VarUint v;
  uint64_t value = groups;
  for (;;) {
    const int byte = next();
    if (byte < 0) return v;
    // Shifting a value of 2^56 or more by 7 would pass bit 63.
    v.wide |= value > (UINT64_MAX >> 8);
    value = (value << 7) | static_cast<uint64_t>(byte & 0x7F);
    if ((byte & kVarUintMore) == 0) break;
  }
  v.complete = true;
  v.low = value;
  return v;
}

// Most bytes a 32-bit value takes.
constexpr int kVarUint32Max = 5;

// Bytes of value's shortest form.
constexpr int var_uint_size(uint32_t value) {
  return 1 + (value >= (1u << 7)) + (value >= (1u << 14)) + (value >= (1u << 21)) +
         (value >= (1u << 28));
}

// Writes value's shortest form at out (room for kVarUint32Max bytes) and
// answers the number of bytes.
inline int write_var_uint(uint32_t value, uint8_t* out) {
  const int count = var_uint_size(value);
  out[count - 1] = static_cast<uint8_t>(value & 0x7F);
  for (int i = count - 2; i >= 0; --i) {
    value >>= 7;
    out[i] = static_cast<uint8_t>((value & 0x7F) | kVarUintMore);
  }
  return count;
}

}  // namespace plat
