#include "delta/encode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "delta/delta.h"

namespace vorn {
namespace {

// ---- decoding helpers -----------------------------------------------------

uint8_t* bytes_of(std::string& s) { return reinterpret_cast<uint8_t*>(s.data()); }

// Decodes with every descriptor in memory; the target gets exactly `expect`
// bytes of room.  Answers what delta_decode answered; *out holds the bytes.
int32_t decode_in_memory(std::string source, std::string delta, size_t expect, std::string* out) {
  std::string target(expect, '\0');
  DeltaIo src, tgt, dlt;
  src.size = static_cast<int32_t>(source.size());
  src.data = source.empty() ? nullptr : bytes_of(source);
  tgt.size = static_cast<int32_t>(target.size());
  tgt.data = bytes_of(target);
  dlt.size = static_cast<int32_t>(delta.size());
  dlt.data = bytes_of(delta);
  // An empty target still needs somewhere to point.
  static uint8_t empty_room[1];
  if (target.empty()) tgt.data = empty_room;
  int32_t n = delta_decode(source.empty() ? nullptr : &src, &tgt, &dlt);
  if (n > 0) *out = target.substr(0, static_cast<size_t>(n));
  else out->clear();
  return n;
}

// Byte sequences behind read/write callbacks, to decode without memory mode.
int32_t seq_read(void* buf, int32_t n, int32_t offset, DeltaIo* io) {
  auto* s = static_cast<std::string*>(io->stream);
  if (offset < 0) return -1;
  if (static_cast<size_t>(offset) >= s->size()) return 0;
  size_t k = std::min(static_cast<size_t>(n), s->size() - static_cast<size_t>(offset));
  std::memcpy(buf, s->data() + offset, k);
  return static_cast<int32_t>(k);
}

int32_t seq_write(const void* buf, int32_t n, int32_t offset, DeltaIo* io) {
  auto* s = static_cast<std::string*>(io->stream);
  if (offset < 0) return -1;
  if (s->size() < static_cast<size_t>(offset) + n) s->resize(static_cast<size_t>(offset) + n);
  std::memcpy(s->data() + offset, buf, static_cast<size_t>(n));
  return n;
}

int32_t decode_by_callbacks(std::string source, std::string delta, std::string* out) {
  out->clear();
  DeltaIo src, tgt, dlt;
  src.read = seq_read;
  src.stream = &source;
  tgt.read = seq_read;
  tgt.write = seq_write;
  tgt.stream = out;
  dlt.read = seq_read;
  dlt.stream = &delta;
  return delta_decode(source.empty() ? nullptr : &src, &tgt, &dlt);
}

std::string as_older_format(std::string delta) {
  delta[3] = '1';
  return delta;
}

// Encodes, then checks that every way of decoding gives the target back:
// in memory, through callbacks, and under the older format's rules where
// its segments coincide with the current format's (no source, or a source
// at least as long as the window).
void expect_round_trip(const std::string& source, const std::string& target,
                       const EncodeOptions* opts = nullptr, std::string* delta_out = nullptr) {
  std::string delta;
  ASSERT_TRUE(delta_encode(source, target, &delta, opts));
  ASSERT_GE(delta.size(), 4u);
  EXPECT_EQ(delta.substr(0, 4), "kz02");
  const auto d = static_cast<int32_t>(target.size());

  std::string got;
  EXPECT_EQ(decode_in_memory(source, delta, target.size(), &got), d);
  EXPECT_TRUE(got == target) << "memory decode differs";
  EXPECT_EQ(decode_by_callbacks(source, delta, &got), d);
  EXPECT_TRUE(got == target) << "callback decode differs";

  int64_t f = opts && opts->window_size > 0
                  ? opts->window_size
                  : std::max<int64_t>({int64_t{d}, static_cast<int64_t>(source.size()), 1});
  if (source.empty() || static_cast<int64_t>(source.size()) >= f) {
    std::string old = as_older_format(delta);
    EXPECT_EQ(decode_in_memory(source, old, target.size(), &got), d);
    EXPECT_TRUE(got == target) << "older-format memory decode differs";
    EXPECT_EQ(decode_by_callbacks(source, old, &got), d);
    EXPECT_TRUE(got == target) << "older-format callback decode differs";
  }
  if (delta_out) *delta_out = delta;
}

// ---- a walker over the instructions of one window ---------------------------

struct Instruction {
  enum Kind { kAdd, kCopy, kAddCopy } kind;
  int32_t add_size = 0;
  int32_t copy_size = 0;
  int32_t mode = 0;
  size_t coded_bytes = 0;  // bytes of the delta the instruction takes
};

struct Parsed {
  uint32_t d = 0, e = 0, f = 0;
  std::vector<Instruction> ins;
  bool ok = false;
};

uint32_t read_uint(const std::string& s, size_t* i, bool* ok) {
  uint32_t v = 0;
  for (;;) {
    if (*i >= s.size()) {
      *ok = false;
      return 0;
    }
    auto b = static_cast<uint8_t>(s[(*i)++]);
    v = (v << 7) | (b & 0x7F);
    if (!(b & 0x80)) return v;
  }
}

Parsed parse(const std::string& delta) {
  Parsed p;
  bool ok = delta.size() >= 4;
  size_t i = 4;
  p.d = read_uint(delta, &i, &ok);
  p.e = read_uint(delta, &i, &ok);
  p.f = read_uint(delta, &i, &ok);
  uint32_t c = 0;
  while (ok && c < p.d) {
    size_t start = i;
    auto b = static_cast<uint8_t>(delta[i++]);
    Instruction in{};
    int t = b >> 4, s = b & 15;
    auto address = [&](int mode) {
      if (mode <= 3) ++i;
      else read_uint(delta, &i, &ok);
    };
    if (b == 0x00 || t == 0) {
      in.kind = Instruction::kAdd;
      in.add_size = b == 0 ? static_cast<int32_t>(read_uint(delta, &i, &ok)) + 16 : s;
      i += in.add_size;
    } else if (t <= 9) {
      in.kind = Instruction::kCopy;
      in.mode = t;
      in.copy_size = s == 0 ? static_cast<int32_t>(read_uint(delta, &i, &ok)) + 19 : s + 3;
      address(t);
    } else {
      in.kind = Instruction::kAddCopy;
      in.add_size = (b & 3) + 1;
      in.copy_size = ((b >> 2) & 3) + 4;
      in.mode = t - 6;
      i += in.add_size;
      address(in.mode);
    }
    if (i > delta.size()) ok = false;
    in.coded_bytes = i - start;
    c += in.add_size + in.copy_size;
    p.ins.push_back(in);
  }
  p.ok = ok && c == p.d && i == delta.size();
  return p;
}

// ---- data ---------------------------------------------------------------------

std::string random_bytes(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (auto& ch : s) ch = static_cast<char>(rng() & 0xFF);
  return s;
}

// Text of words and lines, repetitive the way source files and prose are.
std::string random_text(std::mt19937& rng, size_t n) {
  static const char* words[] = {"the",  "delta", "window", "copy",   "source", "target",
                                "of",   "and",   "a",      "record", "version", "file",
                                "int",  "return", "if",    "{",      "}",      "    "};
  std::string s;
  while (s.size() < n) {
    s += words[rng() % (sizeof words / sizeof *words)];
    s += (rng() % 9 == 0) ? '\n' : ' ';
  }
  s.resize(n);
  return s;
}

// A target made from the source by a random sequence of edits.
std::string random_edits(std::mt19937& rng, const std::string& source, int edits) {
  std::string t = source;
  for (int k = 0; k < edits; ++k) {
    size_t pos = t.empty() ? 0 : rng() % (t.size() + 1);
    size_t len = 1 + rng() % 64;
    switch (rng() % 5) {
      case 0:  // insert new text
        t.insert(pos, random_text(rng, len));
        break;
      case 1:  // delete
        t.erase(pos, len);
        break;
      case 2: {  // move a block
        std::string block = t.substr(pos, len);
        t.erase(pos, len);
        t.insert(t.empty() ? 0 : rng() % (t.size() + 1), block);
        break;
      }
      case 3: {  // duplicate a block
        std::string block = t.substr(pos, len);
        t.insert(t.empty() ? 0 : rng() % (t.size() + 1), block);
        break;
      }
      default:  // random bytes
        t.insert(pos, random_bytes(rng, len));
        break;
    }
  }
  return t;
}

// ---- round trips of hand cases ----------------------------------------------

struct HandCase {
  const char* name;
  std::string source;
  std::string target;
};

std::vector<HandCase> hand_cases() {
  std::mt19937 rng(7);
  std::string text = random_text(rng, 5000);
  std::string binary;
  for (int i = 0; i < 4; ++i)
    for (int b = 0; b < 256; ++b) binary += static_cast<char>(b);
  binary += std::string(300, '\0') + std::string(300, '\xFF');
  std::string big = random_text(rng, (1 << 20) + 12345);
  std::string big_edit = big.substr(0, 400000) + "an edit in the middle" + big.substr(400100);
  big_edit += big.substr(1000, 70000);  // and a block from the start at the end

  return {
      {"both empty", "", ""},
      {"empty source", "", text},
      {"empty target", text, ""},
      {"identical", text, text},
      {"appended", text, text + "and some more lines\nat the end\n"},
      {"prepended", text, "a new first line\n" + text},
      {"deleted middle", text, text.substr(0, 2000) + text.substr(3100)},
      {"moved blocks", text, text.substr(3000) + text.substr(1000, 2000) + text.substr(0, 1000)},
      {"repeated runs", "abc", std::string(1000, 'x') + "abc" + std::string(5000, 'y') + "ab"},
      {"run without source", "", std::string(100000, 'z')},
      {"short target", text, "abc"},
      {"target of four", "wxyz", "wxyz"},
      {"binary bytes", binary, binary.substr(512) + binary.substr(0, 700) + '\0' + '\xFF'},
      {"binary without source", "", binary},
      {"source shorter than target", "short", "short and then much longer than the source"},
      {"over one MiB", big, big_edit},
  };
}

TEST(DeltaEncode, HandCasesRoundTrip) {
  for (const HandCase& hc : hand_cases()) {
    SCOPED_TRACE(hc.name);
    expect_round_trip(hc.source, hc.target);
  }
}

TEST(DeltaEncode, HandCasesRoundTripInSmallWindows) {
  // Several windows per target: each window's segment is the source bytes
  // lined up with it, or without a source the f / 4 target bytes before it.
  for (int32_t f : {1, 4, 17, 1000, 4096}) {
    EncodeOptions opts;
    opts.window_size = f;
    for (const HandCase& hc : hand_cases()) {
      if (hc.target.size() > 200000 && f < 1000) continue;  // keep it quick
      SCOPED_TRACE(std::string(hc.name) + " f=" + std::to_string(f));
      expect_round_trip(hc.source, hc.target, &opts);
    }
  }
}

TEST(DeltaEncode, HeaderChoosesOneWindowOverEverything) {
  struct Case {
    std::string source, target;
    uint32_t f;
  } cases[] = {
      {"", "", 1},
      {"0123456789", "", 10},
      {"", "abc", 3},
      {"0123456789", "0123", 10},
      {"0123", "0123456789", 10},
  };
  for (const Case& c : cases) {
    std::string delta;
    ASSERT_TRUE(delta_encode(c.source, c.target, &delta));
    Parsed p = parse(delta);
    EXPECT_TRUE(p.ok);
    EXPECT_EQ(p.d, c.target.size());
    EXPECT_EQ(p.e, c.source.size());
    EXPECT_EQ(p.f, c.f);
  }
  std::string delta;
  ASSERT_TRUE(delta_encode("", "", &delta));
  EXPECT_EQ(delta, std::string("kz02\x00\x00\x01", 7));
}

// ---- property test --------------------------------------------------------------

TEST(DeltaEncode, RandomEditsRoundTrip) {
  std::mt19937 rng(20240611);
  for (int round = 0; round < 300; ++round) {
    size_t n = rng() % 4 == 0 ? rng() % 64 : rng() % 20000;
    std::string source = rng() % 3 == 0 ? random_bytes(rng, n) : random_text(rng, n);
    std::string target = random_edits(rng, source, 1 + static_cast<int>(rng() % 30));
    if (round % 10 == 0) source.clear();  // no source: the target refers to itself
    EncodeOptions opts;
    if (round % 3 == 1) opts.window_size = 1 + static_cast<int32_t>(rng() % 3000);
    if (round % 5 == 2) opts.lazy = false;
    if (round % 7 == 3) opts.chain_limit = 1;
    SCOPED_TRACE("round " + std::to_string(round) + " source " + std::to_string(source.size()) +
                 " target " + std::to_string(target.size()) + " f " +
                 std::to_string(opts.window_size));
    expect_round_trip(source, target, &opts);
    if (HasFailure()) break;
  }
}

// ---- compactness and the address modes ------------------------------------------

TEST(DeltaEncode, SmallEditOfLargeTextIsSmall) {
  std::mt19937 rng(3);
  std::string source = random_text(rng, 100000);
  std::string target = source;
  target.replace(50000, 10, "0123456789");
  std::string delta;
  expect_round_trip(source, target, nullptr, &delta);
  // Header (13), COPY, ADD of 10 bytes, COPY.
  EXPECT_LT(delta.size(), 45u);

  std::string same;
  expect_round_trip(source, source, nullptr, &same);
  EXPECT_LT(same.size(), 20u);  // header and one COPY
}

// Above 1 MiB the source index takes its large-table paths.  After a
// deletion only the index can find the text that follows it (the COPY that
// ran up to the deletion cannot be continued), so a broken index shows as a
// large delta.
TEST(DeltaEncode, DeletionsInALargeSourceAreFoundThroughTheIndex) {
  std::mt19937 rng(11);
  const std::string source = random_bytes(rng, (3 << 20) / 2);
  std::string target = source;
  for (int i = 0; i < 50; ++i) {
    const size_t at = 1000 + (target.size() - 2000) * static_cast<size_t>(i) / 50 + rng() % 1000;
    target.erase(at, 1 + rng() % 16);
  }
  std::string delta;
  expect_round_trip(source, target, nullptr, &delta);
  EXPECT_LT(delta.size(), 1000u);  // about one COPY per deletion
}

// From 1 MiB on, the source's long keys are indexed only at every 16th
// position (with a tag of the key beside each).  A COPY must still be found
// wherever its text lies, stretched back to its first matching byte, in one
// window over everything and in windows shorter than the source; a broken
// sampling, tag or stride shows as a large delta.
TEST(DeltaEncode, EditsOfASampledSourceStaySmall) {
  std::mt19937 rng(5);
  const std::string source = random_bytes(rng, (5 << 20) + 123);
  struct Case {
    const char* label;
    std::string target;
    int32_t window_size;
    size_t bound;  // at most this many delta bytes
  };
  auto spread = [&](auto edit) {
    std::string t = source;
    for (int i = 0; i < 60; ++i) edit(&t, 1000 + (t.size() - 3000) * static_cast<size_t>(i) / 60 + rng() % 1000);
    return t;
  };
  const std::string deletions = spread([&](std::string* t, size_t at) { t->erase(at, 1 + rng() % 40); });
  const std::string insertions =
      spread([&](std::string* t, size_t at) { t->insert(at, random_bytes(rng, 1 + rng() % 40)); });
  const std::string replacements =
      spread([&](std::string* t, size_t at) { t->replace(at, 1 + rng() % 40, random_bytes(rng, 1 + rng() % 40)); });
  const size_t block = 200000;
  const std::string moved = source.substr(source.size() - block) + source.substr(0, source.size() - block);
  const Case cases[] = {
      {"deletions", deletions, 0, 1500},
      {"insertions", insertions, 0, 1500 + 60 * 40},
      {"replacements of other lengths", replacements, 0, 1500 + 60 * 40},
      {"the last block moved to the front", moved, 0, 100},
      {"the source twice", source + source, 0, 100},
      {"one byte changed at each end", "x" + source.substr(1, source.size() - 2) + "y", 0, 100},
      {"deletions, windows shorter than the source", deletions, (9 << 20) / 2, 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EncodeOptions opts;
    opts.window_size = c.window_size;
    std::string delta;
    expect_round_trip(source, c.target, &opts, &delta);
    EXPECT_LE(delta.size(), c.bound);
  }
}

// Fixture: a random source long enough that absolute and here-relative
// addresses take two bytes.
class AddressModes : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937 rng(11);
    source_ = random_bytes(rng, 4000);
  }
  std::string piece(size_t at, size_t n) const { return source_.substr(at, n); }
  // A byte other than the source byte at `at`, so a COPY cannot run on.
  std::string breaker(size_t at) const { return std::string(1, static_cast<char>(~source_[at])); }

  Parsed encode(const std::string& target) {
    std::string delta;
    expect_round_trip(source_, target, nullptr, &delta);
    Parsed p = parse(delta);
    EXPECT_TRUE(p.ok);
    return p;
  }
  std::string source_;
};

TEST_F(AddressModes, SecondCopyOfAnAddressUsesTheSameCache) {
  // Nine COPYs from far-apart addresses (none sharing slot 1000 mod 768, and
  // none within 127 below 1000) push the near cache and the here-relative
  // distance out of one-byte reach; the repeat of address 1000 must then
  // come from the same cache: instruction byte and one address byte.
  std::string target;
  for (size_t at : {1000, 3000, 200, 2500, 3500, 1500, 2000, 600, 3300, 2800})
    target += piece(at, 16) + breaker(at + 16);
  target += piece(1000, 16);
  Parsed p = encode(target);
  ASSERT_FALSE(p.ins.empty());
  const Instruction& last = p.ins.back();
  EXPECT_EQ(last.kind, Instruction::kCopy);
  EXPECT_EQ(last.copy_size, 16);
  EXPECT_GE(last.mode, 1);
  EXPECT_LE(last.mode, 3);
  EXPECT_EQ(last.coded_bytes, 2u);
}

TEST_F(AddressModes, NearbyAddressUsesTheNearCache) {
  // After a COPY from 1000, a COPY from 1030 is near[0] + 30: one byte,
  // where absolute (1030) and here-relative take two.
  std::string gap = breaker(1016) + "\x01\x02";
  Parsed p = encode(piece(1000, 16) + gap + piece(1030, 16));
  ASSERT_EQ(p.ins.size(), 3u);
  EXPECT_EQ(p.ins[1].kind, Instruction::kAdd);
  EXPECT_EQ(p.ins[2].kind, Instruction::kCopy);
  EXPECT_EQ(p.ins[2].mode, 6);
  EXPECT_EQ(p.ins[2].coded_bytes, 2u);
}

TEST_F(AddressModes, ShortCopyAfterFewLiteralsIsOneAddCopy) {
  // One changed byte, then six source bytes: ADD+COPY of 1 + 6 with a
  // one-byte near address (3 bytes) beats ADD then COPY (4 bytes).
  std::string target = piece(1000, 16) + breaker(1016) + piece(1017, 6) + breaker(1023) +
                       "\x05\x06\x07";
  Parsed p = encode(target);
  ASSERT_GE(p.ins.size(), 2u);
  const Instruction& ac = p.ins[1];
  EXPECT_EQ(ac.kind, Instruction::kAddCopy);
  EXPECT_EQ(ac.add_size, 1);
  EXPECT_EQ(ac.copy_size, 6);
  EXPECT_EQ(ac.mode, 6);
  EXPECT_EQ(ac.coded_bytes, 3u);
}

TEST(DeltaEncode, NoCopyThatCostsMoreThanItsLiterals) {
  // Four matching bytes at address 20000 of a 40000-byte source: every
  // address mode takes three bytes there, so a COPY (four bytes with its
  // instruction) saves nothing and the target stays one ADD.
  std::mt19937 rng(5);
  std::string source = random_bytes(rng, 40000);
  std::string target = "\x11" + std::string(1, static_cast<char>(~source[19999])) +
                       source.substr(20000, 4) +
                       std::string(1, static_cast<char>(~source[20004])) + "\x14";
  std::string delta;
  expect_round_trip(source, target, nullptr, &delta);
  Parsed p = parse(delta);
  ASSERT_TRUE(p.ok);
  ASSERT_EQ(p.ins.size(), 1u);
  EXPECT_EQ(p.ins[0].kind, Instruction::kAdd);
}

// ---- output descriptor and bad arguments --------------------------------------

int32_t failing_write(const void*, int32_t, int32_t, DeltaIo*) { return -1; }

TEST(DeltaEncode, WritesIntoMemoryWhenItFits) {
  std::mt19937 rng(9);
  std::string source = random_text(rng, 3000);
  std::string target = random_edits(rng, source, 5);
  std::string expect;
  ASSERT_TRUE(delta_encode(source, target, &expect));

  auto encode_into = [&](size_t room, std::string* buf) {
    buf->assign(room, '\0');
    DeltaIo out;
    out.size = static_cast<int32_t>(room);
    out.data = bytes_of(*buf);
    return delta_encode(reinterpret_cast<const uint8_t*>(source.data()),
                        static_cast<int32_t>(source.size()),
                        reinterpret_cast<const uint8_t*>(target.data()),
                        static_cast<int32_t>(target.size()), &out);
  };
  std::string buf;
  EXPECT_EQ(encode_into(expect.size(), &buf), static_cast<int32_t>(expect.size()));
  EXPECT_TRUE(buf == expect);
  EXPECT_EQ(encode_into(expect.size() - 1, &buf), -1);
  EXPECT_EQ(encode_into(2, &buf), -1);
}

TEST(DeltaEncode, RefusesBadArguments) {
  const uint8_t text[] = "some text";
  std::string sink;
  DeltaIo good;
  good.write = seq_write;
  good.stream = &sink;
  DeltaIo no_way_out;  // neither data nor write
  DeltaIo broken;
  broken.write = failing_write;

  struct Case {
    const char* name;
    const uint8_t* src;
    int32_t src_size;
    const uint8_t* tgt;
    int32_t tgt_size;
    DeltaIo* out;
  } cases[] = {
      {"negative source size", text, -1, text, 4, &good},
      {"negative target size", text, 4, text, -1, &good},
      {"null source with a size", nullptr, 4, text, 4, &good},
      {"null target with a size", text, 4, nullptr, 4, &good},
      {"no output descriptor", text, 4, text, 4, nullptr},
      {"output without data or write", text, 4, text, 4, &no_way_out},
      {"write callback fails", text, 4, text, 4, &broken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(delta_encode(c.src, c.src_size, c.tgt, c.tgt_size, c.out), -1);
  }
  // Null pointers are fine when their sizes are 0.
  sink.clear();
  EXPECT_EQ(delta_encode(nullptr, 0, nullptr, 0, &good), 7);
  EXPECT_EQ(sink, std::string("kz02\x00\x00\x01", 7));
}

}  // namespace
}  // namespace vorn
