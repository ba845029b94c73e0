// What the delta encoder and both decoders agree on: the stream header, the
// instruction bytes, the address caches and the rule that gives each window
// its source segment.  A change to the stream format is made here, once.
//
// A stream is its 4-byte magic, the header's three integers, and then the
// instructions of window 1, window 2, ... with nothing between windows: a
// window's instructions end when its bytes are complete.  Integers are the
// variable-length unsigned integers of platform/varint.h, read into 32 bits.
//
// Within a window, address a below the segment length is byte a of the
// source segment, and address a at or above it is byte a - length of the
// window itself.  `here` is the address of the next byte produced.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace vorn {

// ---- header ------------------------------------------------------------------

// Length of a magic string.  The current format's magic is "kz02"; the
// older format's is in delta/kz01.h.
constexpr int32_t kMagicSize = 4;
inline constexpr char kCurrentMagic[] = "kz02";

// The three integers after the magic, in this order.
struct StreamHeader {
  int32_t target_size = 0;  // bytes the stream produces
  int32_t source_size = 0;  // leading source bytes it may refer to; 0: no source
  int32_t window_size = 0;  // target bytes per window (the last may be shorter)
};

// Reads the header integers in their order with get() (an integer, negative
// when missing or when it reads as negative).  False when one is negative.
template <class GetUint>
bool read_header_sizes(GetUint&& get, StreamHeader* h) {
  h->target_size = get();
  if (h->target_size < 0) return false;
  h->source_size = get();
  if (h->source_size < 0) return false;
  h->window_size = get();
  return h->window_size >= 0;
}

// Writes them in their order with put(uint32_t).
template <class PutUint>
void write_header_sizes(PutUint&& put, const StreamHeader& h) {
  put(static_cast<uint32_t>(h.target_size));
  put(static_cast<uint32_t>(h.source_size));
  put(static_cast<uint32_t>(h.window_size));
}

// ---- instruction bytes ---------------------------------------------------------

// Every instruction starts with one byte B, of one of three classes:
//   0x00-0x0F  ADD      B is the size (1-15); B = 0: an integer + 16 follows
//   0x10-0x9F  COPY     mode B >> 4 (1-9); low 4 bits s: size s + 3 (4-18),
//                       s = 0: an integer + 19 follows
//   0xA0-0xFF  ADD+COPY ADD of (B & 3) + 1 bytes (1-4), then a COPY of
//                       ((B >> 2) & 3) + 4 bytes (4-7) in mode (B >> 4) - 6
// The size integer follows B at once; an ADD's data follows its size; a
// COPY's address follows its size (for ADD+COPY: the ADD's data).  The
// biases make the explicit sizes go on where the short ones stop.
constexpr int kFirstCopyByte = 0x10;
constexpr int kFirstAddCopyByte = 0xA0;

constexpr int32_t kAddShortMax = 15;
constexpr int32_t kAddBias = 16;
constexpr int32_t kMinCopy = 4;  // no COPY is shorter
constexpr int32_t kCopyShortMax = 18;
constexpr int32_t kCopyShortBias = 3;
constexpr int32_t kCopyBias = 19;
constexpr int32_t kAddCopyAddMax = 4;
constexpr int32_t kAddCopyCopyMax = 7;

// Reading B.
constexpr bool is_add_byte(int b) { return b < kFirstCopyByte; }
constexpr bool is_copy_byte(int b) { return b >= kFirstCopyByte && b < kFirstAddCopyByte; }
constexpr int copy_mode(int b) { return b >> 4; }
// The COPY size B carries, or 0 when an integer follows.
constexpr int32_t copy_short_size(int b) { return (b & 15) == 0 ? 0 : (b & 15) + kCopyShortBias; }
constexpr int32_t add_copy_add_size(int b) { return (b & 3) + 1; }
constexpr int32_t add_copy_copy_size(int b) { return ((b >> 2) & 3) + kMinCopy; }
constexpr int add_copy_mode(int b) { return (b >> 4) - 6; }

// Writing B.  add_byte of a size above 15 is 0 (the size follows, less
// kAddBias); copy_byte likewise for sizes above 18 (less kCopyBias).
constexpr uint8_t add_byte(int32_t n) { return static_cast<uint8_t>(n <= kAddShortMax ? n : 0); }
constexpr uint8_t copy_byte(int mode, int32_t n) {
  return static_cast<uint8_t>(mode << 4 | (n <= kCopyShortMax ? n - kCopyShortBias : 0));
}
constexpr uint8_t add_copy_byte(int mode, int32_t copy_n, int32_t add_n) {
  return static_cast<uint8_t>((mode + 6) << 4 | (copy_n - kMinCopy) << 2 | (add_n - 1));
}

namespace format_check {
// Every byte of the COPY and ADD+COPY classes reads back as it was written.
constexpr bool bytes_round_trip() {
  for (int b = kFirstCopyByte; b < kFirstAddCopyByte; ++b) {
    const int32_t n = copy_short_size(b);
    if (copy_byte(copy_mode(b), n == 0 ? kCopyBias : n) != b) return false;
  }
  for (int b = kFirstAddCopyByte; b < 0x100; ++b)
    if (add_copy_byte(add_copy_mode(b), add_copy_copy_size(b), add_copy_add_size(b)) != b) return false;
  return add_byte(kAddShortMax + 1) == 0 && add_byte(kAddShortMax) == kAddShortMax;
}
static_assert(bytes_round_trip());
}  // namespace format_check

// ---- addresses -----------------------------------------------------------------

// COPY address modes:
//   1, 2, 3  same cache entry (mode - 1) * 256 + x for one byte x (0-255, no
//            continuation)
//   4        absolute: the integer v
//   5        here-relative: here - v
//   6 .. 9   near: near entry (mode - 6) + v
// An ADD+COPY carries modes 4 to 9 only.
constexpr int kModeSame = 1;
constexpr int kModeAbsolute = 4;
constexpr int kModeHere = 5;
constexpr int kModeNear = 6;

// The caches: same holds 768 addresses in three rows of 256 (modes 1-3),
// indexed by address mod 768; near the last 4 addresses, as a ring.  Both
// are reset at the start of every window, and every COPY's address a
// updates them once it is known, whatever its mode and whether or not the
// COPY then succeeds.
constexpr int32_t kSameSize = 768;
constexpr int32_t kSameRow = 256;
constexpr int32_t kNearSize = 4;

namespace format_detail {
constexpr std::array<int32_t, kSameSize> same_start() {
  std::array<int32_t, kSameSize> v{};
  for (int32_t i = 0; i < kSameSize; ++i) v[i] = 128 + i;
  return v;
}
}  // namespace format_detail

// Cache contents at the start of a window.
inline constexpr std::array<int32_t, kSameSize> kSameStart = format_detail::same_start();
inline constexpr std::array<int32_t, kNearSize> kNearStart = {256, 512, 768, 1024};

// For anything with the fields same[kSameSize], near[kNearSize] and
// near_slot (the near entry written last): the reset, after which the next
// update writes near[0] ...
template <class Caches>
void reset_caches(Caches* c) {
  std::memcpy(c->same, kSameStart.data(), sizeof c->same);
  std::memcpy(c->near, kNearStart.data(), sizeof c->near);
  c->near_slot = kNearSize - 1;
}

// ... and the update with a COPY's address a (never negative).
template <class Caches>
void update_caches(Caches* c, int32_t a) {
  c->same[a % kSameSize] = a;
  c->near_slot = (c->near_slot + 1) % kNearSize;
  c->near[c->near_slot] = a;
}

// Where a stored in the same cache is found again: mode and byte.
constexpr int same_mode_of(int32_t a) { return kModeSame + (a % kSameSize) / kSameRow; }
constexpr int same_byte_of(int32_t a) { return (a % kSameSize) % kSameRow; }

// ---- the source segment of each window -------------------------------------------

// A segment: offset of its address 0 and its length.
struct Segment {
  int32_t start = 0;
  int32_t length = 0;
};

// A format's rule for a window at p that starts inside a source of e bytes
// (0 <= p < e), windows being f bytes.
using SourceRule = Segment (*)(int32_t e, int32_t f, int32_t p);

// The current format's rule: the source bytes that line up with the window,
// [p, p + f), moved back so as to end no later than e and start no earlier
// than 0 (all e bytes when e <= f).
constexpr Segment kz02_source_segment(int32_t e, int32_t f, int32_t p) {
  const int32_t m = e <= f ? 0 : std::min(p, e - f);
  return {m, std::min(f, e - m)};
}

// Without a source, a window refers to the f / 4 target bytes just before it.
constexpr int32_t earlier_text_length(int32_t f) { return f / 4; }

// The segment of the window at p in a stream with source size e and window
// size f.  With a source it is rule's segment of the source while p < e;
// from e on the previous window's segment stays in force, and the answer is
// false.  Without one it is target text, [p - f / 4, p), and empty for the
// first window.
constexpr bool window_segment(SourceRule rule, int32_t e, int32_t f, int32_t p, Segment* out) {
  if (e > 0) {
    if (p >= e) return false;
    *out = rule(e, f, p);
    return true;
  }
  const int32_t h = earlier_text_length(f);
  *out = p == 0 ? Segment{0, 0} : Segment{p - h, h};
  return true;
}

}  // namespace vorn
