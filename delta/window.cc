#include "delta/window.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace vorn {

namespace {

constexpr std::array<int32_t, kSameSize> same_start() {
  std::array<int32_t, kSameSize> v{};
  for (int32_t i = 0; i < kSameSize; ++i) v[i] = 128 + i;
  return v;
}

}  // namespace

// Copied at every window start, which keeps tiny windows cheap.
const std::array<int32_t, kSameSize> kSameStart = same_start();
const std::array<int32_t, kNearSize> kNearStart = {256, 512, 768, 1024};

namespace {

// Makes room for need bytes at tgt_data.  Only the window buffer can be
// short of room; it grows on demand.  A target in memory holds the whole
// window.
template <class State>
bool make_room(State* st, int64_t need) {
  if (need <= st->tgt_room || !st->window) return true;
  if (!st->window->reserve(need)) return false;
  st->tgt_data = st->window->data;
  st->tgt_room = st->window->room;
  return true;
}

// A size or address integer whose first byte is still in the channel: a
// byte below 128 is the whole value.  Negative when missing or when the
// value reads as negative.
template <class State, class Format>
int64_t read_integer(State* st, const Format& fmt) {
  int first = take_byte(&st->in);
  if (first < 0) return -1;
  if (first < 0x80) return first;
  return fmt.get_uint(&st->in, first);
}

template <class State>
int32_t write_target(State* st, const void* buf, int64_t n, int64_t c) {
  DeltaIo* t = st->target;
  auto count = static_cast<int32_t>(n);
  if (!t->write) return -1;
  return t->write(buf, count, static_cast<int32_t>(st->tgt_offset + c), t) == count ? 0 : -1;
}

inline int32_t read_from(DeltaIo* d, void* buf, int64_t n, int64_t offset) {
  auto count = static_cast<int32_t>(n);
  if (!d || !d->read) return -1;
  return d->read(buf, count, static_cast<int32_t>(offset), d) == count ? 0 : -1;
}

// ADD of n literal bytes taken from the delta.
template <class State, class Format>
int32_t add(State* st, const Format& fmt, int64_t& c, int64_t n) {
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
int32_t copy_from_segment(State* st, int64_t& c, int64_t a, int64_t n) {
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
int32_t copy_from_window(State* st, int64_t& c, int64_t off, int64_t n) {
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
int32_t copy(State* st, const Format& fmt, int64_t& c, int mode, int64_t n) {
  if (c + n > st->tgt_len) return -1;
  int64_t a;
  if (mode <= 3) {
    int x = take_byte(&st->in);
    if (x < 0) return -1;
    a = st->same[(mode - 1) * 256 + x];
  } else {
    int64_t v = read_integer(st, fmt);
    if (v < 0) return -1;
    if (mode == 4) {
      a = v;
    } else if (mode == 5) {
      a = int64_t{st->src_len} + c - v;  // from here, the next byte's address
    } else {
      a = int64_t{st->near[mode - 6]} + v;
    }
  }
  // Addresses are 32-bit and never negative.
  if (a < 0 || a > INT32_MAX) return -1;
  auto addr = static_cast<int32_t>(a);
  st->same[addr % kSameSize] = addr;
  st->near_slot = (st->near_slot + 1) % kNearSize;
  st->near[st->near_slot] = addr;
  if (a < st->src_len) return copy_from_segment(st, c, a, n);
  return copy_from_window(st, c, a - st->src_len, n);
}

template <class State, class Format>
int32_t run_window(State* st, const Format& fmt) {
  int64_t c = 0;
  const int64_t len = st->tgt_len;
  while (c < len) {
    int b = take_byte(&st->in);
    if (b < 0) return -1;
    if (b < 0x10) {  // ADD: short size in the byte, or 16 and up as an integer
      int64_t n = b;
      if (b == 0) {
        n = read_integer(st, fmt);
        if (n < 0) return -1;
        n += 16;
      }
      if (add(st, fmt, c, n) < 0) return -1;
    } else if (b < 0xA0) {  // COPY: mode in the high half, size 4-18 or 19 and up
      int64_t n = b & 0x0F;
      if (n == 0) {
        n = read_integer(st, fmt);
        if (n < 0) return -1;
        n += 19;
      } else {
        n += 3;
      }
      if (copy(st, fmt, c, b >> 4, n) < 0) return -1;
    } else {  // ADD of 1-4 bytes, then COPY of 4-7 bytes in mode 4-9
      if (add(st, fmt, c, (b & 3) + 1) < 0) return -1;
      if (copy(st, fmt, c, (b >> 4) - 6, ((b >> 2) & 3) + 4) < 0) return -1;
    }
  }
  return 0;
}

}  // namespace

int32_t decode_window(DecodeState* st) { return run_window(st, kz02_format); }

int32_t decode_window_v1(DecodeStateV1* st) { return run_window(st, kz01_format); }

}  // namespace vorn
