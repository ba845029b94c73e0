// Encoding by following the delta of the version a text replaces.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "delta/delta.h"
#include "delta/encode.h"

namespace vorn {
namespace {

// Lines of random words: text in which nothing repeats by chance.
std::string lines_of_words(std::mt19937* rng, int lines) {
  static const char* kWords[] = {"alpha", "beta", "gamma", "delta", "echo", "fox", "golf", "hotel", "india"};
  std::string s;
  for (int i = 0; i < lines; ++i) {
    const int words = 3 + static_cast<int>((*rng)() % 8);
    for (int w = 0; w < words; ++w) {
      s += kWords[(*rng)() % 9];
      s += std::to_string((*rng)() % 100000);
      s += w + 1 < words ? ' ' : '\n';
    }
  }
  return s;
}

// The text with about one line in every `one_in` rewritten.
std::string rewrite_lines(std::mt19937* rng, const std::string& text, int one_in) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    if ((*rng)() % one_in == 0)
      out += lines_of_words(rng, 1);
    else
      out.append(text, at, end - at);
    at = end;
  }
  return out;
}

// The target that delta rebuilds from source, or "<refused>".
std::string decode(const std::string& source, const std::string& delta) {
  std::string src = source, dlt = delta;
  const int32_t size =
      delta_target_size(reinterpret_cast<const uint8_t*>(dlt.data()), static_cast<int64_t>(dlt.size()));
  if (size < 0) return "<refused>";
  std::string target(static_cast<size_t>(size) + 1, '\0');
  DeltaIo s, t, d;
  s.size = static_cast<int32_t>(src.size());
  s.data = reinterpret_cast<uint8_t*>(src.data());
  t.size = size;
  t.data = reinterpret_cast<uint8_t*>(target.data());
  d.size = static_cast<int32_t>(dlt.size());
  d.data = reinterpret_cast<uint8_t*>(dlt.data());
  if (delta_decode(src.empty() ? nullptr : &s, &t, &d) != size) return "<refused>";
  target.resize(static_cast<size_t>(size));
  return target;
}

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

int32_t along(const std::string& source, const std::string& target, const std::string* guide, std::string* out) {
  return delta_encode_along(source, target, guide ? bytes(*guide) : nullptr,
                            guide ? static_cast<int32_t>(guide->size()) : 0, out);
}

// How the text checked in next differs from the one it replaces (prev),
// whose delta against the base is the guide.
struct Case {
  const char* name;
  std::string (*next)(std::mt19937* rng, const std::string& prev);
};

const Case kCases[] = {
    {"same text", [](std::mt19937*, const std::string& p) { return p; }},
    {"a line in every 50 rewritten", [](std::mt19937* r, const std::string& p) { return rewrite_lines(r, p, 50); }},
    {"lines inserted at the start", [](std::mt19937* r, const std::string& p) { return lines_of_words(r, 40) + p; }},
    {"the first 3000 bytes gone", [](std::mt19937*, const std::string& p) { return p.substr(3000); }},
    {"a tail appended", [](std::mt19937* r, const std::string& p) { return p + lines_of_words(r, 30); }},
    {"cut short", [](std::mt19937*, const std::string& p) { return p.substr(0, p.size() / 3); }},
    {"a stretch of 20000 bytes deleted in the middle",
     [](std::mt19937*, const std::string& p) { return p.substr(0, 10000) + p.substr(30000); }},
    {"one byte changed near the end",
     [](std::mt19937*, const std::string& p) {
       std::string s = p;
       s[s.size() - 5] ^= 1;
       return s;
     }},
    {"a new line repeated many times (COPYs of earlier text)",
     [](std::mt19937* r, const std::string& p) {
       const std::string line = lines_of_words(r, 1);
       std::string s = p.substr(0, 5000);
       for (int i = 0; i < 20; ++i) s += line;
       return s + p.substr(5000);
     }},
    {"empty", [](std::mt19937*, const std::string&) { return std::string(); }},
};

// For each kind of change: the previous version either is the base (no
// guide) or a version with its own delta, made by either encoder; the
// new version's delta rebuilds it exactly.
TEST(DeltaEncodeAlong, FollowsTheGuideAndRebuildsTheTargetExactly) {
  std::mt19937 rng(7);
  const std::string base = lines_of_words(&rng, 2000);
  const std::string prev = rewrite_lines(&rng, base, 10);
  std::string prev_delta, prev_along;
  ASSERT_TRUE(delta_encode(base, prev, &prev_delta));
  ASSERT_GE(along(base, prev, nullptr, &prev_along), 0);
  ASSERT_EQ(decode(base, prev_along), prev);
  for (const Case& c : kCases) {
    struct Guide {
      const char* name;
      const std::string& text;
      const std::string* delta;
    } guides[] = {{"base", base, nullptr}, {"full", prev, &prev_delta}, {"along", prev, &prev_along}};
    for (const Guide& g : guides) {
      SCOPED_TRACE(std::string(c.name) + ", guide " + g.name);
      const std::string next = c.next(&rng, g.text);
      std::string delta;
      const int32_t n = along(base, next, g.delta, &delta);
      ASSERT_GE(n, 0);
      EXPECT_EQ(static_cast<size_t>(n), delta.size());
      EXPECT_EQ(decode(base, delta), next);
    }
  }
}

// A chain of versions of a text as long as those revput follows (1 MiB
// and more), each encoded by following the one before: the deltas stay
// near what matching every version against the base gives (whose index
// then holds every 16th place only).  These texts of few words share many
// short stretches (8 to 30 bytes) between new lines and old ones, which
// matching afresh copies and following leaves literals: about a sixth
// more; a walk that lost its way would cost several times that.
TEST(DeltaEncodeAlong, ChainOfVersionsStaysSmall) {
  std::mt19937 rng(11);
  const std::string base = lines_of_words(&rng, 24000);
  ASSERT_GE(base.size(), size_t{1} << 20);
  std::string text = base, guide;
  bool first = true;
  for (int v = 2; v <= 8; ++v) {
    SCOPED_TRACE(v);
    text = rewrite_lines(&rng, text, 100);
    std::string delta, full;
    ASSERT_GE(along(base, text, first ? nullptr : &guide, &delta), 0);
    ASSERT_EQ(decode(base, delta), text);
    ASSERT_TRUE(delta_encode(base, text, &full));
    EXPECT_LE(delta.size(), full.size() + full.size() / 4) << "matched afresh: " << full.size();
    guide = delta;
    first = false;
  }
}

// Text that the replaced version lacks but the base text holds (a block
// put back, a copy of a stretch from elsewhere) is copied from the base
// text, not written out as literals.
TEST(DeltaEncodeAlong, NewTextTheBaseHoldsIsCopiedFromIt) {
  std::mt19937 rng(13);
  const std::string base = lines_of_words(&rng, 4000);
  const std::string prev = base.substr(0, 50000) + base.substr(56000);
  std::string guide;
  ASSERT_GE(along(base, prev, nullptr, &guide), 0);
  struct {
    const char* name;
    std::string next;
  } cases[] = {
      {"block put back", base},
      {"block copied to the end", prev + base.substr(50000, 6000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string delta;
    ASSERT_GE(along(base, c.next, &guide, &delta), 0);
    EXPECT_EQ(decode(base, delta), c.next);
    EXPECT_LT(delta.size(), 100u);
  }
}

// The guide only steers: a guide made against other source bytes (a
// damaged one), or one that is no delta at all, still gives a stream that
// rebuilds the target from this source, or none.
TEST(DeltaEncodeAlong, GuideThatLiesGivesAnExactStreamOrNone) {
  std::mt19937 rng(3);
  const std::string base = lines_of_words(&rng, 1500);
  const std::string prev = rewrite_lines(&rng, base, 20);
  std::string guide;
  ASSERT_TRUE(delta_encode(base, prev, &guide));
  const std::string next = rewrite_lines(&rng, prev, 50);
  std::string other_base = base;
  for (size_t i = 0; i < other_base.size(); i += 997) other_base[i] = '#';
  std::string garbled = guide;
  for (size_t i = 20; i < garbled.size(); i += 13) garbled[i] = static_cast<char>(garbled[i] * 7 + 1);
  struct {
    const char* name;
    const std::string& source;
    const std::string& guide;
  } cases[] = {{"other source", other_base, guide}, {"garbled guide", base, garbled}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string delta = "untouched";
    const int32_t n = along(c.source, next, &c.guide, &delta);
    if (n == kGuideOfNoUse) {
      EXPECT_EQ(delta, "untouched");
      continue;
    }
    ASSERT_GE(n, 0);
    EXPECT_EQ(decode(c.source, delta), next);
  }
}

// Guides that cannot be followed, and texts that following does not suit,
// are handed back for matching afresh, with nothing written.
TEST(DeltaEncodeAlong, RefusesWhatItCannotFollow) {
  std::mt19937 rng(5);
  const std::string base = lines_of_words(&rng, 1500);
  const std::string next = rewrite_lines(&rng, base, 50);
  std::string good;
  ASSERT_TRUE(delta_encode(base, next, &good));
  std::string windowed;
  EncodeOptions small;
  small.window_size = 4096;
  ASSERT_TRUE(delta_encode(base, next, &windowed, &small));
  std::string older = good;
  older[3] = '1';  // "kz01"
  std::string larger_source;
  ASSERT_TRUE(delta_encode(base + "more source text", next, &larger_source));
  std::string cut = good.substr(0, good.size() / 2);
  // The text's first half moved behind its second: the two part by more
  // than the reach for finding them in step again only with a long text.
  std::string long_base = lines_of_words(&rng, 120000);
  std::string swapped = long_base.substr(long_base.size() / 2) + long_base.substr(0, long_base.size() / 2);
  const std::string unrelated = lines_of_words(&rng, 1500);
  struct {
    const char* name;
    const std::string& source;
    const std::string& target;
    const std::string* guide;
  } cases[] = {
      {"several windows", base, next, &windowed},
      {"older format", base, next, &older},
      {"guide over more source than given", base, next, &larger_source},
      {"guide cut short", base, next, &cut},
      {"too little in common", base, unrelated, nullptr},
      {"halves swapped beyond the reach", long_base, swapped, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string delta = "untouched";
    EXPECT_EQ(along(c.source, c.target, c.guide, &delta), kGuideOfNoUse);
    EXPECT_EQ(delta, "untouched");
  }
}

TEST(DeltaEncodeAlong, RefusesBadArguments) {
  std::string out;
  DeltaIo io;
  const uint8_t b[4] = {1, 2, 3, 4};
  EXPECT_EQ(delta_encode_along(nullptr, 4, b, 4, nullptr, 0, &io), -1);
  EXPECT_EQ(delta_encode_along(b, 4, b, -1, nullptr, 0, &io), -1);
  EXPECT_EQ(delta_encode_along(b, 4, b, 4, nullptr, 3, &io), -1);
  EXPECT_EQ(delta_encode_along(b, 4, b, 4, nullptr, 0, nullptr), -1);
  EXPECT_EQ(delta_encode_along(b, 4, b, 4, nullptr, 0, &io), -1);  // neither data nor write
}

}  // namespace
}  // namespace vorn
