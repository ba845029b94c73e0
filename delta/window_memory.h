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

#include <cstdint>
#include <cstring>

#include "delta/format.h"
#include "platform/varint.h"

namespace vorn {

namespace window_memory_detail {

constexpr int64_t kChunk = 16;
// Stretches up to this size go in chunks, longer ones through memcpy.
constexpr int64_t kChunkedMax = 2 * kChunk;

// Copies n > 0 bytes from s to d chunk by chunk, each chunk loaded and
// stored before the next is loaded.  Stores up to kChunk - 1 bytes past
// d + n and loads as far past s + n.  Because chunks go in order, a copy
// whose source starts at least kChunk bytes before d repeats what it has
// written, as a byte-at-a-time copy would.
static inline void chunk_copy(uint8_t* d, const uint8_t* s, int64_t n) {
  do {
    uint8_t piece[kChunk];
    std::memcpy(piece, s, kChunk);
    std::memcpy(d, piece, kChunk);
    d += kChunk;
    s += kChunk;
    n -= kChunk;
  } while (n > 0);
}

// Copies n bytes from s (readable up to s_end) to d (writable up to d_end),
// two stretches of different sequences.
static inline void move(uint8_t* d, const uint8_t* d_end, const uint8_t* s, const uint8_t* s_end, int64_t n) {
  if (n <= kChunkedMax && d_end - d >= n + kChunk && s_end - s >= n + kChunk) {
    chunk_copy(d, s, n);
  } else {
    std::memmove(d, s, static_cast<size_t>(n));
  }
}

// The instruction bytes of the window: the next byte and the delta's end.
struct Reader {
  const uint8_t* p;
  const uint8_t* end;

  // An integer after its first byte b (platform/varint.h), into 32 bits;
  // negative when the delta ends first or the value reads as negative.
  int64_t integer_after(int b) {
    if (!(b & plat::kVarUintMore)) return b;
    uint32_t v = static_cast<uint32_t>(b) & 0x7F;
    for (;;) {
      if (p == end) return -1;
      const int x = *p++;
      v = v << 7 | static_cast<uint32_t>(x & 0x7F);
      if (!(x & plat::kVarUintMore)) break;
    }
    return static_cast<int32_t>(v);
  }
  int64_t integer() {
    if (p == end) return -1;
    return integer_after(*p++);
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
  int64_t c = 0;

  // ADD of n bytes from the delta.
  auto add = [&](int64_t n) {
    if (c + n > len || in.end - in.p < n) return false;
    move(out + c, out_end, in.p, in.end, n);
    in.p += n;
    c += n;
    return true;
  };

  // COPY of n bytes whose address follows in the given mode.
  auto copy = [&](int mode, int64_t n) {
    if (c + n > len) return false;
    int64_t a;
    if (mode < kModeAbsolute) {
      if (in.p == in.end) return false;
      a = st->same[(mode - kModeSame) * kSameRow + *in.p++];
    } else {
      const int64_t v = in.integer();
      if (v < 0) return false;
      if (mode == kModeAbsolute) {
        a = v;
      } else if (mode == kModeHere) {
        a = src_len + c - v;
      } else {
        a = int64_t{st->near[mode - kModeNear]} + v;
      }
    }
    if (a < 0 || a > INT32_MAX) return false;
    update_caches(st, static_cast<int32_t>(a));
    if (a < src_len) {
      if (a + n > src_len || a < src_lead) return false;
      move(out + c, out_end, st->src_data + (a - src_lead), seg_end, n);
      c += n;
      return true;
    }
    const int64_t off = a - src_len;
    if (off >= c) return false;
    const int64_t dist = c - off;
    if (dist >= kChunk && (n <= kChunkedMax || dist < n) && out_end - (out + c) >= n + kChunk) {
      // Chunk loads reach at most the bytes before the chunk being stored,
      // all produced by then.
      chunk_copy(out + c, out + off, n);
      c += n;
    } else if (dist >= n) {
      std::memcpy(out + c, out + off, static_cast<size_t>(n));
      c += n;
    } else {
      // A short period: each pass copies the whole stretch [off, c), which
      // doubles it.
      while (n > 0) {
        const int64_t k = n < c - off ? n : c - off;
        std::memcpy(out + c, out + off, static_cast<size_t>(k));
        c += k;
        n -= k;
      }
    }
    return true;
  };

  bool ok = true;
  while (c < len) {
    if (in.p == in.end) {
      ok = false;
      break;
    }
    const int b = *in.p++;
    if (is_add_byte(b)) {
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
    } else if (is_copy_byte(b)) {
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
    } else if (!add(add_copy_add_size(b)) || !copy(add_copy_mode(b), add_copy_copy_size(b))) {
      ok = false;
      break;
    }
  }
  st->in.cur = const_cast<uint8_t*>(in.p);
  return ok ? 0 : -1;
}

}  // namespace vorn
