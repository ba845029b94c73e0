// The match indexes of the delta encoder: hash tables over the positions of
// the source segment and of the target text produced so far, and the
// helpers they share for hashing and comparing bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace vorn::encoding {

constexpr int32_t kNoPos = -1;  // no position

// ---- memory ---------------------------------------------------------------

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// A heap array of int32_t that reports allocation failure instead of
// throwing.  Grows only; its contents are the caller's to initialise.
struct IntArray {
  std::unique_ptr<int32_t[], FreeDeleter> data;
  int64_t size = 0;

  bool ensure(int64_t n) {
    if (n <= size) return true;
    void* p = std::malloc(static_cast<size_t>(std::max<int64_t>(n, 1)) * sizeof(int32_t));
    if (!p) return false;
    data.reset(static_cast<int32_t*>(p));
    size = n;
    return true;
  }
  int32_t& operator[](int64_t i) { return data[i]; }
};

// ---- hashing and comparing --------------------------------------------------

inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Multiplicative hashes of the 8 and the 4 bytes at p; a table of 2^bits
// slots takes the top bits (slot_of).
inline uint64_t hash_long(const uint8_t* p) { return load64(p) * 0x9E3779B185EBCA87ULL; }
inline uint64_t hash_short(const uint8_t* p) {
  return static_cast<uint64_t>(load32(p)) * 0x9E3779B185EBCA87ULL;
}
inline uint32_t slot_of(uint64_t hash, int bits) { return static_cast<uint32_t>(hash >> (64 - bits)); }
// A second 32-bit hash of the same key, independent of the slot's bits.
inline uint32_t tag_of(uint64_t hash) {
  return static_cast<uint32_t>((hash ^ (hash >> 29)) * 0xBF58476D1CE4E5B9ULL >> 32);
}

// Number of leading bytes x and y share, at most limit.
inline int32_t common_length(const uint8_t* x, const uint8_t* y, int32_t limit) {
  int32_t n = 0;
  while (n + 8 <= limit) {
    uint64_t diff = load64(x + n) ^ load64(y + n);
    if (diff) return n + (__builtin_ctzll(diff) >> 3);
    n += 8;
  }
  while (n < limit && x[n] == y[n]) ++n;
  return n;
}

// Table bits for an index over n positions: about one slot per position,
// within [min_bits, max_bits].
int table_bits(int64_t n, int min_bits, int max_bits) {
  int bits = min_bits;
  while (bits < max_bits && (int64_t{1} << bits) < n) ++bits;
  return bits;
}

// ---- indexes ---------------------------------------------------------------------

// Hash chains over the positions of one text: head[h] is the latest
// position inserted under hash h, prev[pos] the one inserted under the same
// hash before it.
struct ChainIndex {
  int bits = 8;
  IntArray head, prev;

  bool reserve(int64_t positions, int max_bits) {
    bits = table_bits(positions, 8, max_bits);
    return head.ensure(int64_t{1} << bits) && prev.ensure(positions);
  }
  void clear() { std::fill_n(&head[0], int64_t{1} << bits, kNoPos); }
  void insert(int32_t pos, uint32_t h) {
    prev[pos] = head[h];
    head[h] = pos;
  }
  int32_t first(uint32_t h) { return head[h]; }
  int32_t next(int32_t pos) { return prev[pos]; }
};

// The latest positions of a growing text under each hash: a bucket holds
// up to kWays of them, newest first (kNoPos past the last), with a tag of
// each one's key so that positions of other keys sharing the bucket are
// passed over without touching their text.  A bucket is one cache line.
constexpr int32_t kWays = 8;
constexpr int kWayBits = 3;
static_assert((1 << kWayBits) == kWays);

struct BucketIndex {
  struct alignas(64) Bucket {
    int32_t pos[kWays];
    uint32_t tag[kWays];
  };
  static_assert(sizeof(Bucket) == 64);

  int bits = 8;  // 2^bits buckets
  std::unique_ptr<Bucket[], FreeDeleter> buckets;
  int64_t capacity = 0;

  // About one entry per position, within [2^min_bits, 2^max_bits] entries.
  bool reserve(int64_t positions, int min_bits, int max_bits) {
    bits = table_bits(positions, min_bits, max_bits) - kWayBits;
    int64_t n = int64_t{1} << bits;
    if (n <= capacity) return true;
    void* p = std::aligned_alloc(64, static_cast<size_t>(n) * sizeof(Bucket));
    if (!p) return false;
    buckets.reset(static_cast<Bucket*>(p));
    capacity = n;
    return true;
  }
  void clear() {
    for (int64_t i = 0, n = int64_t{1} << bits; i < n; ++i)
      std::fill_n(buckets[i].pos, kWays, kNoPos);
  }
  Bucket& bucket(uint32_t h) { return buckets[h]; }
  void prefetch(uint32_t h) { __builtin_prefetch(&buckets[h], 1); }
  void insert(int32_t at, uint32_t h, uint32_t t) {
    Bucket& b = buckets[h];
    const Bucket old = b;
    std::memcpy(b.pos + 1, old.pos, (kWays - 1) * sizeof(int32_t));
    std::memcpy(b.tag + 1, old.tag, (kWays - 1) * sizeof(uint32_t));
    b.pos[0] = at;
    b.tag[0] = t;
  }
};

// Latest position of each short key: a table without chains.
struct LatestIndex {
  int bits = 8;
  IntArray head;

  bool reserve(int64_t positions, int max_bits) {
    bits = table_bits(positions, 8, max_bits);
    return head.ensure(int64_t{1} << bits);
  }
  void clear() { std::fill_n(&head[0], int64_t{1} << bits, kNoPos); }
};

}  // namespace vorn::encoding
