// The window interpreter for windows that are all in memory (see
// delta/window_memory.h).  It reads the instruction bytes straight from the
// delta's bytes and moves short stretches with fixed-size chunk copies that
// the compiler inlines, instead of going through the channel's functions
// and a library call per instruction.
//
// Two ways take the instructions.  The exact way (exact_step) takes any
// instruction and checks each step as the general interpreter does: every
// size, address and length against the end of the delta, of the window and
// of the segment before a byte moves.  The quick way (quick_run) takes a
// run of the common instructions from a cursor that has room enough not to
// check those ends, and stops at the first it cannot take; it stores its
// bytes at once (StoreNow) or, from a long segment, a little later
// (StoreLater, the far path).  run_memory_window chooses among them.
//
// The chunk copies may store fewer than kPair bytes past the end of an
// instruction's output, but only where the window still has that room;
// those bytes are not yet produced and the next instructions overwrite
// them.  They may read past the end of a stretch only where the delta or
// segment still has the bytes.
#include "delta/window_memory.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "delta/format.h"
#include "platform/varint.h"

namespace vorn {
namespace {

constexpr int64_t kChunk = 16;
// Stretches up to this size go as a pair of chunks, longer ones through
// the library's copy.
constexpr int64_t kPair = 2 * kChunk;

// One chunk, loaded whole and then stored.
inline void chunk(uint8_t* d, const uint8_t* s) {
  uint8_t piece[kChunk];
  std::memcpy(piece, s, kChunk);
  std::memcpy(d, piece, kChunk);
}

// kPair bytes as two chunks, the second loaded after the first is stored.
inline void chunk_pair(uint8_t* d, const uint8_t* s) {
  chunk(d, s);
  chunk(d + kChunk, s + kChunk);
}

// n > 0 bytes chunk after chunk: stores up to kChunk - 1 bytes past d + n
// and loads as far past s + n.  Because chunks go in order, a copy whose
// source starts at least kChunk bytes before d repeats what it has stored,
// as a byte-at-a-time copy would; so does chunk_pair.
inline void chunks(uint8_t* d, const uint8_t* s, int64_t n) {
  do {
    chunk(d, s);
    d += kChunk;
    s += kChunk;
    n -= kChunk;
  } while (n > 0);
}

// An integer (platform/varint.h) at *p, which moves past it, into 32 bits;
// negative when the delta ends at end first or the value reads as
// negative.  Integers of up to three bytes, nearly all of them, are read
// without a loop when the delta has three bytes left.
inline int64_t read_integer(const uint8_t*& p, const uint8_t* end) {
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

// What the quick way needs to know of an instruction byte, in one word:
// the size of the ADD it starts with (0: none), the size of the COPY that
// follows (0: none), and the COPY's mode and how its address is found.
constexpr uint32_t kShapeAdd = 0xFF;        // bits 0-7
constexpr int kShapeCopyShift = 8;          // bits 8-15
constexpr uint32_t kShapeSized = 1u << 16;  // a size integer follows the byte
constexpr uint32_t kShapeSame = 1u << 17;   // the address is a byte into the same cache
constexpr int kShapeMinusShift = 18;        // bit 18: the integer is taken from here
constexpr int kShapeRowShift = 20;          // bits 20-21: the same cache's row
constexpr int kShapeBaseShift = 24;         // bits 24-26: the base's slot in the bases
constexpr int kShapeModeShift = 28;         // bits 28-31: the mode

// The bases of the address modes that carry an integer: 0 for absolute,
// src_len for here-relative (to which here's window position is added
// apart), then the near cache.
constexpr int kBaseHere = 1;
constexpr int kBaseNear = 2;
constexpr int kBases = kBaseNear + kNearSize;

constexpr uint32_t shape_of(int b) {
  uint32_t add = 0, copy = 0, flags = 0;
  int mode = 0;
  if (is_add_byte(b)) {
    add = static_cast<uint32_t>(b);
    if (b == 0) flags |= kShapeSized;
  } else if (is_copy_byte(b)) {
    copy = static_cast<uint32_t>(copy_short_size(b));
    if (copy == 0) flags |= kShapeSized;
    mode = copy_mode(b);
  } else {
    add = static_cast<uint32_t>(add_copy_add_size(b));
    copy = static_cast<uint32_t>(add_copy_copy_size(b));
    mode = add_copy_mode(b);
  }
  uint32_t row = 0, base = 0;
  if (mode >= kModeSame && mode < kModeAbsolute) {
    flags |= kShapeSame;
    row = static_cast<uint32_t>(mode - kModeSame);
  } else if (mode == kModeHere) {
    flags |= 1u << kShapeMinusShift;
    base = kBaseHere;
  } else if (mode >= kModeNear) {
    base = static_cast<uint32_t>(kBaseNear + mode - kModeNear);
  }
  return add | copy << kShapeCopyShift | flags | row << kShapeRowShift | base << kShapeBaseShift |
         static_cast<uint32_t>(mode) << kShapeModeShift;
}

struct ShapeTable {
  uint32_t of[256];
};

constexpr ShapeTable shape_table() {
  ShapeTable t{};
  for (int b = 0; b < 256; ++b) t.of[b] = shape_of(b);
  return t;
}

constexpr ShapeTable kShapes = shape_table();

// The quick way takes an instruction when the delta has at least kLead more
// bytes (its first 8 bytes are read at once, and an ADD's data as a pair of
// chunks), and the window at least kTail more (an ADD's pair of chunks, then
// a COPY's) and kHead already (a COPY from the window then needs no check
// that its address is not negative).
constexpr int64_t kLead = 40;
constexpr int64_t kTail = 64;
constexpr int64_t kHead = kChunk;
// The most delta bytes (an ADD of 15) and window bytes (a COPY of 18) one
// instruction takes the quick way.
constexpr int64_t kMostRead = 1 + kAddShortMax;
constexpr int64_t kMostWritten = kCopyShortMax;

// How far to shift an integer's groups put together as for three bytes,
// by the number of bytes after its first.
constexpr uint8_t kGroupsShift[4] = {14, 7, 0, 0};

// The decoding of one window: where it reads and writes, and the caches.
// The near cache lives here, on the stack while the window is decoded,
// away from the bytes the copies store, beside the other bases.  The
// functions that work on it are all inlined into run_memory_window, where
// it is a local whose address goes nowhere else: the compiler then keeps
// its fields in registers and knows that the bytes the copies store are
// not among them (quick_run also keeps the segment's bounds in locals).
// Out of line, each chunk stored could be one of its fields, which must
// then be read again: delta_decode_bench's history_memory/8388608 took
// about 15 % longer so.
struct Run {
  const uint8_t* p;  // next instruction byte
  const uint8_t* end;
  uint8_t* out;
  const uint8_t* out_end;
  int64_t len;
  int64_t c;  // bytes of the window produced
  int64_t src_len;
  int64_t src_lead;
  const uint8_t* src_data;
  const uint8_t* seg_end;
  int32_t* same;
  int64_t base[kBases];
  uint32_t near_slot;
};

// The caches' update (delta/format.h), on unsigned values: a is known not
// to be negative.
[[gnu::always_inline]] inline void remember(Run& r, int64_t a) {
  r.same[static_cast<uint32_t>(a) % kSameSize] = static_cast<int32_t>(a);
  r.near_slot = (r.near_slot + 1) & (kNearSize - 1);
  r.base[kBaseNear + r.near_slot] = a;
}

// ADD of n bytes from the delta, the exact way.
[[gnu::always_inline]] inline bool exact_add(Run& r, int64_t n) {
  if (r.c + n > r.len || r.end - r.p < n) return false;
  uint8_t* const to = r.out + r.c;
  if (n <= kPair && r.out_end - to >= kPair && r.end - r.p >= kPair) {
    chunk_pair(to, r.p);
  } else {
    std::memcpy(to, r.p, static_cast<size_t>(n));
  }
  r.p += n;
  r.c += n;
  return true;
}

// COPY of n bytes from window byte off (off < c), other than as a pair of
// chunks.
[[gnu::always_inline]] inline void copy_within_window(Run& r, int64_t off, int64_t n) {
  uint8_t* const out = r.out;
  const int64_t c = r.c;
  const int64_t dist = c - off;
  if (dist >= n) {
    std::memcpy(out + c, out + off, static_cast<size_t>(n));
  } else if (dist >= kChunk && r.out_end - (out + c) >= n + kChunk) {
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
}

// The address of a COPY in the given mode, read from the delta; negative
// when it is missing or reads as negative.
[[gnu::always_inline]] inline int64_t exact_address(Run& r, int mode) {
  if (mode < kModeAbsolute) {
    if (r.p == r.end) return -1;
    return r.same[(mode - kModeSame) * kSameRow + *r.p++];
  }
  const int64_t v = read_integer(r.p, r.end);
  if (v < 0) return -1;
  if (mode == kModeAbsolute) return v;
  if (mode == kModeHere) return r.src_len + r.c - v;
  return r.base[kBaseNear + mode - kModeNear] + v;
}

// COPY of n bytes whose address follows in the given mode, the exact way.
[[gnu::always_inline]] inline bool exact_copy(Run& r, int mode, int64_t n) {
  if (r.c + n > r.len) return false;
  const int64_t a = exact_address(r, mode);
  if (a < 0 || a > INT32_MAX) return false;
  remember(r, a);
  uint8_t* const to = r.out + r.c;
  const bool room = n <= kPair && r.out_end - to >= kPair;
  if (a < r.src_len) {
    if (a + n > r.src_len || a < r.src_lead) return false;
    const uint8_t* from = r.src_data + (a - r.src_lead);
    if (room && r.seg_end - from >= kPair) {
      chunk_pair(to, from);
    } else {
      std::memmove(to, from, static_cast<size_t>(n));
    }
  } else {
    const int64_t off = a - r.src_len;
    if (off >= r.c) return false;
    // From within the window a pair of chunks needs its source at least a
    // chunk before its target (see chunks).
    if (room && r.c - off >= kChunk) {
      chunk_pair(to, r.out + off);
    } else {
      copy_within_window(r, off, n);
    }
  }
  r.c += n;
  return true;
}

// A size integer after an instruction byte, plus its bias; negative when
// it is missing or reads as negative.
[[gnu::always_inline]] inline int64_t exact_size(Run& r, int64_t bias) {
  const int64_t n = read_integer(r.p, r.end);
  return n < 0 ? -1 : n + bias;
}

// One whole instruction the exact way.
[[gnu::always_inline]] inline bool exact_step(Run& r) {
  if (r.p == r.end) return false;
  const int b = *r.p++;
  if (is_copy_byte(b)) {
    const int64_t n = copy_short_size(b) != 0 ? copy_short_size(b) : exact_size(r, kCopyBias);
    return n >= 0 && exact_copy(r, copy_mode(b), n);
  }
  if (is_add_byte(b)) {
    const int64_t n = b != 0 ? b : exact_size(r, kAddBias);
    return n >= 0 && exact_add(r, n);
  }
  return exact_add(r, add_copy_add_size(b)) && exact_copy(r, add_copy_mode(b), add_copy_copy_size(b));
}

// The address of a COPY of shape e the quick way, from w, the bytes after
// the instruction byte and its ADD's add bytes, out of the 8 read at once;
// *used is set to the bytes it takes.  An address integer of up to four
// bytes is read without a loop, and the address is chosen among the modes
// without branching on the mode.  -1 when the integer is longer than x
// holds.
[[gnu::always_inline]] inline int64_t quick_address(const Run& r, uint32_t e, uint32_t w, uint32_t add, int64_t at,
                                                    uint32_t* used) {
  if (e & kShapeSame) {
    *used = 1;
    return r.same[(e >> kShapeRowShift & 3) * kSameRow + (w & 0xFF)];
  }
  // An integer's length is found from its first byte without bit 0x80; its
  // groups are put together as for three bytes and then shifted down.
  const uint32_t ends = (~w & 0x808080u) | 0x1000000u;
  const uint32_t more = static_cast<uint32_t>(__builtin_ctz(ends)) >> 3;
  const uint32_t groups = (w & 0x7F) << 14 | (w >> 1 & 0x3F80) | (w >> 16 & 0x7F);
  int64_t v = groups >> kGroupsShift[more];
  bool whole = true;
  if (more == 3) {
    // No end within three bytes (addresses from 2^21 on): a fourth byte is
    // taken when x holds it (an ADD before it has at most 4 bytes, which
    // leaves 3; 4 after a shorter one) and it ends the integer; a longer
    // one is left to the exact way.
    const uint32_t last = w >> 24;
    v = v << 7 | last;
    whole = last < 0x80 && add < 4;
  }
  *used = more + 1;
  // Here-relative: its base is src_len, to which here's position is added,
  // and the integer is taken away.
  const int64_t minus = -static_cast<int64_t>(e >> kShapeMinusShift & 1);
  const int64_t a = r.base[e >> kShapeBaseShift & 7] + (at & minus) + ((v ^ minus) - minus);
  return whole ? a : -1;
}

// How the quick way stores its moves, pairs of chunks into the window:
// StoreNow at once, StoreLater (the far path) kAhead moves later.
struct StoreNow {
  // The ADD's data, the add bytes after the instruction byte (fewer than a
  // chunk), as one chunk: it goes whether or not there is an ADD.
  static void literal(uint8_t* to, const uint8_t* from, uint32_t /*add*/, uint32_t /*copy*/) { chunk(to, from); }
  static void copy(uint8_t* to, const uint8_t* from) { chunk_pair(to, from); }
  static void finish() {}
};

// The far path.  A long segment is seldom in the caches when a window is
// decoded (a check-out reads it from a fresh mapping), and COPYs of a few
// bytes from all over it wait on memory one after the other.  So once a
// COPY's address is known its source is prefetched, and its pair of chunks
// is stored kAhead moves later, while the next instructions are decoded.
// The moves keep the order of the instructions, so each stores what it
// would have stored at once, and all those still waiting are made before
// the exact way takes an instruction.
//
// Measured with delta_decode_bench against a build with
// VORN_WINDOW_FAR=never, on a shared machine: history_memory/1048576
// 0.66 against 0.72-0.73 ms, history_memory/8388608 7.0-8.4 against
// 9.7-12.5 ms; edit_memory/1048576, whose long COPYs go the exact way,
// 48-58 against 43-53 us, within the noise.  From segments shorter than
// kFarSegment waiting only costs: history_memory/16384 is 5-15 % slower
// with VORN_WINDOW_FAR=always.
struct StoreLater {
  static constexpr uint32_t kAhead = 32;
  struct Move {
    uint8_t* to;
    const uint8_t* from;
  };
  // The last kAhead moves taken, in a ring: once it is full, the one at
  // taken % kAhead is the oldest.
  Move ring[kAhead];
  uint32_t taken = 0;

  void move(uint8_t* to, const uint8_t* from) {
    Move& m = ring[taken % kAhead];
    if (taken >= kAhead) chunk_pair(m.to, m.from);
    m = Move{to, from};
    ++taken;
  }
  // An ADD is a move of its own (a pair of chunks, which the COPY after it
  // overwrites in part).  There is an ADD when there is no COPY, or else
  // when add is not 0; tested in this order, the compiler lays out the COPY
  // alone, most instructions, with no branch taken, which measured 13 %
  // faster on delta_decode_bench's history_memory/1048576 than add != 0
  // alone.
  void literal(uint8_t* to, const uint8_t* from, uint32_t add, uint32_t copy) {
    if (copy == 0 || add != 0) move(to, from);
  }
  void copy(uint8_t* to, const uint8_t* from) {
    __builtin_prefetch(from);
    move(to, from);
  }
  // The moves still waiting, oldest first.
  void finish() {
    for (uint32_t k = taken > kAhead ? taken - kAhead : 0; k < taken; ++k)
      chunk_pair(ring[k % kAhead].to, ring[k % kAhead].from);
  }
};

// Whether the quick way takes the far path: from a segment of kFarSegment
// bytes or more.  The build can force either way (CMake option
// VORN_WINDOW_FAR=always or never), so that the tests and the fuzzer run
// the far path over small segments, or a benchmark runs without it.
inline bool far_segment(const Run& r) {
#if defined(VORN_WINDOW_FAR_ALWAYS)
  (void)r;
  return true;
#elif defined(VORN_WINDOW_FAR_NEVER)
  (void)r;
  return false;
#else
  return r.src_len - r.src_lead >= kFarSegment;
#endif
}

// The quick way over as many instructions as the room before the ends of
// the delta and the window allows (see kLead, kTail): one lookup of the
// instruction byte gives its shape, the ADD's data goes as one chunk, and
// the COPY as a pair of chunks from an address plainly inside the segment
// or at least a chunk back in the window, stored as Store does.  It takes
// only instructions the exact way would take and produces the same bytes
// and cache entries.
// Returns the shape of the instruction it stopped at, when it cannot take
// it: whole when a size integer follows its byte, otherwise its COPY, the
// read position then being at the address; 0 when it did not stop.
template <class Store>
[[gnu::always_inline]] inline uint32_t quick_run(Run& r) {
  // The read position, the window position and the near cache's slot are
  // worked on in copies, handed back when it stops.
  const uint8_t* p = r.p;
  int64_t at = r.c;
  uint32_t slot = r.near_slot;
  uint8_t* const out = r.out;
  int32_t* const same = r.same;
  const int64_t src_len = r.src_len;
  const int64_t src_lead = r.src_lead;
  // Segment addresses copied from: src_lead and the seg_quick after it (a
  // pair of chunks read from there stays inside the segment).  Window
  // bytes: those at least a chunk before the next one.
  const auto seg_quick = static_cast<uint64_t>(std::max<int64_t>(0, src_len - kPair - src_lead + 1));
  const uintptr_t seg_base = reinterpret_cast<uintptr_t>(r.src_data) - static_cast<uintptr_t>(src_lead);
  const uintptr_t win_base = reinterpret_cast<uintptr_t>(out) - static_cast<uintptr_t>(src_len);
  // Instructions that can go before the room must be looked at again.
  int64_t count = std::min((r.end - p - kLead) / kMostRead, (r.len - at - kTail) / kMostWritten) + 1;
  uint32_t stop = 0;
  Store store;
  do {
    uint64_t x;
    std::memcpy(&x, p, sizeof x);
    const uint32_t e = kShapes.of[x & 0xFF];
    if (e & kShapeSized) {
      stop = e;
      break;
    }
    // The ADD, if any: its data are the bytes after the instruction byte.
    const uint32_t add = e & kShapeAdd;
    const uint32_t n = e >> kShapeCopyShift & 0xFF;
    store.literal(out + at, p + 1, add, n);
    at += add;
    p += 1 + add;
    if (n == 0) continue;

    uint32_t used;
    const int64_t a = quick_address(r, e, static_cast<uint32_t>(x >> (8 + 8 * add)), add, at, &used);
    const bool in_segment = static_cast<uint64_t>(a - src_lead) < seg_quick;
    const bool in_window = static_cast<uint64_t>(a - src_len) < static_cast<uint64_t>(at - (kChunk - 1));
    // One test of both: a branch on either alone would go wrong about as
    // often as COPYs change between the segment and the window.
    auto good = static_cast<uint32_t>(in_segment) | static_cast<uint32_t>(in_window);
    asm("" : "+r"(good));
    if (good == 0) {
      stop = e;
      break;
    }
    p += used;
    same[static_cast<uint32_t>(a) % kSameSize] = static_cast<int32_t>(a);
    slot = (slot + 1) & (kNearSize - 1);
    r.base[kBaseNear + slot] = a;
    const uintptr_t from = (in_segment ? seg_base : win_base) + static_cast<uintptr_t>(a);
    store.copy(out + at, reinterpret_cast<const uint8_t*>(from));
    at += n;
  } while (--count > 0);
  store.finish();
  r.p = p;
  r.c = at;
  r.near_slot = slot;
  return stop;
}

// Room for the quick way at the cursor (see kLead, kTail, kHead).
inline bool room_for_quick(const Run& r) { return r.end - r.p >= kLead && r.len - r.c >= kTail && r.c >= kHead; }

}  // namespace

// Most instructions go the quick way; whatever falls outside it (a size
// integer, a longer address integer, an address that is not plainly inside
// the segment or at least a chunk back in the window, the last bytes of the
// delta or of the window) goes the exact way.
int32_t run_memory_window(MemoryWindow* w) {
  Run r;
  r.p = w->delta;
  r.end = w->delta_end;
  r.out = w->out;
  r.len = w->tgt_len;
  r.out_end = r.out + r.len;
  r.c = 0;
  r.src_len = w->src_len;
  r.src_lead = w->src_lead;
  r.src_data = w->src_data;
  r.seg_end = r.src_data + (r.src_len - r.src_lead);
  r.same = w->same;
  r.base[0] = 0;
  r.base[kBaseHere] = r.src_len;
  for (int k = 0; k < kNearSize; ++k) r.base[kBaseNear + k] = w->near[k];
  r.near_slot = static_cast<uint32_t>(*w->near_slot) & (kNearSize - 1);

  // The quick way's address checks compare sums of src_len and c with
  // addresses that must stay within 32 bits.
  const bool quick = r.src_len + r.len <= INT32_MAX;
  const bool far = far_segment(r);
  bool ok = true;
  while (ok && r.c < r.len) {
    if (!quick || !room_for_quick(r)) {
      ok = exact_step(r);
      continue;
    }
    const uint32_t stop = far ? quick_run<StoreLater>(r) : quick_run<StoreNow>(r);
    if (stop & kShapeSized) {
      ok = exact_step(r);
    } else if (stop != 0) {
      ok = exact_copy(r, static_cast<int>(stop >> kShapeModeShift), stop >> kShapeCopyShift & 0xFF);
    }
  }
  w->delta = r.p;
  for (int k = 0; k < kNearSize; ++k) w->near[k] = static_cast<int32_t>(r.base[kBaseNear + k]);
  *w->near_slot = static_cast<int32_t>(r.near_slot);
  return ok ? 0 : -1;
}

}  // namespace vorn
