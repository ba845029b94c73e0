#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "delta/buffer.h"
#include "delta/delta.h"
#include "delta/kz01.h"
#include "platform/stream.h"
#include "tests/delta/decode_util.h"
#include "tests/delta/delta_writer.h"
#include "tests/delta/string_io.h"
#include "tests/support/bytes.h"

namespace vorn {
namespace {

using testing::DeltaWriter;
using testing::Decoded;
using testing::StringSeq;
using testing::decode_in_memory;
using testing::hex;

std::string numbered(size_t n, uint32_t seed = 12345) { return testing::pseudo_random(n, seed, '!', 90); }

// Lowers the largest buffer the decoders make, for one test.
class BufferCap {
 public:
  explicit BufferCap(int64_t cap) : saved_(delta_buffer_cap) { delta_buffer_cap = cap; }
  ~BufferCap() { delta_buffer_cap = saved_; }

 private:
  int64_t saved_;
};

// ---------------------------------------------------------------------------
// Header and descriptor checks.

TEST(DeltaDecode, RefusesBadDescriptorsAndHeaders) {
  std::string src = numbered(10);
  struct Case {
    const char* name;
    std::string delta;
    int32_t source_size;  // -1: no source descriptor
    int32_t room;
  } cases[] = {
      {"empty delta", "", 10, 100},
      {"three bytes", "kz0", 10, 100},
      {"neither magic", "kz03" + hex("01 00 40 01 41"), 10, 100},
      {"magic only", "kz02", 10, 100},
      {"target size cut", "kz02" + hex("81"), 10, 100},
      {"source size missing", "kz02" + hex("01"), 10, 100},
      {"window size missing", "kz02" + hex("01 00"), 10, 100},
      {"negative target size", "kz02" + hex("88 80 80 80 00 00 40"), 10, 100},
      {"negative source size", "kz02" + hex("01 8F FF FF FF 7F 40"), 10, 100},
      {"negative window size", "kz02" + hex("01 00 88 80 80 80 00"), 10, 100},
      {"window size 0 with a target", "kz02" + hex("01 00 00 01 41"), 10, 100},
      {"older: window size 0 with a target", "kz01" + hex("01 00 00 01 41"), 10, 100},
      {"target room one short", "kz02" + hex("05 00 40 05") + "abcde", 10, 4},
      {"source needed but missing", "kz02" + hex("04 01 40 41 00"), -1, 100},
      {"source shorter than its size", "kz02" + hex("04 0B 40 41 00"), 10, 100},
      {"older magic, bad header", "kz01" + hex("81"), 10, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string delta = c.delta, source = src.substr(0, c.source_size < 0 ? 0 : c.source_size);
    std::string target(static_cast<size_t>(c.room), '\x55');
    DeltaIo s = testing::memory_io(source), t = testing::memory_io(target), d = testing::memory_io(delta);
    EXPECT_EQ(delta_decode(c.source_size < 0 ? nullptr : &s, &t, &d), -1);
    EXPECT_EQ(target, std::string(static_cast<size_t>(c.room), '\x55')) << "nothing written";
  }

  std::string delta = "kz02" + hex("01 00 40 01") + "a";
  std::string target(4, '\0');
  DeltaIo t = testing::memory_io(target), d = testing::memory_io(delta), none;
  EXPECT_EQ(delta_decode(nullptr, nullptr, &d), -1);
  EXPECT_EQ(delta_decode(nullptr, &none, &d), -1) << "target with neither data nor write";
  EXPECT_EQ(delta_decode(nullptr, &t, nullptr), -1);
  EXPECT_EQ(delta_decode(nullptr, &t, &none), -1) << "delta with neither data nor read";

  std::string withsrc = "kz02" + hex("04 01 40 41 00");
  DeltaIo ds = testing::memory_io(withsrc);
  EXPECT_EQ(delta_decode(&none, &t, &ds), -1) << "source with neither data nor read";
}

// The check-out reads the target size before decoding, as the decoder
// reads it.
TEST(DeltaDecode, TargetSizeOfAHeader) {
  struct Case {
    const char* name;
    std::string delta;
    int32_t size;
  } cases[] = {
      {"one byte", "kz02" + hex("7F 00 40"), 127},
      {"two bytes, rest of the header missing", "kz02" + hex("82 2C"), 300},
      {"leading 0x80 bytes", "kz02" + hex("80 80 01"), 1},
      {"any magic", "kz01" + hex("81 00"), 128},
      {"bits past the 32nd are lost", "kz02" + hex("90 80 80 80 05"), 5},
      {"negative", "kz02" + hex("88 80 80 80 00"), -1},
      {"cut inside the size", "kz02" + hex("81"), -1},
      {"magic only", "kz02", -1},
      {"shorter than the magic", "kz0", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(delta_target_size(reinterpret_cast<const uint8_t*>(c.delta.data()),
                                static_cast<int64_t>(c.delta.size())),
              c.size);
  }
  EXPECT_EQ(delta_target_size(nullptr, 10), -1);
}

TEST(DeltaDecode, AcceptsTheBoundaryHeaders) {
  // Source size 0 needs no source; a room equal to the target size will do.
  auto got = decode_in_memory("", "kz02" + hex("03 00 40 03") + "abc", 3);
  EXPECT_EQ(got, (Decoded{3, "abc"}));
  // A target of 0 bytes is done after the header, whatever follows; its
  // window size may be 0.
  EXPECT_EQ(decode_in_memory("", "kz02" + hex("00 00 00 FF FF"), 0).count, 0);
  EXPECT_EQ(decode_in_memory("abc", "kz01" + hex("00 03 40 FF"), 0).count, 0);
  // Bytes after the last window are not read.
  got = decode_in_memory("", "kz02" + hex("03 00 40 03") + "abc" + hex("81 FF 00"), 3);
  EXPECT_EQ(got, (Decoded{3, "abc"}));
}

TEST(DeltaDecode, FailureInsideAWindowAnswersTheCompletedWindows) {
  // Three windows of 8; the delta ends in the middle of window 2.
  DeltaWriter w(24, 0, 8);
  w.add("abcdefgh").add("ijk");
  auto got = decode_in_memory("", w.str(), 24);
  EXPECT_EQ(got.count, 8);
  EXPECT_EQ(got.target, "abcdefgh");

  // Through callbacks the failed window never reaches the target.
  StringSeq tseq;
  DeltaWriter w2(24, 0, 8);
  std::string delta = w2.add("abcdefgh").add("ijk").str();
  DeltaIo t = testing::string_io(&tseq), d = testing::memory_io(delta);
  EXPECT_EQ(delta_decode(nullptr, &t, &d), 8);
  EXPECT_EQ(tseq.bytes, "abcdefgh");
}

TEST(DeltaDecode, FailedSegmentReadOrWindowWriteEndsTheLoop) {
  std::string src = numbered(6000);
  DeltaWriter w(10000, 6000, 4096);
  w.copy(4, 4096, 0).copy(4, 4096, 0).copy(4, 1808, 0);
  std::string delta = w.str();

  StringSeq sseq;
  sseq.bytes = src;
  sseq.fail_after = 1;  // window 1's segment arrives, window 2's does not
  std::string target(10000, '\0');
  DeltaIo s = testing::string_io(&sseq), t = testing::memory_io(target), d = testing::memory_io(delta);
  EXPECT_EQ(delta_decode(&s, &t, &d), 4096);

  StringSeq tseq;
  tseq.fail_after = 1;  // window 1 is written, window 2 is refused
  DeltaIo s2 = testing::memory_io(src), t2 = testing::string_io(&tseq), d2 = testing::memory_io(delta);
  EXPECT_EQ(delta_decode(&s2, &t2, &d2), 4096);
  EXPECT_EQ(tseq.bytes, src.substr(0, 4096));
}

// ---------------------------------------------------------------------------
// Source segments of the windows.

// The worked segment example: d 10000, e 6000, f 4096.  Every window copies
// its whole segment from address 0, so the target shows the segments.
TEST(DeltaDecode, SegmentsOfASourceLongerThanTheWindow) {
  std::string src = numbered(6000);
  DeltaWriter w(10000, 6000, 4096);
  w.copy(4, 4096, 0).copy(4, 4096, 0).copy(4, 1808, 100);
  std::string want = src.substr(0, 4096) + src.substr(1904, 4096) + src.substr(2004, 1808);
  EXPECT_EQ(decode_in_memory(src, w.str(), 10000), (Decoded{10000, want}));
}

TEST(DeltaDecode, SegmentOfASourceShorterThanTheWindow) {
  // Every window sees the whole 6-byte source at addresses 0 to 5.
  std::string src = "ABCDEF";
  DeltaWriter w(30, 6, 10);
  w.copy(4, 6, 0).add("1234");
  w.copy(4, 4, 2).copy(5, 6, 4);  // 6 bytes from window byte 0: CDEFCD
  w.add("xy").copy(4, 6, 0).add("zw");
  std::string want = "ABCDEF1234CDEFCDEFCDxyABCDEFzw";
  EXPECT_EQ(decode_in_memory(src, w.str(), 30), (Decoded{30, want}));

  DeltaWriter over(10, 6, 10);
  EXPECT_EQ(decode_in_memory(src, over.copy(4, 6, 4).str(), 10).count, 0) << "past the 6-byte segment";
}

// Without a source each later window refers to the f/4 target bytes before
// it (here 4 of a 16-byte window).
std::string no_source_stream(std::string* want) {
  DeltaWriter w(40, 0, 16);
  w.add("0123456789abcdef");
  w.copy(4, 4, 0).add("ghij").copy(5, 8, 8);  // cdef ghij cdefghij

  w.copy(4, 4, 0).copy(5, 4, 1);               // ghij jjjj
  *want = "0123456789abcdef" "cdefghijcdefghij" "ghijjjjj";
  return w.str();
}

TEST(DeltaDecode, WithoutSourceLaterWindowsSeeEarlierTarget) {
  std::string want;
  std::string delta = no_source_stream(&want);
  EXPECT_EQ(decode_in_memory("", delta, 40), (Decoded{40, want}));

  // The same through callbacks, whichever buffers the decoder gets: both
  // (the segment comes from the window buffer), only the segment buffer
  // (read back from the target), or none (each COPY reads the target).
  for (int64_t cap : {INT64_MAX, int64_t{4}, int64_t{0}}) {
    SCOPED_TRACE(cap);
    BufferCap limit(cap);
    StringSeq tseq;
    DeltaIo t = testing::string_io(&tseq), d = testing::memory_io(delta);
    EXPECT_EQ(delta_decode(nullptr, &t, &d), 40);
    EXPECT_EQ(tseq.bytes, want);
    if (cap == 4) {
      bool read_back = false;
      for (auto& call : tseq.calls) read_back |= call == StringSeq::Call{'r', 4, 12};
      EXPECT_TRUE(read_back) << "segment of window 2 read from target bytes 12-15";
    }
  }

  // Where the target must be read back and cannot be, window 2 fails.
  BufferCap limit(0);
  StringSeq tseq;
  DeltaIo t = testing::string_io(&tseq, false, true), d = testing::memory_io(delta);
  EXPECT_EQ(delta_decode(nullptr, &t, &d), 16);
}

TEST(DeltaDecode, SourceReadThroughCallbacksWithoutABuffer) {
  BufferCap limit(0);
  std::string src = numbered(6000);
  DeltaWriter w(10000, 6000, 4096);
  w.copy(4, 4096, 0).copy(4, 4096, 0).copy(4, 1808, 100);
  std::string delta = w.str();
  StringSeq sseq, tseq;
  sseq.bytes = src;
  DeltaIo s = testing::string_io(&sseq), t = testing::string_io(&tseq), d = testing::memory_io(delta);
  EXPECT_EQ(delta_decode(&s, &t, &d), 10000);
  EXPECT_EQ(tseq.bytes, src.substr(0, 4096) + src.substr(1904, 4096) + src.substr(2004, 1808));
  EXPECT_EQ(sseq.calls[1], (StringSeq::Call{'r', 1024, 1024})) << "moved in pieces of 1024";
}

TEST(DeltaDecode, CallbackMovesGoInPiecesOfTheFormat) {
  // Without a window buffer an ADD of 300 bytes reaches the target in
  // pieces of 1024 ("kz02") or 128 ("kz01").
  BufferCap limit(0);
  std::string data = numbered(300);
  for (const char* magic : {"kz02", "kz01"}) {
    SCOPED_TRACE(magic);
    DeltaWriter w(magic, 300, 0, 300);
    std::string delta = w.add(data).str();
    StringSeq tseq;
    DeltaIo t = testing::string_io(&tseq), d = testing::memory_io(delta);
    EXPECT_EQ(delta_decode(nullptr, &t, &d), 300);
    EXPECT_EQ(tseq.bytes, data);
    std::vector<StringSeq::Call> want;
    if (std::string(magic) == "kz02") {
      want = {{'w', 300, 0}};
    } else {
      want = {{'w', 128, 0}, {'w', 128, 128}, {'w', 44, 256}};
    }
    EXPECT_EQ(tseq.calls, want);
  }
}

// ---------------------------------------------------------------------------
// The older format.

TEST(OlderFormat, SameTargetAsTheCurrentFormatWhereTheRulesAgree) {
  std::string want;
  std::string nosrc = no_source_stream(&want);
  std::string src = numbered(6000);
  DeltaWriter w(10000, 6000, 4096);
  std::string longsrc = w.copy(4, 4096, 0).copy(4, 4096, 0).copy(4, 1808, 100).str();
  for (auto [source, delta] : {std::pair{std::string(), nosrc}, std::pair{src, longsrc}}) {
    auto current = decode_in_memory(source, delta, 10000);
    ASSERT_GT(current.count, 0);
    delta.replace(0, 4, "kz01");
    EXPECT_EQ(decode_in_memory(source, delta, 10000), current);
  }
}

// Source of 6 bytes, window of 10: the older format's segment starts 4
// bytes before the source, so addresses 4 to 9 are the source.
TEST(OlderFormat, SegmentMayStartBeforeTheSource) {
  std::string src = "ABCDEF";
  DeltaWriter ok("kz01", 10, 6, 10);
  std::string good = ok.copy(4, 6, 4).add("1234").str();
  struct Case {
    const char* name;
    std::string delta;
    Decoded want;
  } cases[] = {
      {"address 4 is source byte 0", good, {10, "ABCDEF1234"}},
      {"address 3 lies before the source", DeltaWriter("kz01", 10, 6, 10).copy(4, 4, 3).str(), {0, ""}},
      {"address 0 lies before the source", DeltaWriter("kz01", 10, 6, 10).copy(4, 4, 0).str(), {0, ""}},
      {"same stream as current format reads past the segment",
       "kz02" + good.substr(4), {0, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_in_memory(src, c.delta, 10), c.want);
    // Through callbacks, with or without a source buffer, the bytes are
    // the same.
    for (int64_t cap : {INT64_MAX, int64_t{0}}) {
      BufferCap limit(cap);
      StringSeq sseq, tseq;
      sseq.bytes = src;
      std::string delta = c.delta;
      DeltaIo s = testing::string_io(&sseq), t = testing::string_io(&tseq), d = testing::memory_io(delta);
      EXPECT_EQ(delta_decode(&s, &t, &d), c.want.count);
      EXPECT_EQ(tseq.bytes, c.want.target);
      for (auto& call : sseq.calls) EXPECT_GE(call.offset, 0) << "no read before the source";
    }
  }
}

TEST(OlderFormat, RefusesAnyOtherMagic) {
  std::string delta = "kz03" + hex("01 00 40 01") + "a";
  std::string target(1, '\0');
  DeltaIo t = testing::memory_io(target), d = testing::memory_io(delta);
  EXPECT_EQ(delta_decode_v1(nullptr, &t, &d), -1);
  delta.replace(0, 4, "kz02");
  EXPECT_EQ(delta_decode_v1(nullptr, &t, &d), -1) << "the older decoder takes only its own";
  delta.replace(0, 4, "kz01");
  EXPECT_EQ(delta_decode_v1(nullptr, &t, &d), 1);
}

// ---------------------------------------------------------------------------
// Size claims in a header are outside input.

long max_rss_kib() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

TEST(DeltaDecode, HugeClaimsCostOnlyWhatIsProduced) {
  long before = max_rss_kib();
  for (const char* magic : {"kz02", "kz01"}) {
    // A target of 2^31 - 1 bytes in one window, a few bytes of delta.
    DeltaWriter w(magic, 0x7FFFFFFF, 0, 0x7FFFFFFF);
    std::string delta = w.add("abc").str();
    StringSeq tseq;
    DeltaIo t = testing::string_io(&tseq), d = testing::memory_io(delta);
    EXPECT_EQ(delta_decode(nullptr, &t, &d), 0);
    EXPECT_TRUE(tseq.calls.empty());

    // A claimed 2 GiB source behind callbacks that hold 10 bytes.
    DeltaWriter w2(magic, 100, 0x7FFFFFFF, 0x7FFFFFFE);
    std::string delta2 = w2.copy(4, 100, 0).str();
    StringSeq sseq, tseq2;
    sseq.bytes = numbered(10);
    DeltaIo s = testing::string_io(&sseq), t2 = testing::string_io(&tseq2), d2 = testing::memory_io(delta2);
    EXPECT_EQ(delta_decode(&s, &t2, &d2), 0);
  }
  EXPECT_LT(max_rss_kib() - before, 256 * 1024) << "KiB of peak memory gained";

  // A target in memory must have room for the claim.
  std::string delta = "kz02" + hex("87 FF FF FF 7F 00 40 03") + "abc";
  EXPECT_EQ(decode_in_memory("", delta, 1 << 20).count, -1);
}

TEST(DeltaDecode, BuffersGrowAcrossTheirSteps) {
  // Window and source buffer start at 1 MiB and grow as bytes arrive; a
  // 3 MiB window through callbacks crosses both steps with every kind of
  // move, and must keep what it held.
  const uint32_t mib = 1 << 20;
  std::string src = numbered(3 * mib, 9), lit = numbered(mib, 10);
  DeltaWriter w(3 * mib, 3 * mib, 3 * mib);
  w.add(lit.substr(0, mib - 10)).copy(5, 30, 1);  // run across the first step
  w.copy(4, mib, 2 * mib);                        // source bytes from past the first step
  w.copy(5, mib - 50, 2 * mib + 20);              // the window's own first bytes
  w.add(lit.substr(0, 30));
  std::string want = lit.substr(0, mib - 10) + std::string(30, lit[mib - 11]);
  want += src.substr(2 * mib, mib);
  want += want.substr(0, mib - 50);
  want += lit.substr(0, 30);
  ASSERT_EQ(want.size(), 3 * mib);
  std::string delta = w.str();

  EXPECT_EQ(decode_in_memory(src, delta, 3 * mib), (Decoded{3 * mib, want}));
  StringSeq sseq, tseq;
  sseq.bytes = src;
  DeltaIo s = testing::string_io(&sseq), t = testing::string_io(&tseq, false, true), d = testing::memory_io(delta);
  EXPECT_EQ(delta_decode(&s, &t, &d), static_cast<int32_t>(3 * mib));
  EXPECT_TRUE(tseq.bytes == want);
  std::vector<StringSeq::Call> one_write = {{'w', static_cast<int32_t>(3 * mib), 0}};
  EXPECT_EQ(tseq.calls, one_write);
}

TEST(DeltaDecode, WindowOfTheLargestSize) {
  // f = 2^31 - 1: one window for the whole target; nothing overflows.
  std::string want = "ab" + std::string(1000, 'b');
  DeltaWriter w(1002, 0, 0x7FFFFFFF);
  std::string delta = w.add("ab").copy(5, 1000, 1).str();
  EXPECT_EQ(decode_in_memory("", delta, 1002), (Decoded{1002, want}));
  StringSeq tseq;
  DeltaIo t = testing::string_io(&tseq, false, true), d = testing::memory_io(delta);
  EXPECT_EQ(delta_decode(nullptr, &t, &d), 1002) << "the window is buffered, not read back";
  EXPECT_EQ(tseq.bytes, want);
}

}  // namespace
}  // namespace vorn
