// sort_by_key: a least-significant-digit radix sort, eleven bits a pass.
// Each pass moves the entries, in their order, to the place their digit's
// bucket begins; a pass whose digit is the same in every key leaves the
// order as it is and is skipped.  The counts of every digit are taken in
// one pass before the first move.
#include "store/key_sort.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>

namespace vorn {
namespace {

constexpr int kDigitBits = 11;
constexpr size_t kBuckets = size_t{1} << kDigitBits;
constexpr int kDigits = (64 + kDigitBits - 1) / kDigitBits;

// Below this many entries a comparison sort is as quick, and needs no
// counts.
constexpr size_t kRadixMin = 2048;

size_t digit(uint64_t key, int d) { return static_cast<size_t>(key >> (d * kDigitBits)) & (kBuckets - 1); }

}  // namespace

void sort_by_key(std::vector<KeyedIndex>* entries) {
  std::vector<KeyedIndex>& a = *entries;
  const size_t n = a.size();
  if (n < kRadixMin) {
    std::stable_sort(a.begin(), a.end(), [](const KeyedIndex& x, const KeyedIndex& y) { return x.key < y.key; });
    return;
  }
  std::vector<std::array<size_t, kBuckets>> counts(kDigits);
  for (const KeyedIndex& e : a)
    for (int d = 0; d < kDigits; ++d) ++counts[static_cast<size_t>(d)][digit(e.key, d)];

  // The passes move the entries back and forth between a and scratch
  // (left as it comes: every entry is written before it is read).
  const std::unique_ptr<KeyedIndex[]> scratch(new KeyedIndex[n]);
  KeyedIndex* from = a.data();
  KeyedIndex* to = scratch.get();
  for (int d = 0; d < kDigits; ++d) {
    std::array<size_t, kBuckets>& at = counts[static_cast<size_t>(d)];
    if (at[digit(from[0].key, d)] == n) continue;  // one digit for all
    size_t start = 0;
    for (size_t& c : at) {
      const size_t here = c;
      c = start;
      start += here;
    }
    for (size_t i = 0; i < n; ++i) to[at[digit(from[i].key, d)]++] = from[i];
    std::swap(from, to);
  }
  if (from != a.data()) std::copy(from, from + n, a.data());
}

}  // namespace vorn
