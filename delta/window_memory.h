// The window interpreter for the common case of a decoding whose delta,
// target and source segment are all in memory (revget rebuilds a version
// this way).  It reads the instruction bytes straight from the delta's
// bytes and moves short stretches with fixed-size chunk copies that the
// compiler inlines, instead of going through the channel's functions and a
// library call per instruction.
//
// It accepts and refuses exactly what the general interpreter in
// delta/window.h does, and produces the same bytes: every size, address and
// length is checked against the end of the delta, of the window and of the
// segment before a byte moves.  The chunk copies may store up to
// kChunk - 1 bytes past the end of an instruction's output, but only where
// the window still has that room; those bytes are not yet produced and the
// next instructions overwrite them.  They may read past the end of a
// stretch only where the delta or segment still has the bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "delta/format.h"
#include "platform/varint.h"

namespace vorn {

namespace window_memory_detail {

constexpr int64_t kChunk = 16;
// Stretches up to this size go as a pair of chunks, longer ones through
// the library's copy.
constexpr int64_t kPair = 2 * kChunk;

// One chunk, loaded whole and then stored.
static inline void chunk(uint8_t* d, const uint8_t* s) {
  uint8_t piece[kChunk];
  std::memcpy(piece, s, kChunk);
  std::memcpy(d, piece, kChunk);
}

// kPair bytes as two chunks, the second loaded after the first is stored.
static inline void chunk_pair(uint8_t* d, const uint8_t* s) {
  chunk(d, s);
  chunk(d + kChunk, s + kChunk);
}

// n > 0 bytes chunk after chunk: stores up to kChunk - 1 bytes past d + n
// and loads as far past s + n.  Because chunks go in order, a copy whose
// source starts at least kChunk bytes before d repeats what it has stored,
// as a byte-at-a-time copy would; so does chunk_pair.
static inline void chunks(uint8_t* d, const uint8_t* s, int64_t n) {
  do {
    chunk(d, s);
    d += kChunk;
    s += kChunk;
    n -= kChunk;
  } while (n > 0);
}

// The instruction bytes of the window: the next byte and the delta's end.
struct Reader {
  const uint8_t* p;
  const uint8_t* end;

  // An integer (platform/varint.h), into 32 bits; negative when the delta
  // ends first or the value reads as negative.  Integers of up to three
  // bytes, nearly all of them, are read without a loop when the delta has
  // three bytes left.
  int64_t integer() {
    if (end - p >= 3) {
      const uint32_t x0 = p[0];
      if (x0 < 0x80) {
        p += 1;
        return x0;
      }
      const uint32_t x1 = p[1];
      if (x1 < 0x80) {
        p += 2;
        return (x0 & 0x7F) << 7 | x1;
      }
      const uint32_t x2 = p[2];
      if (x2 < 0x80) {
        p += 3;
        return (x0 & 0x7F) << 14 | (x1 & 0x7F) << 7 | x2;
      }
    }
    uint32_t v = 0;
    for (;;) {
      if (p == end) return -1;
      const int x = *p++;
      v = v << 7 | static_cast<uint32_t>(x & 0x7F);
      if (!(x & plat::kVarUintMore)) break;
    }
    return static_cast<int32_t>(v);
  }
};

}  // namespace window_memory_detail

// True when the window's every byte moves within memory: the delta is read
// in place, the target holds the whole window, and the segment is in memory
// (or empty).
template <class State>
static bool window_in_memory(const State* st) {
  return st->in.io && st->in.io->data && st->in.base == st->in.io->data && st->tgt_data && !st->window &&
         (st->src_data || st->src_len == 0);
}

// Decodes the window of st as run_window does, for a window_in_memory
// state: 0 when its tgt_len bytes are produced, -1 on any failure.  The
// delta's read position moves past the instructions taken, as the channel's
// would.
template <class State>
static int32_t run_window_in_memory(State* st) {
  using namespace window_memory_detail;
  Reader in{st->in.cur, st->in.end};
  uint8_t* const out = st->tgt_data;
  const uint8_t* const out_end = out + st->tgt_len;
  const int64_t len = st->tgt_len;
  const int64_t src_len = st->src_len;
  const int64_t src_lead = st->src_lead;
  // Segment address a (a >= src_lead) is the byte at src_data + (a - src_lead).
  const uint8_t* const seg_end = st->src_data + (src_len - src_lead);
  int32_t* const same = st->same;
  // The near cache lives in registers and on the stack while the window is
  // decoded, away from the bytes the copies store.
  int32_t near[kNearSize];
  std::memcpy(near, st->near, sizeof near);
  uint32_t near_slot = static_cast<uint32_t>(st->near_slot) & (kNearSize - 1);
  int64_t c = 0;

  // ADD of n bytes from the delta.
  auto add = [&](int64_t n) {
    if (c + n > len || in.end - in.p < n) return false;
    if (n <= kPair && out_end - (out + c) >= kPair && in.end - in.p >= kPair) {
      chunk_pair(out + c, in.p);
    } else {
      std::memcpy(out + c, in.p, static_cast<size_t>(n));
    }
    in.p += n;
    c += n;
    return true;
  };

  // COPY of n bytes from window byte off (off < c), other than as a pair
  // of chunks.
  auto copy_from_window = [&](int64_t off, int64_t n) {
    const int64_t dist = c - off;
    if (dist >= n) {
      std::memcpy(out + c, out + off, static_cast<size_t>(n));
    } else if (dist >= kChunk && out_end - (out + c) >= n + kChunk) {
      chunks(out + c, out + off, n);
    } else {
      // A short period: each pass copies the whole stretch [off, c), which
      // doubles it.
      for (int64_t done = 0; done < n;) {
        const int64_t k = std::min(n - done, c + done - off);
        std::memcpy(out + c + done, out + off, static_cast<size_t>(k));
        done += k;
      }
    }
  };

  // COPY of n bytes whose address follows in the given mode.
  auto copy = [&](int mode, int64_t n) {
    if (c + n > len) return false;
    int64_t a;
    if (mode < kModeAbsolute) {
      if (in.p == in.end) return false;
      a = same[(mode - kModeSame) * kSameRow + *in.p++];
    } else {
      const int64_t v = in.integer();
      if (v < 0) return false;
      if (mode == kModeAbsolute) {
        a = v;
      } else if (mode == kModeHere) {
        a = src_len + c - v;
      } else {
        a = int64_t{near[mode - kModeNear]} + v;
      }
    }
    if (a < 0 || a > INT32_MAX) return false;
    // The caches' update (delta/format.h), on unsigned values: a is known
    // not to be negative.
    same[static_cast<uint32_t>(a) % kSameSize] = static_cast<int32_t>(a);
    near_slot = (near_slot + 1) & (kNearSize - 1);
    near[near_slot] = static_cast<int32_t>(a);
    uint8_t* const to = out + c;
    const bool room = n <= kPair && out_end - to >= kPair;
    if (a < src_len) {
      if (a + n > src_len || a < src_lead) return false;
      const uint8_t* from = st->src_data + (a - src_lead);
      if (room && seg_end - from >= kPair) {
        chunk_pair(to, from);
      } else {
        std::memmove(to, from, static_cast<size_t>(n));
      }
    } else {
      const int64_t off = a - src_len;
      if (off >= c) return false;
      // From within the window a pair of chunks needs its source at least a
      // chunk before its target (see chunks).
      if (room && c - off >= kChunk) {
        chunk_pair(to, out + off);
      } else {
        copy_from_window(off, n);
      }
    }
    c += n;
    return true;
  };

  bool ok = true;
  while (c < len) {
    if (in.p == in.end) {
      ok = false;
      break;
    }
    const int b = *in.p++;
    if (is_copy_byte(b)) {
      int64_t n = copy_short_size(b);
      if (n == 0) {
        n = in.integer();
        if (n < 0) {
          ok = false;
          break;
        }
        n += kCopyBias;
      }
      if (!copy(copy_mode(b), n)) {
        ok = false;
        break;
      }
    } else if (is_add_byte(b)) {
      int64_t n = b;
      if (n == 0) {
        n = in.integer();
        if (n < 0) {
          ok = false;
          break;
        }
        n += kAddBias;
      }
      if (!add(n)) {
        ok = false;
        break;
      }
    } else if (!add(add_copy_add_size(b)) || !copy(add_copy_mode(b), add_copy_copy_size(b))) {
      ok = false;
      break;
    }
  }
  st->in.cur = const_cast<uint8_t*>(in.p);
  std::memcpy(st->near, near, sizeof near);
  st->near_slot = static_cast<int32_t>(near_slot);
  return ok ? 0 : -1;
}

}  // namespace vorn
