/*
 * Feeds small hand-built deltas to the window decoder and compares what it writes with slices of a
 * known source. Instruction bytes get a header from DeltaWriter and run through decode_in_memory,
 * which gives back a count and a target; the last two tests work on the decoder state directly.
 * COPY addresses number the source segment first and then the window's own output, so after a
 * 2000-byte segment address 2002 is window byte 2. Addresses used also feed the near and same
 * caches that later COPYs read, so instruction order matters.
 */
#include "delta/window.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "delta/kz01.h"
#include "tests/delta/decode_util.h"
#include "tests/delta/delta_writer.h"
#include "tests/support/bytes.h"

namespace vorn {
namespace {

using testing::DeltaWriter;
using testing::decode_in_memory;
using testing::hex;

// Source bytes that differ from their neighbours, so a wrong address shows.
std::string numbered(size_t n) { return testing::pseudo_random(n, 12345, '!', 90); }

TEST(WindowDecoder, WorkedExamples) {
  struct Case {
    const char* source;
    const char* delta;
    const char* target;
  } cases[] = {
      {"abcdefghij", "1B 0A 40 43 00 02 58 59 53 02 61 06 A0 21 00 11 10",
       "abcdefXYXYXYXYghij!abcdXYXY"},
      {"", "0C 00 40 03 61 62 63 56 03", "abcabcabcabc"},
  };
  // In the first row 1B and 0A are the target and source lengths, 27 and 10. 43 00 copies 6 bytes
  // from address 0, 02 adds XY, and 53 02 copies 6 bytes from 2 back, address 10 + 8 - 2 = 16. 61
  // 06 adds 6 to near[0], which is 0, and finds ghij; 11 10 finds address 16 again through the
  // same cache.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto got = decode_in_memory(c.source, "kz02" + hex(c.delta));
    EXPECT_EQ(got.count, static_cast<int32_t>(strlen(c.target)));
    EXPECT_EQ(got.target, c.target);
  }
}

// One window over a 2000-byte numbered source.  Each row is the instruction
// bytes after the header and the source slices (offset, length) or literal
// text the target must consist of.
struct Piece {
  int32_t at;  // source offset, or -1 for literal text
  int32_t len;
  const char* text = "";
};

std::string expected(const std::string& source, std::initializer_list<Piece> pieces) {
  std::string out;
  // A literal piece ignores len, which is why the rows give 0 there.
  for (const Piece& p : pieces) out += p.at < 0 ? std::string(p.text) : source.substr(p.at, p.len);
  return out;
}

// One window over a 2000-byte source: instructions and the target they
// must produce.
struct WindowCase {
  const char* name;
  std::string instructions;
  std::string target;
};

void expect_window_cases(const std::string& src, const std::vector<WindowCase>& cases) {
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The window is as long as the expected target, so a misread size either overruns it or leaves
    // it short.
    DeltaWriter w(static_cast<uint32_t>(c.target.size()), 2000, 4096);
    auto got = decode_in_memory(src, w.raw(c.instructions).str());
    EXPECT_EQ(got.count, static_cast<int32_t>(c.target.size()));
    EXPECT_EQ(got.target, c.target);
  }
}

// Low bits 1 to 15 of a plain COPY byte mean 4 to 18 bytes; 0 means an integer follows, to which
// 19 is added. Integers carry 7 bits per byte, high bit set while more follow: 81 38 is 128 + 56 =
// 184, and ADD's base of 16 makes it 200. The closing 01 z is a one-byte ADD that decodes only if
// the COPY before it took a single address byte, even when that byte is 80.
TEST(WindowDecoder, InstructionFormsAndAddressModes) {
  const std::string src = numbered(2000);
  expect_window_cases(src, {
      {"ADD with size integer 0 is 16 bytes", hex("00 00") + "0123456789abcdef", "0123456789abcdef"},
      {"ADD size integer continues", [] { return hex("00 81 38") + std::string(200, 'q'); }(),
       std::string(200, 'q')},
      {"COPY mode 1 with size integer 0 is 19 bytes", hex("10 00 00"), expected(src, {{128, 19}})},
      {"COPY 0x13 is mode 1, 6 bytes, one address byte", hex("13 05 01") + "z",
       expected(src, {{133, 6}, {-1, 0, "z"}})},
      {"same byte 0x80 is a plain index", hex("1F 80 01") + "z", expected(src, {{256, 18}, {-1, 0, "z"}})},
      {"mode 2 byte 0 addresses 384", hex("21 00"), expected(src, {{384, 4}})},
      {"mode 3 byte 255 addresses 895", hex("31 FF"), expected(src, {{895, 4}})},
      {"near modes start at 256, 512, 768, 1024", hex("61 00 71 00 81 00 91 00"),
       expected(src, {{256, 4}, {512, 4}, {768, 4}, {1024, 4}})},
      {"near adds its integer", hex("61 82 2C"), expected(src, {{556, 4}})},
      {"absolute address integer continues", hex("40 80 01 8B 5C"), expected(src, {{1500, 20}})},
      {"ADD+COPY of 4 and 7 in mode 9", hex("FF") + "wxyz" + hex("03"), expected(src, {{-1, 0, "wxyz"}, {1027, 7}})},
      {"ADD+COPY of 1 and 4 in mode 4", hex("A0") + "!" + hex("07"), expected(src, {{-1, 0, "!"}, {7, 4}})},
      {"ADD+COPY here-relative reaches the ADD", hex("B1") + "ab" + hex("02"), "ababab"},
      {"off = c - 1 repeats the last byte", hex("01") + "x" + hex("50 51 01"), std::string(101, 'x')},
      {"run of a longer stretch", hex("03") + "abc" + hex("5A 03"), "abcabcabcabcabca"},
  });
}

// Each COPY records its address in both caches, whatever its mode. near is a ring of four, so a
// fifth address lands in entry 0 again, and a later address in a same slot replaces the earlier
// one.
TEST(WindowDecoder, CachesFollowTheAddressesUsed) {
  const std::string src = numbered(2000);
  expect_window_cases(src, {
      {"fifth COPY overwrites near entry 0",
       hex("41 0A 41 14 41 1E 41 28 41 32 61 00 81 00"),  // the mode-6 COPY itself writes near[1]
       expected(src, {{10, 4}, {20, 4}, {30, 4}, {40, 4}, {50, 4}, {50, 4}, {30, 4}})},
      {"near slot advances from every mode",
       hex("11 00 61 01 71 01"),  // 128, then near[0]=128 -> 129, then near[1]=129 -> 130
       expected(src, {{128, 4}, {129, 4}, {130, 4}})},
      {"5 and 773 share same slot 5", hex("41 05 41 86 05 11 05"), expected(src, {{5, 4}, {773, 4}, {773, 4}})},
      {"an address is found in row (a mod 768) / 256", hex("41 8B 5C 31 DC"),  // 1500 % 768 = 732 = 512 + 220
       expected(src, {{1500, 4}, {1500, 4}})},
  });
}

TEST(WindowDecoder, CachesAreResetAtEveryWindow) {
  // Window 1 stores address 5 in same slot 5 and near[0] and near[1];
  // window 2 (whose segment starts at source byte 2000) must see the start
  // values again: same[5] = 133, and near[1] = 512 after its first COPY
  // has taken near[0].
  const std::string src = numbered(4000);
  DeltaWriter w(2016, 4000, 2000);
  // The three COPYs make 4 + 4 + 1992 = 2000 bytes and so fill window 1 exactly; the next COPY
  // opens window 2.
  w.copy(4, 4, 5).copy(1, 4, 5).copy(4, 1992, 8);
  w.copy(1, 4, 5).copy(7, 4, 0).add("12345678");
  auto got = decode_in_memory(src, w.str());
  EXPECT_EQ(got.count, 2016);
  EXPECT_EQ(got.target, expected(src, {{5, 4}, {5, 4}, {8, 1992}, {2133, 4}, {2512, 4}, {-1, 0, "12345678"}}));
}

// The limits are hit exactly. 88 80 80 80 00 is 2^31, one more than an int32_t holds, and 87 FF FF
// FF 7F is 2^31 - 1, which overflows once near[0] = 256 is added. 8F 5D is 2013, more than the
// 2002 bytes addressable after two are written, so the address would be negative.
TEST(WindowDecoder, RefusesEveryBadInstruction) {
  const std::string src = numbered(2000);
  struct Case {
    const char* name;
    uint32_t window;
    std::string instructions;
  } cases[] = {
      {"no instruction byte", 4, ""},
      {"size integer missing", 40, hex("00")},
      {"size integer cut after a continued byte", 40, hex("10 81")},
      {"size integer reads as negative", 40, hex("10 88 80 80 80 00 00")},
      {"huge size overruns the window", 40, hex("10 87 FF FF FF 7F 00")},
      {"address missing", 40, hex("41")},
      {"address reads as negative", 40, hex("41 88 80 80 80 00")},
      {"near plus integer beyond 32 bits", 40, hex("61 87 FF FF FF 7F")},
      {"here-relative before address 0", 40, hex("02") + "ab" + hex("51 8F 5D")},
      {"ADD past the window", 4, hex("05") + "abcde"},
      {"COPY past the window", 4, hex("02") + "ab" + hex("41 00")},
      {"ADD+COPY whose ADD fills the window", 2, hex("A1") + "ab" + hex("00")},
      {"ADD data cut short", 10, hex("0A") + "abc"},
      {"source COPY past the segment end", 40, hex("41 8F 4E")},  // 1998 + 4 > 2000
      {"window COPY at its own next byte", 40, hex("02") + "ab" + hex("51 00")},
      {"window COPY beyond what exists", 40, hex("02") + "ab" + hex("41 8F 52")},  // 2002: off 2 = c
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Target and window lengths are equal, so the row decodes as one window and its bound is the
    // number in the row.
    DeltaWriter w(c.window, 2000, c.window);
    auto got = decode_in_memory(src, w.raw(c.instructions).str());
    EXPECT_EQ(got.count, 0);
  }
}

TEST(WindowDecoder, StopsAtTheInstructionThatCompletesTheWindow) {
  std::string delta = hex("03") + "abc" + hex("FF 01");
  DecodeState st;
  DeltaIo in = testing::memory_io(delta);
  std::string out(3, '\0');
  // decode_window needs the input channel, the output buffer with its length, and fresh caches set
  // up beforehand; no header is read here.
  start_channel(&st.in, &in);
  st.tgt_data = reinterpret_cast<uint8_t*>(out.data());
  st.tgt_len = 3;
  reset_caches(&st);
  ASSERT_EQ(decode_window(&st), 0);
  EXPECT_EQ(out, "abc");
  // The ADD byte and its three data bytes make 4; FF would start another instruction.
  EXPECT_EQ(st.in.cur - st.in.base, 4) << "the next window's bytes stay in the channel";

  st.tgt_len = 0;
  EXPECT_EQ(decode_window(&st), 0) << "an empty window reads nothing";
  EXPECT_EQ(st.in.cur - st.in.base, 4);
}

TEST(WindowDecoder, ResetValues) {
  DecodeStateV1 st;
  // The -7 marks make sure the values checked below come from the reset: same[i] is 128 + i and
  // near[i] is 256 * (i + 1).
  st.same[5] = st.near[2] = -7;
  reset_caches(&st);
  EXPECT_EQ(st.same[0], 128);
  EXPECT_EQ(st.same[767], 895);
  EXPECT_EQ(st.near[0], 256);
  EXPECT_EQ(st.near[3], 1024);
  EXPECT_EQ(st.same[5], 133);
}

}  // namespace
}  // namespace vorn
