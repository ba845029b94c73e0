// The writing side the delta encoders share: the coded sizes of the
// instructions, the address caches kept as the decoder keeps them, the
// cheapest coding of an address, the writer over the "kz02" channel, and
// the writing of literals and of a COPY with the literals before it.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>

#include "delta/channel.h"
#include "delta/format.h"
#include "platform/varint.h"

namespace vorn::encoding {

// The largest address the decoder's 32-bit arithmetic holds.
constexpr int64_t kMaxAddress = INT32_MAX;

// ---- coded sizes ------------------------------------------------------------

inline int32_t uint_size(uint32_t v) { return plat::var_uint_size(v); }

// Bytes of an ADD of n literal bytes (instruction, size, data).
inline int32_t add_size(int32_t n) {
  if (n == 0) return 0;
  if (n <= kAddShortMax) return 1 + n;
  return 1 + uint_size(static_cast<uint32_t>(n - kAddBias)) + n;
}

// Bytes of a COPY's size beyond its instruction byte.
inline int32_t copy_size_extra(int32_t n) {
  return n <= kCopyShortMax ? 0 : uint_size(static_cast<uint32_t>(n - kCopyBias));
}

// ---- address caches -----------------------------------------------------------

// The same and near caches, kept exactly as the decoder keeps them.
struct AddressCache {
  int32_t same[kSameSize];
  int32_t near[kNearSize];
  int32_t near_slot;

  void reset() { reset_caches(this); }
  void update(int32_t a) { update_caches(this, a); }
};

// One way of coding an address: mode 1-9, the value written (the byte x for
// modes 1-3, the integer for 4-9) and its size in bytes.
struct AddressCode {
  int32_t mode = kModeAbsolute;
  uint32_t value = 0;
  int32_t size = 5;
};

struct AddressChoice {
  AddressCode any;   // the cheapest of all modes
  AddressCode wide;  // the cheapest of modes 4-9, the only ones an ADD+COPY can carry
};

// The cheapest codes for address a when the next byte produced has address
// here.  The decoder keeps `here` in 32 bits, so beyond that range mode 5 is
// not used.
inline AddressChoice choose_address(const AddressCache& cache, int32_t a, int64_t here) {
  AddressChoice ch;
  AddressCode& w = ch.wide;
  w.mode = kModeAbsolute;
  w.value = static_cast<uint32_t>(a);
  w.size = uint_size(w.value);
  if (w.size > 1) {
    int32_t s;
    if (here <= kMaxAddress) {
      uint32_t back = static_cast<uint32_t>(here - a);  // a < here always
      s = uint_size(back);
      if (s < w.size) w = {kModeHere, back, s};
    }
    for (int32_t i = 0; i < kNearSize && w.size > 1; ++i) {
      if (a < cache.near[i]) continue;
      uint32_t v = static_cast<uint32_t>(a - cache.near[i]);
      s = uint_size(v);
      if (s < w.size) w = {kModeNear + i, v, s};
    }
  }
  ch.any = w;
  if (cache.same[a % kSameSize] == a && w.size > 1) {
    ch.any = {same_mode_of(a), static_cast<uint32_t>(same_byte_of(a)), 1};
  }
  return ch;
}

// ---- output -----------------------------------------------------------------

// The writing half of the "kz02" channel, remembering whether any write
// failed so that the encoder checks once at the end.
struct Writer {
  IoBuffer buf;
  bool failed = false;

  explicit Writer(DeltaIo* io) { start_channel(&buf, io); }

  void byte(uint8_t b) {
    if (buf.end - buf.cur > 0) {
      *buf.cur++ = b;
    } else if (kz02_format.write_bytes(&buf, &b, 1) != 1) {
      failed = true;
    }
  }
  void number(uint32_t v) {
    if (kz02_format.put_uint(&buf, v) < 0) failed = true;
  }
  void bytes(const void* p, int32_t n) {
    if (n > 0 && kz02_format.write_bytes(&buf, p, n) != n) failed = true;
  }
  // Flushes what is buffered; answers the bytes written in all, or -1.
  int32_t finish() {
    if (failed || kz02_format.flush(&buf) < 0) return -1;
    return static_cast<int32_t>(static_cast<int64_t>(buf.offset) + (buf.cur - buf.base));
  }
};

// ---- literals and copies ----------------------------------------------------------

// Writes the n literal bytes at win + from as one ADD.
inline void emit_add(Writer* out, const uint8_t* win, int32_t from, int32_t n) {
  if (n <= 0) return;
  out->byte(add_byte(n));
  if (n > kAddShortMax) out->number(static_cast<uint32_t>(n - kAddBias));
  out->bytes(win + from, n);
}

// Writes the literals [lit, c) of the window win and the COPY of len bytes
// from address addr at c, in the cheapest of the forms the format offers
// (the last few literals may ride in an ADD+COPY), and updates the caches
// as the decoder will.  seg_len is the window's segment length.
inline void emit_copy(Writer* out, AddressCache* cache, const uint8_t* win, int32_t seg_len, int32_t lit, int32_t c,
                      int32_t addr, int32_t len) {
  int32_t pending = c - lit;
  AddressChoice ch = choose_address(*cache, addr, int64_t{seg_len} + c);

  // Plain: ADD, then COPY with the cheapest address.
  int32_t best_cost = add_size(pending) + 1 + copy_size_extra(len) + ch.any.size;
  int32_t best_k = 0;  // literals carried by an ADD+COPY
  if (len <= kAddCopyCopyMax && pending > 0) {
    for (int32_t k = 1; k <= std::min(pending, kAddCopyAddMax); ++k) {
      int32_t cost = add_size(pending - k) + 1 + k + ch.wide.size;
      if (cost < best_cost) {
        best_cost = cost;
        best_k = k;
      }
    }
  }

  emit_add(out, win, lit, pending - best_k);
  if (best_k > 0) {
    const AddressCode& code = ch.wide;
    out->byte(add_copy_byte(code.mode, len, best_k));
    out->bytes(win + c - best_k, best_k);
    out->number(code.value);
  } else {
    const AddressCode& code = ch.any;
    out->byte(copy_byte(code.mode, len));
    if (len > kCopyShortMax) out->number(static_cast<uint32_t>(len - kCopyBias));
    if (code.mode < kModeAbsolute) {
      out->byte(static_cast<uint8_t>(code.value));
    } else {
      out->number(code.value);
    }
  }
  cache->update(addr);
}

}  // namespace vorn::encoding
