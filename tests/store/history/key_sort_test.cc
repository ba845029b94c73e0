// sort_by_key against std::stable_sort: the same entries in the same order,
// equal keys in the order they came, over sizes on both sides of the points
// where the radix passes take over and where entries are first split by
// their highest bits, and keys that vary in few bits or in many, together
// or scattered, in none or in all.
#include "store/history/key_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace vorn {
namespace {

std::vector<KeyedIndex> entries(size_t n, const std::function<uint64_t(std::mt19937_64&, size_t)>& key) {
  std::mt19937_64 rng(n);
  std::vector<KeyedIndex> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = {key(rng, i), static_cast<uint32_t>(i)};
  return v;
}

TEST(SortByKey, SameOrderAsAStableSort) {
  struct Case {
    const char* what;
    std::function<uint64_t(std::mt19937_64&, size_t)> key;
  } cases[] = {
      {"any keys", [](std::mt19937_64& r, size_t) { return r(); }},
      {"a few keys, many of each", [](std::mt19937_64& r, size_t) { return r() % 5 * 0x0101010101010101ull; }},
      {"one key", [](std::mt19937_64&, size_t) { return uint64_t{42}; }},
      {"only the top bits differ", [](std::mt19937_64& r, size_t) { return (r() % 512) << 55 | 0x1234; }},
      {"only the low bits differ", [](std::mt19937_64& r, size_t) { return 0xabcd000000000000ull | r() % 3000; }},
      {"the top bit and the low bits", [](std::mt19937_64& r, size_t) { return (r() % 2) << 63 | r() % 1000; }},
      {"the top bit, one between and the low bits",
       [](std::mt19937_64& r, size_t) { return (r() % 2) << 63 | (r() % 2) << 41 | r() % 1000; }},
      {"the extremes", [](std::mt19937_64& r, size_t) { return r() % 2 == 0 ? UINT64_MAX : 0; }},
      {"descending", [](std::mt19937_64&, size_t i) { return ~uint64_t{0} - i * 977; }},
      {"ascending", [](std::mt19937_64&, size_t i) { return i << 20; }},
      // Keys that differ in scattered single bits: 32 of them, then 33.
      {"every other bit", [](std::mt19937_64& r, size_t) { return r() & 0x5555555555555555ull; }},
      {"every other bit and one", [](std::mt19937_64& r, size_t) { return (r() & 0x5555555555555557ull) | 0x80; }},
      // Names: eight text bytes in the order they compare, often equal.
      {"text words", [](std::mt19937_64& r, size_t) {
         uint64_t k = 0;
         for (int b = 0; b < 8; ++b) k = k << 8 | static_cast<uint64_t>("20001aaz"[r() % 8]);
         return k;
       }},
  };
  for (const Case& c : cases) {
    for (size_t n : {0, 1, 2, 100, 2047, 2048, 2049, 16384, 16385, 30000, 100000}) {
      std::vector<KeyedIndex> got = entries(n, c.key);
      std::vector<KeyedIndex> want = got;
      std::stable_sort(want.begin(), want.end(), [](const KeyedIndex& a, const KeyedIndex& b) { return a.key < b.key; });
      sort_by_key(&got);
      ASSERT_EQ(got.size(), n);
      for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ(got[i].key, want[i].key) << c.what << ", " << n << " entries: at " << i;
        ASSERT_EQ(got[i].at, want[i].at) << c.what << ", " << n << " entries: at " << i;
      }
    }
  }
}

}  // namespace
}  // namespace vorn
