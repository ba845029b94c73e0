// Every stream decodes to the same bytes whether each of the three
// sequences is in memory or behind the stream-backed callbacks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "delta/delta.h"
#include "platform/stream.h"
#include "tests/delta/decode_util.h"
#include "tests/delta/delta_writer.h"
#include "tests/delta/string_io.h"
#include "tests/support/bytes.h"

namespace vorn {
namespace {

using testing::DeltaWriter;
using testing::Decoded;
using testing::describe;
using testing::hex;

// Builds a fixed list of delta streams, each paired with the count and bytes it must decode to,
// and runs the whole list once for each combination of in-memory and callback access. The expected
// bytes are assembled independently of the decoder, from literals and slices of the source. Two
// further tests drive the stream-backed callbacks directly and check the offset kept in DeltaIo
// against where reads and writes land. Generated data comes from fixed seeds, so each run sees the
// same bytes.
std::string numbered(size_t n, uint32_t seed) { return testing::pseudo_random(n, seed); }

// The count in want is what the decoder returns, which can be less than the target size in the
// stream's header when the stream is cut short.
struct Stream {
  const char* name;
  std::string source, delta;
  Decoded want;
};

// Many small instructions, so integers and ADD data straddle the channel's
// block boundaries; plus long ADDs and COPYs of every kind.
Stream edit_mix() {
  std::string src = numbered(50000, 7);
  std::string lit = numbered(5000, 8);
  std::string want;
  std::string body;
  {
    DeltaWriter b(0, 0, 0);  // its header is replaced once the size is known
    for (int i = 0; i < 1500; ++i) {
      // Copies stay inside the 50000-byte source: the farthest one below ends at 39999 + 1 + 218 =
      // 40218. For i = 6, at is 47514 % 40000 = 7514, so the round emits 3 literal bytes, 6 source
      // bytes from 7514 and 25 from 7515.
      uint32_t at = static_cast<uint32_t>(i * 7919 % 40000);
      b.add_copy(lit.substr(i % 4000, 1 + i % 4), 4 + i % 4, 4, at);
      want += lit.substr(i % 4000, 1 + i % 4) + src.substr(at, 4 + i % 4);
      b.copy(4, 19 + static_cast<uint32_t>(i % 200), at + 1);
      want += src.substr(at + 1, 19 + i % 200);
    }
    b.add(lit);
    want += lit;
    b.copy(4, 30000, 1000);
    want += src.substr(1000, 30000);
    // Mode 5 counts back from the current position, so distance 1 repeats the single "r" 20000
    // times, giving a run of 20001.
    b.add("r").copy(5, 20000, 1);
    want += std::string(20001, 'r');
    // The 7 bytes are the 4-character magic plus one byte for each of the three zero sizes; larger
    // sizes may take more bytes, so the final header can't simply be patched in place.
    body = b.str().substr(7);  // drop the placeholder header
  }
  // The window is as large as the target, so all the instructions belong to one window and mode 4
  // addresses below 50000 are plain source offsets.
  DeltaWriter head(static_cast<uint32_t>(want.size()), 50000, static_cast<uint32_t>(want.size()));
  return {"edit mix", src, head.raw(body).str(), {static_cast<int32_t>(want.size()), want}};
}

std::vector<Stream> streams() {
  std::vector<Stream> out;
  out.push_back({"worked example", "abcdefghij",
                 "kz02" + hex("1B 0A 40 43 00 02 58 59 53 02 61 06 A0 21 00 11 10"),
                 {27, "abcdefXYXYXYXYghij!abcdXYXY"}});
  // The trailing "junk" must not matter: decoding stops once the 12 target bytes are produced.
  out.push_back({"worked example without source", "", "kz02" + hex("0C 00 40 03 61 62 63 56 03") + "junk",
                 {12, "abcabcabcabc"}});
  {
    std::string src = numbered(6000, 3);
    DeltaWriter w(10000, 6000, 4096);
    // The segment slides along the source. Address 0 means source byte 0 in the first window but
    // 6000 - 4096 = 1904 in the second, and it stays there for the third, where address 100 is
    // byte 2004.
    w.copy(4, 4096, 0).copy(4, 4096, 0).copy(4, 1808, 100);
    out.push_back({"source longer than a window", src, w.str(),
                   {10000, src.substr(0, 4096) + src.substr(1904, 4096) + src.substr(2004, 1808)}});
  }
  {
    DeltaWriter w(30, 6, 10);
    // The instructions fill three 10-byte windows exactly. In the second, 4 bytes from address 2
    // give CDEF, and going back 4 for 6 more bytes gives CDEFCD.
    w.copy(4, 6, 0).add("1234").copy(4, 4, 2).copy(5, 6, 4).add("xy").copy(4, 6, 0).add("zw");
    out.push_back({"source shorter than a window", "ABCDEF", w.str(), {30, "ABCDEF1234CDEFCDEFCDxyABCDEFzw"}});
  }
  {
    // 3000-byte windows without a source; each later window starts by
    // copying the 750 bytes before it and then repeats a run.
    std::string first = numbered(3000, 5);
    DeltaWriter w(7000, 0, 3000);
    w.add(first);
    w.copy(4, 750, 0).copy(5, 2250, 750);
    w.copy(4, 750, 0).copy(5, 250, 750);
    std::string tail = first.substr(2250);
    std::string want = first + tail + tail + tail + tail;
    std::string w3 = want.substr(6000 - 750, 750);
    want += w3 + w3.substr(0, 250);
    out.push_back({"no source, several windows", "", w.str(), {7000, want}});
  }
  {
    DeltaWriter w("kz01", 10, 6, 10);
    // The segment is 10 bytes long and ends with the 6-byte source, so address 4 is the first
    // source byte.
    out.push_back({"older format, segment before the source", "ABCDEF", w.copy(4, 6, 4).add("1234").str(),
                   {10, "ABCDEF1234"}});
  }
  {
    std::string src = numbered(6000, 3);
    DeltaWriter w("kz01", 10000, 6000, 4096);
    w.copy(4, 4096, 0).copy(4, 4096, 0).copy(4, 1808, 100);
    out.push_back({"older format, source longer than a window", src, w.str(),
                   {10000, src.substr(0, 4096) + src.substr(1904, 4096) + src.substr(2004, 1808)}});
  }
  {
    DeltaWriter w(24, 0, 8);
    // The second window gets 3 of its 8 bytes, so only the first window counts.
    out.push_back({"cut in window 2", "", w.add("abcdefgh").add("ijk").str(), {8, "abcdefgh"}});
  }
  out.push_back(edit_mix());
  return out;
}

struct Modes {
  bool source, target, delta;  // true: in memory
};

// The test framework needs unique names made of letters, digits and underscores; {true, false,
// true} becomes MemSourceCbTargetMemDelta.
std::string mode_name(const ::testing::TestParamInfo<Modes>& info) {
  auto part = [](bool mem, const char* what) { return std::string(mem ? "Mem" : "Cb") + what; };
  return part(info.param.source, "Source") + part(info.param.target, "Target") + part(info.param.delta, "Delta");
}

class IoModes : public ::testing::TestWithParam<Modes> {};


TEST_P(IoModes, SameBytesEitherWay) {
  const Modes m = GetParam();
  for (Stream& c : streams()) {
    SCOPED_TRACE(c.name);
    // The spare 16 bytes matter for the cut stream: 8 expected bytes + 16 make the 24 its header
    // declares.
    std::string target(static_cast<size_t>(c.want.target.size()) + 16, '\0');
    // These own the streams that the descriptors below merely point to, so they must outlive the
    // decode; for a sequence in memory the pointer stays empty.
    plat::StreamPtr ss, ts, ds;
    DeltaIo s = describe(c.source, m.source, plat::KQ_MEM_READ, &ss);
    DeltaIo t = describe(target, m.target, plat::KQ_MEM_WRITE, &ts);
    DeltaIo d = describe(c.delta, m.delta, plat::KQ_MEM_READ, &ds);
    int32_t count = delta_decode(&s, &t, &d);
    EXPECT_EQ(testing::make_decoded(count, target), c.want);
  }
}

INSTANTIATE_TEST_SUITE_P(All, IoModes,
                         ::testing::Values(Modes{true, true, true}, Modes{true, true, false},
                                           Modes{true, false, true}, Modes{true, false, false},
                                           Modes{false, true, true}, Modes{false, true, false},
                                           Modes{false, false, true}, Modes{false, false, false}),
                         mode_name);

// ---------------------------------------------------------------------------
// The stream-backed callbacks.

TEST(StreamCallbacks, SeekOnlyWhenTheRequestDoesNotContinue) {
  std::string bytes = "0123456789";
  plat::StreamPtr stream(plat::kqnew(bytes.data(), bytes.size(), plat::KQ_MEM_READ));
  DeltaIo io;
  io.stream = stream.get();
  char buf[8] = {};
  EXPECT_EQ(delta_stream_read(buf, 4, 0, &io), 4);
  EXPECT_EQ(io.position, 4);
  // Offset 7 differs from position 4, which forces a seek.
  EXPECT_EQ(delta_stream_read(buf, 3, 7, &io), 3);
  EXPECT_EQ(std::string(buf, 3), "789");
  EXPECT_EQ(io.position, 10);
  EXPECT_EQ(delta_stream_read(buf, 3, 10, &io), 0) << "at the end";
  EXPECT_EQ(io.position, 10);

  // A continuing request trusts position: move the stream behind its back
  // and the next read starts where the stream really stands.
  plat::kqseek(stream.get(), 2, 0);
  EXPECT_EQ(delta_stream_read(buf, 2, 10, &io), 2);
  EXPECT_EQ(std::string(buf, 2), "23");

  EXPECT_EQ(delta_stream_read(buf, 2, -4, &io), -1) << "a negative offset is never reached";
  // The failed request leaves position as the previous read set it, 10 + 2.
  EXPECT_EQ(io.position, 12);
}

TEST(StreamCallbacks, WritesLandAtTheirOffsets) {
  std::string room(8, '.');
  // The stream writes straight into room, so the string must not be resized while the stream is in
  // use.
  plat::StreamPtr stream(plat::kqnew(room.data(), room.size(), plat::KQ_MEM_WRITE));
  DeltaIo io;
  io.stream = stream.get();
  EXPECT_EQ(delta_stream_write("abc", 3, 0, &io), 3);
  EXPECT_EQ(delta_stream_write("XY", 2, 5, &io), 2);
  EXPECT_EQ(io.position, 7);
  // Goes back from 7 to 3 and overwrites the X at offset 5.
  EXPECT_EQ(delta_stream_write("def", 3, 3, &io), 3);
  // Only 2 of the 8 bytes remain from offset 6. The check on room therefore stops at 6, leaving
  // open how much of the short write landed.
  EXPECT_LT(delta_stream_write("long", 4, 6, &io), 4) << "a memory stream does not grow";
  EXPECT_EQ(room.substr(0, 6), "abcdef");
  char buf[2];
  EXPECT_EQ(delta_stream_read(buf, 2, 0, &io), -1) << "the stream is not readable";
}

}  // namespace
}  // namespace vorn
