// Window decoding: the per-call decoder state and the instruction
// interpreter that produces one window of the target, shared by both stream
// formats.  The instruction bytes, address modes and caches it reads are
// those of delta/format.h.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "delta/buffer.h"
#include "delta/channel.h"
#include "delta/delta.h"
#include "delta/format.h"
#include "delta/window_memory.h"
#include "platform/varint.h"

namespace vorn {

// The state of one decoding call.  LocalSize is the delta channel's buffer,
// ScratchSize the buffer for moves from one callback to another and thus
// the piece size of such moves.
template <int32_t LocalSize, int32_t ScratchSize>
struct DecodeStateOf {
  IoBufferOf<LocalSize> in;   // channel over the delta
  DeltaIo* source = nullptr;  // may be null when the stream has no source
  DeltaIo* target = nullptr;
  uint8_t* src_data = nullptr;  // the source segment in memory, or null
  int32_t src_len = 0;          // length of the segment (addresses 0 .. src_len-1)
  uint8_t* tgt_data = nullptr;  // the window in memory, or null
  int32_t tgt_len = 0;          // length of the window
  int32_t src_offset = 0;       // offset in the source of segment address 0
  int32_t tgt_offset = 0;       // offset in the target of the window's first byte
  uint8_t scratch[ScratchSize];
  uint8_t src_owned = 0;  // the source buffer was allocated by this call
  uint8_t tgt_owned = 0;  // the window buffer was allocated by this call
  uint8_t no_source = 0;  // the stream has no source: segments are earlier target text
  int32_t same[kSameSize];  // the address caches (delta/format.h)
  int32_t near[kNearSize];
  int32_t near_slot = 0;  // near entry written last
  // Segment addresses that lie before the start of the source (an older
  // stream's source shorter than its window).  src_data holds the byte of
  // address src_lead; those addresses are refused.
  int32_t src_lead = 0;
  // When tgt_data is the window buffer: that buffer, which grows on demand,
  // and the bytes it can hold now.  Null when tgt_data holds the whole window.
  GrowBuffer* window = nullptr;
  int32_t tgt_room = 0;

  static constexpr int32_t kPiece = ScratchSize;
};

using DecodeState = DecodeStateOf<1024, 1024>;  // current format

// Decodes one window of a current-format stream as the driver set it up in
// st: 0 when all tgt_len bytes are produced, -1 on any failure (bytes of
// the window may then have been stored).  Reads nothing past the
// instruction that completes the window.  The older format's is in
// delta/kz01.h.
int32_t decode_window(DecodeState* st);

// The pieces of the interpreter have internal linkage: each format's file
// gets its own copies, which the compiler then specialises for that
// format's table and inlines as it would within one source file.
namespace window_detail {

// Makes room for need bytes at tgt_data.  Only the window buffer can be
// short of room; it grows on demand.  A target in memory holds the whole
// window.
template <class State>
static bool make_room(State* st, int64_t need) {
  if (need <= st->tgt_room || !st->window) return true;
  if (!st->window->reserve(need)) return false;
  st->tgt_data = st->window->data;
  st->tgt_room = st->window->room;
  return true;
}

// A size or address integer whose first byte is still in the channel: a
// byte without the continuation bit is the whole value, and longer ones go
// on in the channel's reader (platform/varint.h).  Negative when missing or
// when the value reads as negative.
template <class State, class Format>
static int64_t read_integer(State* st, const Format& fmt) {
  int first = take_byte(&st->in);
  if (first < 0) return -1;
  if (!(first & plat::kVarUintMore)) return first;
  return fmt.get_uint(&st->in, first);
}

template <class State>
static int32_t write_target(State* st, const void* buf, int64_t n, int64_t c) {
  DeltaIo* t = st->target;
  auto count = static_cast<int32_t>(n);
  if (!t->write) return -1;
  return t->write(buf, count, static_cast<int32_t>(st->tgt_offset + c), t) == count ? 0 : -1;
}

static inline int32_t read_from(DeltaIo* d, void* buf, int64_t n, int64_t offset) {
  auto count = static_cast<int32_t>(n);
  if (!d || !d->read) return -1;
  return d->read(buf, count, static_cast<int32_t>(offset), d) == count ? 0 : -1;
}

// ADD of n literal bytes taken from the delta.
template <class State, class Format>
static int32_t add(State* st, const Format& fmt, int64_t& c, int64_t n) {
  if (c + n > st->tgt_len) return -1;
  if (st->tgt_data) {
    if (!make_room(st, c + n)) return -1;
    auto count = static_cast<int32_t>(n);
    if (fmt.read_bytes(&st->in, st->tgt_data + c, count) != count) return -1;
    c += n;
    return 0;
  }
  while (n > 0) {
    auto k = static_cast<int32_t>(std::min<int64_t>(n, State::kPiece));
    if (fmt.read_bytes(&st->in, st->scratch, k) != k) return -1;
    if (write_target(st, st->scratch, k, c) < 0) return -1;
    c += k;
    n -= k;
  }
  return 0;
}

// COPY of n bytes from source segment address a (a < src_len).
template <class State>
static int32_t copy_from_segment(State* st, int64_t& c, int64_t a, int64_t n) {
  if (a + n > st->src_len || a < st->src_lead) return -1;
  if (st->src_data) {
    const uint8_t* from = st->src_data + (a - st->src_lead);
    if (st->tgt_data) {
      if (!make_room(st, c + n)) return -1;
      std::memmove(st->tgt_data + c, from, static_cast<size_t>(n));
    } else if (write_target(st, from, n, c) < 0) {
      return -1;
    }
    c += n;
    return 0;
  }
  // The segment is not in memory: read it where it lives.  Without a source
  // it is the target text just before the window.
  DeltaIo* d = st->no_source ? st->target : st->source;
  int64_t o = st->no_source ? int64_t{st->tgt_offset} - st->src_len + a : int64_t{st->src_offset} + a;
  if (st->tgt_data) {
    if (!make_room(st, c + n)) return -1;
    if (read_from(d, st->tgt_data + c, n, o) < 0) return -1;
    c += n;
    return 0;
  }
  while (n > 0) {
    int64_t k = std::min<int64_t>(n, State::kPiece);
    if (read_from(d, st->scratch, k, o) < 0) return -1;
    if (write_target(st, st->scratch, k, c) < 0) return -1;
    o += k;
    c += k;
    n -= k;
  }
  return 0;
}

// COPY of n bytes from window byte off (off < c).  The bytes behave as if
// copied one at a time, so a COPY that reaches into its own output repeats
// the stretch [off, c).  Each pass copies what is already there, doubling
// the stretch, until the rest fits.
template <class State>
static int32_t copy_from_window(State* st, int64_t& c, int64_t off, int64_t n) {
  if (off >= c || off + n > st->tgt_len) return -1;
  if (st->tgt_data) {
    if (!make_room(st, c + n)) return -1;
    while (n > 0) {
      int64_t k = std::min(n, c - off);
      std::memcpy(st->tgt_data + c, st->tgt_data + off, static_cast<size_t>(k));
      c += k;
      n -= k;
    }
    return 0;
  }
  while (n > 0) {
    int64_t k = std::min(n, c - off);
    for (int64_t done = 0; done < k;) {
      int64_t piece = std::min<int64_t>(k - done, State::kPiece);
      if (read_from(st->target, st->scratch, piece, int64_t{st->tgt_offset} + off + done) < 0) return -1;
      if (write_target(st, st->scratch, piece, c) < 0) return -1;
      c += piece;
      done += piece;
    }
    n -= k;
  }
  return 0;
}

// COPY of n bytes whose address follows in the given mode.
template <class State, class Format>
static int32_t copy(State* st, const Format& fmt, int64_t& c, int mode, int64_t n) {
  if (c + n > st->tgt_len) return -1;
  int64_t a;
  if (mode < kModeAbsolute) {
    int x = take_byte(&st->in);
    if (x < 0) return -1;
    a = st->same[(mode - kModeSame) * kSameRow + x];
  } else {
    int64_t v = read_integer(st, fmt);
    if (v < 0) return -1;
    if (mode == kModeAbsolute) {
      a = v;
    } else if (mode == kModeHere) {
      a = int64_t{st->src_len} + c - v;  // from here, the next byte's address
    } else {
      a = int64_t{st->near[mode - kModeNear]} + v;
    }
  }
  // Addresses are 32-bit and never negative.
  if (a < 0 || a > INT32_MAX) return -1;
  update_caches(st, static_cast<int32_t>(a));
  if (a < st->src_len) return copy_from_segment(st, c, a, n);
  return copy_from_window(st, c, a - st->src_len, n);
}

// The interpreter itself; see decode_window_with.
template <class State, class Format>
static int32_t run_window(State* st, const Format& fmt) {
  if (window_in_memory(st)) return run_window_in_memory(st);
  int64_t c = 0;
  const int64_t len = st->tgt_len;
  while (c < len) {
    int b = take_byte(&st->in);
    if (b < 0) return -1;
    if (is_add_byte(b)) {
      int64_t n = b;
      if (n == 0) {
        n = read_integer(st, fmt);
        if (n < 0) return -1;
        n += kAddBias;
      }
      if (add(st, fmt, c, n) < 0) return -1;
    } else if (is_copy_byte(b)) {
      int64_t n = copy_short_size(b);
      if (n == 0) {
        n = read_integer(st, fmt);
        if (n < 0) return -1;
        n += kCopyBias;
      }
      if (copy(st, fmt, c, copy_mode(b), n) < 0) return -1;
    } else {
      if (add(st, fmt, c, add_copy_add_size(b)) < 0) return -1;
      if (copy(st, fmt, c, add_copy_mode(b), add_copy_copy_size(b)) < 0) return -1;
    }
  }
  return 0;
}

}  // namespace window_detail

// The window decoder of a format: its state type and its channel table fmt.
// Callback moves go in pieces of State::kPiece bytes.
template <class State, class Format>
static int32_t decode_window_with(State* st, const Format& fmt) {
  return window_detail::run_window(st, fmt);
}

}  // namespace vorn
