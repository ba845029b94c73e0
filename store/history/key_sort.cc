// sort_by_key: a radix sort, eleven bits a pass, each pass moving the
// entries in their order to where their digit's bucket begins, which keeps
// the order among equal keys.  Many entries are first split by their
// highest bits that differ, a pass at a time, into buckets small enough to
// stay in the processor's cache; each such bucket is then sorted from its
// lowest digit up, its passes over memory close at hand.  A pass whose
// digit is the same in every key of a bucket is skipped.
#include "store/history/key_sort.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <memory>

namespace vorn {
namespace {

constexpr int kDigitBits = 11;
constexpr size_t kBuckets = size_t{1} << kDigitBits;

// Below this many entries a comparison sort is as quick, and needs no
// counts.
constexpr size_t kRadixMin = 2048;
// Entries sorted from the lowest digit up; beyond, split by the highest
// first.  Such a bucket and its scratch (512 KiB) fit the cache.
constexpr size_t kLowFirstMax = 16384;
// Below this many entries a bucket is sorted by comparison.
constexpr size_t kLowFirstMin = 64;

using Counts = std::array<size_t, kBuckets>;

// The digit of kDigitBits bits from bit low up (fewer at the top).
size_t digit(uint64_t key, int low) { return static_cast<size_t>(key >> low) & (kBuckets - 1); }

// Turns counts into the places where each bucket begins.
void starts(Counts* c) {
  size_t start = 0;
  for (size_t& n : *c) {
    const size_t here = n;
    n = start;
    start += here;
  }
}

bool key_less(const KeyedIndex& x, const KeyedIndex& y) { return x.key < y.key; }

// Sorts the n entries at data by their bits below top, lowest digit first,
// with other as scratch; the result lies at data.
void sort_low_first(KeyedIndex* data, KeyedIndex* other, size_t n, int top) {
  if (n < kLowFirstMin) {
    std::stable_sort(data, data + n, key_less);
    return;
  }
  const int digits = (top + kDigitBits - 1) / kDigitBits;
  std::vector<Counts> counts(static_cast<size_t>(digits));
  for (size_t i = 0; i < n; ++i)
    for (int d = 0; d < digits; ++d) ++counts[static_cast<size_t>(d)][digit(data[i].key, d * kDigitBits)];
  KeyedIndex* from = data;
  KeyedIndex* to = other;
  for (int d = 0; d < digits; ++d) {
    Counts& at = counts[static_cast<size_t>(d)];
    const int low = d * kDigitBits;
    if (at[digit(from[0].key, low)] == n) continue;  // one digit for all
    starts(&at);
    for (size_t i = 0; i < n; ++i) to[at[digit(from[i].key, low)]++] = from[i];
    std::swap(from, to);
  }
  if (from != data) std::memcpy(data, from, n * sizeof *data);
}

// Sorts the n entries at data by their bits below top, with other (as
// large) as scratch; the result lies at data when in_data, else at other.
void sort_range(KeyedIndex* data, KeyedIndex* other, size_t n, int top, bool in_data) {
  if (top <= 0 || n <= 1) {
    // All keys equal in the bits left: in order as they are.
  } else if (n <= kLowFirstMax) {
    sort_low_first(data, other, n, top);
  } else {
    const int low = std::max(0, top - kDigitBits);
    Counts at{};
    for (size_t i = 0; i < n; ++i) ++at[digit(data[i].key, low)];
    if (at[digit(data[0].key, low)] == n) {
      sort_range(data, other, n, low, in_data);
      return;
    }
    starts(&at);  // now where each bucket begins
    Counts next = at;
    for (size_t i = 0; i < n; ++i) other[next[digit(data[i].key, low)]++] = data[i];
    // The buckets now lie at other; each is sorted on, so that it ends
    // where the whole must.
    for (size_t b = 0; b < kBuckets; ++b) {
      const size_t end = b + 1 < kBuckets ? at[b + 1] : n;
      if (end > at[b]) sort_range(other + at[b], data + at[b], end - at[b], low, !in_data);
    }
    return;
  }
  if (!in_data) std::memcpy(other, data, n * sizeof *data);
}

}  // namespace

void sort_by_key(std::vector<KeyedIndex>* entries) {
  std::vector<KeyedIndex>& a = *entries;
  const size_t n = a.size();
  if (n < kRadixMin) {
    std::stable_sort(a.begin(), a.end(), key_less);
    return;
  }
  uint64_t varying = 0;
  for (const KeyedIndex& e : a) varying |= e.key ^ a[0].key;
  // Left as it comes: every entry is written before it is read.
  const std::unique_ptr<KeyedIndex[]> scratch(new KeyedIndex[n]);
  sort_range(a.data(), scratch.get(), n, 64 - std::countl_zero(varying), true);
}

}  // namespace vorn
