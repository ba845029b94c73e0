// The window interpreter for sequences that are all in memory, which moves
// short stretches in fixed-size chunks: stretches that end exactly at the
// end of the window, of the segment or of the delta (where a chunk must not
// reach past them), copies that overlap their own output at every short
// distance, and many generated streams, hostile ones among them, that must
// decode exactly as they do when the target goes through callbacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "delta/delta.h"
#include "delta/format.h"
#include "platform/varint.h"
#include "tests/delta/decode_util.h"
#include "tests/delta/delta_writer.h"
#include "tests/delta/string_io.h"
#include "tests/support/bytes.h"

namespace vorn {
namespace {

using testing::Decoded;
using testing::DeltaWriter;

std::string numbered(size_t n, uint32_t seed) { return testing::pseudo_random(n, seed); }

// The target buffer is exactly the target: no room after it.
Decoded decode_exact(const std::string& source, const std::string& delta, int32_t target_size) {
  std::string s = source, d = delta;
  std::string target(static_cast<size_t>(target_size), '\0');
  DeltaIo si = testing::memory_io(s), ti = testing::memory_io(target), di = testing::memory_io(d);
  const int32_t count = delta_decode(&si, &ti, &di);
  return testing::make_decoded(count, count < 0 ? "" : target);
}

// The target through callbacks, the other two in memory: the general
// interpreter then does the work.
Decoded decode_target_through_callbacks(const std::string& source, const std::string& delta) {
  std::string s = source, d = delta;
  testing::StringSeq out;
  DeltaIo si = testing::memory_io(s), ti = testing::string_io(&out), di = testing::memory_io(d);
  const int32_t count = delta_decode(&si, &ti, &di);
  return testing::make_decoded(count, count < 0 ? "" : out.bytes);
}

TEST(MemoryWindow, StretchesEndingAtEveryEdge) {
  const std::string src = numbered(100, 1);
  for (uint32_t n = 4; n <= 40; ++n) {
    SCOPED_TRACE(n);
    {
      // A COPY from the last n bytes of the source that also ends the
      // window and the delta.
      DeltaWriter w(n, 100, 100);
      EXPECT_EQ(decode_exact(src, w.copy(4, n, 100 - n).str(), static_cast<int32_t>(n)),
                (Decoded{static_cast<int32_t>(n), src.substr(100 - n)}));
    }
    {
      // An ADD whose data is the last bytes of the delta and of the window.
      const std::string lit = numbered(n, n);
      DeltaWriter w(n + 4, 100, 100);
      EXPECT_EQ(decode_exact(src, w.copy(4, 4, 0).add(lit).str(), static_cast<int32_t>(n + 4)),
                (Decoded{static_cast<int32_t>(n + 4), src.substr(0, 4) + lit}));
    }
    {
      // A COPY from earlier in the window, far enough not to overlap, that
      // ends the window.
      const std::string lit = numbered(64, n);
      DeltaWriter w(64 + n, 0, 64 + n);
      EXPECT_EQ(decode_exact("", w.add(lit).copy(4, n, 64 - n).str(), static_cast<int32_t>(64 + n)),
                (Decoded{static_cast<int32_t>(64 + n), lit + lit.substr(64 - n)}));
    }
    {
      // The same stretches cut one byte short: refused, nothing produced.
      DeltaWriter w(n, 100, 100);
      std::string delta = w.add(numbered(n, n)).str();
      delta.pop_back();
      EXPECT_EQ(decode_exact(src, delta, static_cast<int32_t>(n)).count, 0);
      DeltaWriter v(n, 100, 100);
      EXPECT_EQ(decode_exact(src, v.copy(4, n, 101 - n).str(), static_cast<int32_t>(n)).count, 0);
    }
  }
}

TEST(MemoryWindow, OlderFormatSegmentStartingBeforeTheSource) {
  // A 6-byte source under 10-byte windows: segment addresses 4 to 9 are the
  // source, those below 4 lie before it.
  struct Case {
    uint32_t address, size;
    Decoded want;
  } cases[] = {
      {4, 6, {6, "ABCDEF"}},
      {5, 5, {5, "BCDEF"}},
      {3, 4, {0, ""}},
      {0, 4, {0, ""}},
      {6, 5, {0, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    DeltaWriter w("kz01", c.size, 6, 10);
    EXPECT_EQ(decode_exact("ABCDEF", w.copy(4, c.size, c.address).str(), static_cast<int32_t>(c.size)), c.want);
  }
}

TEST(MemoryWindow, CopiesOverlappingTheirOwnOutput) {
  // Every distance from 1 to 40 and every size from 4 to 80, after a
  // 40-byte start, here-relative; then the window goes on with an ADD long
  // enough to leave room for chunks, which must overwrite what a chunk
  // stored past the COPY's end.
  const std::string start = numbered(40, 9);
  const std::string tail = numbered(40, 10);
  for (uint32_t dist = 1; dist <= 40; ++dist) {
    for (uint32_t n = 4; n <= 80; ++n) {
      std::string want = start;
      for (uint32_t i = 0; i < n; ++i) want += want[want.size() - dist];
      want += tail;
      DeltaWriter w(static_cast<uint32_t>(want.size()), 0, static_cast<uint32_t>(want.size()));
      std::string delta = w.add(start).copy(5, n, dist).add(tail).str();
      const Decoded got = decode_exact("", delta, static_cast<int32_t>(want.size()));
      ASSERT_EQ(got, (Decoded{static_cast<int32_t>(want.size()), want})) << "distance " << dist << ", size " << n;
    }
  }
}

TEST(MemoryWindow, CopiesNearTheEdgesOfWhatMovesInChunks) {
  // A 200-byte source; each stream starts with 40 literal bytes and a COPY
  // of source bytes 10-13 (near entry 0 and same entry 10 then hold 10), has
  // the instruction under test at window byte 44, and ends with 70 literal
  // bytes, so that the delta and the window have room for chunks on both
  // sides of it.  Addresses go as raw bytes, in forms a writer would not
  // choose as well.
  const std::string src = numbered(200, 7);
  const std::string lead = numbered(40, 8);
  const std::string tail = numbered(70, 9);
  auto integer = [](uint32_t v) {
    std::string out;
    uint8_t bytes[plat::kVarUint32Max];
    const int count = plat::write_var_uint(v, bytes);
    return out.assign(reinterpret_cast<const char*>(bytes), static_cast<size_t>(count));
  };
  struct Case {
    const char* what;
    int byte;             // the instruction byte
    std::string literal;  // an ADD+COPY's literal bytes
    std::string address;  // the address bytes as they stand in the delta
    uint32_t size;        // bytes the COPY produces
    bool accepted;
  } cases[] = {
      {"segment, a pair of chunks from its end", copy_byte(4, 18), "", integer(168), 18, true},
      {"segment, a chunk reaching past its end", copy_byte(4, 18), "", integer(169), 18, true},
      {"segment, ending at its end", copy_byte(4, 18), "", integer(182), 18, true},
      {"segment, past its end", copy_byte(4, 18), "", integer(183), 18, false},
      {"window, a chunk back", copy_byte(4, 18), "", integer(228), 18, true},
      {"window, less than a chunk back", copy_byte(4, 18), "", integer(229), 18, true},
      {"window, the byte before", copy_byte(4, 18), "", integer(243), 18, true},
      {"window, the next byte", copy_byte(4, 18), "", integer(244), 18, false},
      {"window, far past", copy_byte(4, 4), "", integer(5000), 4, false},
      {"here, a chunk back", copy_byte(5, 18), "", integer(16), 18, true},
      {"here, back to segment address 0", copy_byte(5, 5), "", integer(244), 5, true},
      {"here, before segment address 0", copy_byte(5, 5), "", integer(245), 5, false},
      {"here, the next byte", copy_byte(5, 5), "", integer(0), 5, false},
      {"integer with leading empty groups", copy_byte(4, 6), "", std::string("\x80\x80\x05", 3), 6, true},
      {"integer of four bytes", copy_byte(4, 6), "", std::string("\x80\x80\x80\x05", 4), 6, true},
      {"integer of four bytes, large", copy_byte(4, 6), "", std::string("\x81\x80\x80\x00", 4), 6, false},
      {"integer beyond 31 bits", copy_byte(4, 6), "", std::string("\x8f\xff\xff\xff\x7f", 5), 6, false},
      {"near entry written by the lead", copy_byte(6, 9), "", integer(5), 9, true},
      {"near entry as it started", copy_byte(7, 9), "", integer(0), 9, false},
      {"same entry written by the lead", copy_byte(1, 7), "", std::string("\x0a", 1), 7, true},
      {"same entry as it started", copy_byte(1, 7), "", std::string("\x0b", 1), 7, true},
      {"same entry past the window", copy_byte(3, 7), "", std::string("\x00", 1), 7, false},
      {"add and copy from here", add_copy_byte(5, 7, 3), "xyz", integer(19), 7, true},
      {"add and copy from the next byte", add_copy_byte(5, 7, 3), "xyz", integer(0), 7, false},
      {"add of 3 and an integer of four bytes", add_copy_byte(4, 7, 3), "xyz", std::string("\x80\x80\x80\x05", 4), 7,
       true},
      {"add of 4 and an integer of four bytes", add_copy_byte(4, 7, 4), "wxyz", std::string("\x80\x80\x80\x05", 4),
       7, true},
      {"add of 4 and an integer of five bytes", add_copy_byte(4, 7, 4), "wxyz",
       std::string("\x80\x80\x80\x80\x05", 5), 7, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto target = static_cast<uint32_t>(44 + c.literal.size() + c.size + tail.size());
    DeltaWriter w(target, 200, 256);  // one window, the whole source its segment
    w.add(lead).copy(4, 4, 10).byte(c.byte).raw(c.literal).raw(c.address).add(tail);
    const std::string delta = w.str();
    const Decoded want = decode_target_through_callbacks(src, delta);
    EXPECT_EQ(want.count, c.accepted ? static_cast<int32_t>(target) : 0);
    EXPECT_EQ(decode_exact(src, delta, static_cast<int32_t>(target)), want);
  }
}

// Generated streams over a source of 0 to 300 bytes.  A well-formed one is
// one window of instructions of every form whose addresses are valid, each
// written in a mode chosen among those that can express it (the generator
// keeps the address caches as the decoder does).  A hostile one may also
// have several windows, wild addresses and sizes, stray bytes, more
// instructions than the window needs, or an end cut off.  A generator of
// short instructions writes ADDs and COPYs that carry their sizes in their
// bytes, all but about one in 16, and half its COPYs from the window come
// from its last 200 bytes.
class StreamGenerator {
 public:
  explicit StreamGenerator(uint32_t seed, bool short_ones = false) : seed_(seed), short_(short_ones) {}

  uint32_t next(uint32_t range) {
    seed_ = seed_ * 1103515245u + 12345u;
    return (seed_ >> 8) % range;
  }

  std::string delta(uint32_t source_size, bool hostile, uint32_t most_target = 400) {
    const uint32_t target = 1 + next(most_target);
    const bool older = next(4) == 0;
    uint32_t window = std::max(target, source_size);
    if (hostile && next(3) == 0) window = 1 + next(target);
    // Segment addresses: the older format's segment is a window long and
    // ends with the source; without a source the first window has none.
    seg_len_ = older && source_size > 0 ? std::max(window, source_size) : source_size;
    lead_ = seg_len_ - source_size;
    reset_caches(this);
    DeltaWriter w(older ? "kz01" : "kz02", target, source_size, window);
    uint32_t c = 0;
    const uint32_t goal = hostile && next(4) == 0 ? target + 20 : target;
    while (c < goal) {
      const uint32_t room = goal - c;
      const uint32_t kind = next(hostile ? 5 : 4);
      if (kind == 0 || room < 5 || (c == 0 && seg_len_ - lead_ < 8)) {
        const uint32_t n = std::min(room, 1 + next(short_ && next(16) != 0 ? kAddShortMax : 40));
        w.add(numbered(n, seed_));
        c += n;
      } else if (kind == 4) {
        w.raw(numbered(1 + next(3), seed_));  // whatever the bytes mean
        c += 4;
      } else {
        const uint32_t add = kind == 2 ? 1 + next(4) : 0;
        uint32_t n = kind == 2  ? 4 + next(4)
                     : short_ && next(16) != 0 ? 4 + next(kCopyShortMax - 3)
                              : 4 + next(next(4) == 0 ? 100 : 20);
        n = std::min(n, room - add);
        if (c == 0) n = std::min(n, seg_len_ - lead_);
        if (n < 4 || (kind == 2 && n > 7)) {
          w.add(numbered(room > 40 ? 40 : room, seed_));
          c += room > 40 ? 40 : room;
          continue;
        }
        const std::string literal = numbered(add, seed_);
        c += add;
        uint32_t a = pick_address(c, n);
        int mode = 4;
        uint32_t value = a;
        choose_mode(a, c, kind == 2, &mode, &value);
        if (hostile && next(10) == 0) value = next(2) ? 1000 + next(1u << 31) : value + 1 + next(8);
        if (kind == 2) {
          w.add_copy(literal, n, mode, value);
        } else {
          w.copy(mode, n, value);
        }
        update_caches(this, static_cast<int32_t>(a));
        c += n;
      }
    }
    std::string out = w.str();
    if (hostile && next(4) == 0) out.resize(next(static_cast<uint32_t>(out.size())));
    return out;
  }

  int32_t same[kSameSize];
  int32_t near[kNearSize];
  int32_t near_slot = 0;

 private:
  // A valid address for a COPY of n bytes at window byte c > 0, or at c = 0
  // when the segment holds 8 bytes or more: in the segment or before c in
  // the window.
  uint32_t pick_address(uint32_t c, uint32_t n) {
    const bool segment_fits = seg_len_ - lead_ >= n;
    if (c == 0 || (segment_fits && next(2) == 0)) return lead_ + next(seg_len_ - lead_ - n + 1);
    if (short_ && next(2) == 0) return seg_len_ + c - 1 - next(std::min(c, 200u));
    return seg_len_ + next(c);
  }

  // A mode that gives address a and its value: near or same when the
  // caches hold a suitable entry, here-relative, or absolute.
  void choose_mode(uint32_t a, uint32_t c, bool add_copy, int* mode, uint32_t* value) {
    const uint32_t here = seg_len_ + c;
    switch (next(4)) {
      case 0:
        if (!add_copy && same[a % kSameSize] == static_cast<int32_t>(a)) {
          *mode = same_mode_of(static_cast<int32_t>(a));
          *value = static_cast<uint32_t>(same_byte_of(static_cast<int32_t>(a)));
          return;
        }
        break;
      case 1: {
        const uint32_t k = next(kNearSize);
        if (static_cast<uint32_t>(near[k]) <= a) {
          *mode = kModeNear + static_cast<int>(k);
          *value = a - static_cast<uint32_t>(near[k]);
          return;
        }
        break;
      }
      case 2:
        if (a <= here) {
          *mode = kModeHere;
          *value = here - a;
          return;
        }
        break;
    }
    *mode = kModeAbsolute;
    *value = a;
  }

  uint32_t seed_;
  bool short_;
  uint32_t seg_len_ = 0, lead_ = 0;
};

// Decodes `streams` generated streams, each over the source that source_of
// gives for it (asked before its delta is drawn), both through callbacks and
// the exact way, and expects the same of both; answers how many decoded to
// the end of their target.
template <class SourceOf>
int decode_generated(StreamGenerator& gen, int streams, SourceOf source_of, uint32_t most_target) {
  int decoded_whole = 0;
  for (int i = 0; i < streams && !::testing::Test::HasFailure(); ++i) {
    const std::string source = source_of(i);
    const std::string delta = gen.delta(static_cast<uint32_t>(source.size()), i % 3 == 0, most_target);
    const int32_t target = delta_target_size(reinterpret_cast<const uint8_t*>(delta.data()),
                                             static_cast<int64_t>(delta.size()));
    if (target < 0) continue;
    const Decoded want = decode_target_through_callbacks(source, delta);
    EXPECT_EQ(decode_exact(source, delta, target), want) << "stream " << i;
    decoded_whole += want.count == target;
  }
  return decoded_whole;
}

TEST(MemoryWindow, GeneratedStreamsDecodeAsThroughCallbacks) {
  StreamGenerator gen(2024);
  const int decoded_whole = decode_generated(
      gen, 4000,
      [&](int i) {
        const uint32_t source_size = gen.next(4) == 0 ? 0 : gen.next(300);
        return numbered(source_size, static_cast<uint32_t>(i));
      },
      400);
  // The well-formed streams (two in three) must decode to the end: this
  // checks the generator, so that the comparison does not only ever see
  // failures.
  EXPECT_GT(decoded_whole, 2500);
}

TEST(MemoryWindow, GeneratedStreamsOverALongSegment) {
  // A segment long enough that the quick way decodes ahead of its moves:
  // runs of many instructions that end at a size integer, at a COPY the
  // exact way must take, at a refused address or at the end of the window,
  // with COPYs from the window of bytes whose moves are still waiting.
  const std::string source = numbered(300 << 10, 77);
  StreamGenerator gen(4096, true);
  EXPECT_GT(decode_generated(gen, 300, [&](int) { return source; }, 6000), 150);
}

}  // namespace
}  // namespace vorn
