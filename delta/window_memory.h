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
// segment before a byte moves.  The chunk copies may store fewer than kPair
// bytes past the end of an instruction's output, but only where the window
// still has that room; those bytes are not yet produced and the next
// instructions overwrite them.  They may read past the end of a
// stretch only where the delta or segment still has the bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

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

// What the quick way (see run_window_in_memory) needs to know of an
// instruction byte, in one word: the size of the ADD it starts with (0:
// none), the size of the COPY that follows (0: none), and the COPY's mode
// and how its address is found.
constexpr uint32_t kShapeAdd = 0xFF;            // bits 0-7
constexpr int kShapeCopyShift = 8;              // bits 8-15
constexpr uint32_t kShapeSized = 1u << 16;      // a size integer follows the byte
constexpr uint32_t kShapeSame = 1u << 17;       // the address is a byte into the same cache
constexpr int kShapeMinusShift = 18;            // bit 18: the integer is taken from here
constexpr int kShapeRowShift = 20;              // bits 20-21: the same cache's row
constexpr int kShapeBaseShift = 24;             // bits 24-26: the base's slot in the bases
constexpr int kShapeModeShift = 28;             // bits 28-31: the mode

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

inline constexpr ShapeTable kShapes = shape_table();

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

// A segment this long is seldom in the caches when a window is decoded
// (a check-out reads it from a fresh mapping), and COPYs of a few bytes
// from all over it wait on memory one after the other.  For such a
// segment the quick way decodes instructions ahead of their bytes: once a
// COPY's address is known its source is prefetched, and its pair of chunks
// is stored kAhead moves later.  The moves keep the order of the
// instructions, so each stores what it would have stored at once, and all
// those still waiting are made before the exact way takes an instruction.
// A shorter segment's bytes move at once: waiting would only cost.
constexpr int64_t kFarSegment = 256 << 10;
constexpr uint32_t kAhead = 32;

// A move that waits: a pair of chunks to the window, from the delta (an
// ADD's data) or from a COPY's source.
struct Move {
  uint8_t* to;
  const uint8_t* from;
};

// How far to shift an integer's groups put together as for three bytes,
// by the number of bytes after its first.
constexpr uint8_t kGroupsShift[4] = {14, 7, 0, 0};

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
//
// Most instructions go the quick way: one lookup of the instruction byte
// gives its shape, the ADD's data goes as one chunk, an address integer of
// up to four bytes is read without a loop, the address is chosen among the
// modes without branching on the mode, and the COPY goes as a pair of
// chunks.  Whatever falls outside that (a size integer, a longer address
// integer, an address that is not plainly inside the segment or at least a
// chunk back in the window, the last bytes of the delta or of the window)
// goes the exact way, which checks each step as the general interpreter
// does.  The quick way takes only instructions the exact way would take and
// produces the same bytes and cache entries.  From a long segment (see
// kFarSegment) its moves wait a little while the next instructions are
// decoded.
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
  // decoded, away from the bytes the copies store, beside the other bases.
  int64_t base[kBases] = {};
  base[kBaseHere] = src_len;
  for (int k = 0; k < kNearSize; ++k) base[kBaseNear + k] = st->near[k];
  uint32_t near_slot = static_cast<uint32_t>(st->near_slot) & (kNearSize - 1);
  int64_t c = 0;

  // The caches' update (delta/format.h), on unsigned values: a is known
  // not to be negative.
  auto remember = [&](int64_t a) {
    same[static_cast<uint32_t>(a) % kSameSize] = static_cast<int32_t>(a);
    near_slot = (near_slot + 1) & (kNearSize - 1);
    base[kBaseNear + near_slot] = a;
  };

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
        a = base[kBaseNear + mode - kModeNear] + v;
      }
    }
    if (a < 0 || a > INT32_MAX) return false;
    remember(a);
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

  // One whole instruction the exact way.
  auto step = [&] {
    if (in.p == in.end) return false;
    const int b = *in.p++;
    if (is_copy_byte(b)) {
      int64_t n = copy_short_size(b);
      if (n == 0) {
        n = in.integer();
        if (n < 0) return false;
        n += kCopyBias;
      }
      return copy(copy_mode(b), n);
    }
    if (is_add_byte(b)) {
      int64_t n = b;
      if (n == 0) {
        n = in.integer();
        if (n < 0) return false;
        n += kAddBias;
      }
      return add(n);
    }
    return add(add_copy_add_size(b)) && copy(add_copy_mode(b), add_copy_copy_size(b));
  };

  // The quick way's address checks compare sums of src_len and c with
  // addresses that must stay within 32 bits.
  const bool quick = src_len + len <= INT32_MAX;
  // Segment addresses the quick way copies from: src_lead and the
  // seg_quick after it (a pair of chunks read from there stays inside the
  // segment).  Window bytes: those at least a chunk before the next one.
  const auto seg_quick = static_cast<uint64_t>(std::max<int64_t>(0, src_len - kPair - src_lead + 1));
  const uintptr_t seg_base = reinterpret_cast<uintptr_t>(st->src_data) - static_cast<uintptr_t>(src_lead);
  const uintptr_t win_base = reinterpret_cast<uintptr_t>(out) - static_cast<uintptr_t>(src_len);
  auto room_for_quick = [&] { return in.end - in.p >= kLead && len - c >= kTail && c >= kHead; };
  const bool far = src_len - src_lead >= kFarSegment;

  bool ok = true;
  while (ok && c < len) {
    if (!quick || !room_for_quick()) {
      ok = step();
      continue;
    }
    // The quick way works on copies of the read position, the window
    // position and the near cache's slot, which the exact way's steps
    // leave alone; they are handed back when it stops.
    const uint8_t* p = in.p;
    int64_t at = c;
    // Instructions that can go before the room must be looked at again.
    int64_t count = std::min((in.end - p - kLead) / kMostRead, (len - c - kTail) / kMostWritten) + 1;
    uint32_t slot = near_slot;
    // The shape of the instruction the quick way stopped at, when it cannot
    // take it: whole when a size integer follows its byte, otherwise its
    // COPY, p then being at the address; 0 when it did not stop.
    uint32_t stop = 0;
    // The moves waiting, the last kAhead of the taken ones, in a ring: once
    // it is full, the one at taken % kAhead is the oldest.
    Move ahead[kAhead];
    uint32_t taken = 0;

    // The quick way over the instructions, storing each one's bytes at once
    // or, when kWait, kAhead moves later.
    auto run = [&](auto wait) {
      constexpr bool kWait = decltype(wait)::value;
      // A pair of chunks into the window, from the delta or a COPY's source.
      auto move = [&](uint8_t* to, const uint8_t* from) {
        if constexpr (kWait) {
          Move& m = ahead[taken % kAhead];
          if (taken >= kAhead) chunk_pair(m.to, m.from);
          m = Move{to, from};
          ++taken;
        } else {
          chunk_pair(to, from);
        }
      };
      do {
        uint64_t x;
        std::memcpy(&x, p, sizeof x);
        const uint32_t e = kShapes.of[x & 0xFF];
        if (e & kShapeSized) {
          stop = e;
          break;
        }
        // The ADD, if any: its data are the bytes after the instruction
        // byte, fewer than a chunk.  Stored at once, a chunk goes whether or
        // not there is an ADD.  Waiting, an ADD is a move of its own (a
        // pair of chunks, which the COPY after it overwrites in part).
        // There is an ADD when there is no COPY, or else when add is not 0;
        // tested in this order, the compiler lays out the COPY alone, most
        // instructions, with no branch taken, which measured 13 % faster on
        // delta_decode_bench's history_memory/1048576 than add != 0 alone.
        const uint32_t add = e & kShapeAdd;
        const uint32_t n = e >> kShapeCopyShift & 0xFF;
        if constexpr (kWait) {
          if (n == 0 || add != 0) move(out + at, p + 1);
        } else {
          chunk(out + at, p + 1);
        }
        at += add;
        p += 1 + add;
        if (n == 0) continue;

        // The address: its first bytes are still in x (an ADD before it
        // has at most 4 bytes, which leaves 3; 4 after a shorter one).
        const auto w = static_cast<uint32_t>(x >> (8 + 8 * add));
        int64_t a;
        uint32_t used;
        if (e & kShapeSame) {
          a = same[(e >> kShapeRowShift & 3) * kSameRow + (w & 0xFF)];
          used = 1;
        } else {
          // An integer's length is found from its first byte without bit
          // 0x80; its groups are put together as for three bytes and then
          // shifted down.
          const uint32_t ends = (~w & 0x808080u) | 0x1000000u;
          const uint32_t more = static_cast<uint32_t>(__builtin_ctz(ends)) >> 3;
          const uint32_t groups = (w & 0x7F) << 14 | (w >> 1 & 0x3F80) | (w >> 16 & 0x7F);
          int64_t v = groups >> kGroupsShift[more];
          bool whole = true;
          if (more == 3) {
            // No end within three bytes (addresses from 2^21 on): a fourth
            // byte is taken when x holds it and it ends the integer; a
            // longer one is left to the exact way.
            const uint32_t last = w >> 24;
            v = v << 7 | last;
            whole = last < 0x80 && add < 4;
          }
          // Here-relative: its base is src_len, to which here's c is
          // added, and the integer is taken away.
          const int64_t minus = -static_cast<int64_t>(e >> kShapeMinusShift & 1);
          a = base[e >> kShapeBaseShift & 7] + (at & minus) + ((v ^ minus) - minus);
          if (!whole) a = -1;
          used = more + 1;
        }
        const bool in_segment = static_cast<uint64_t>(a - src_lead) < seg_quick;
        const bool in_window = static_cast<uint64_t>(a - src_len) < static_cast<uint64_t>(at - (kChunk - 1));
        // One test of both: a branch on either alone would go wrong about
        // as often as COPYs change between the segment and the window.
        auto good = static_cast<uint32_t>(in_segment) | static_cast<uint32_t>(in_window);
        asm("" : "+r"(good));
        if (good == 0) {
          stop = e;
          break;
        }
        p += used;
        same[static_cast<uint32_t>(a) % kSameSize] = static_cast<int32_t>(a);
        slot = (slot + 1) & (kNearSize - 1);
        base[kBaseNear + slot] = a;
        const uintptr_t from = (in_segment ? seg_base : win_base) + static_cast<uintptr_t>(a);
        if constexpr (kWait) __builtin_prefetch(reinterpret_cast<const void*>(from));
        move(out + at, reinterpret_cast<const uint8_t*>(from));
        at += n;
      } while (--count > 0);
      if constexpr (kWait) {
        // The moves still waiting, oldest first, before the exact way
        // takes an instruction or the window is done.
        for (uint32_t k = taken > kAhead ? taken - kAhead : 0; k < taken; ++k)
          chunk_pair(ahead[k % kAhead].to, ahead[k % kAhead].from);
      }
    };
    if (far) {
      run(std::true_type{});
    } else {
      run(std::false_type{});
    }
    in.p = p;
    c = at;
    near_slot = slot;
    if (stop & kShapeSized) {
      ok = step();
    } else if (stop != 0) {
      ok = copy(static_cast<int>(stop >> kShapeModeShift), stop >> kShapeCopyShift & 0xFF);
    }
  }
  st->in.cur = const_cast<uint8_t*>(in.p);
  for (int k = 0; k < kNearSize; ++k) st->near[k] = static_cast<int32_t>(base[kBaseNear + k]);
  st->near_slot = static_cast<int32_t>(near_slot);
  return ok ? 0 : -1;
}

}  // namespace vorn
