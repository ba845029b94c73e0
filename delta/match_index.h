// The match indexes of the delta encoder: hash tables over the positions of
// the source segment and of the target text produced so far, and the
// helpers they share for hashing and comparing bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/huge_alloc.h"

namespace vorn::encoding {

constexpr int32_t kNoPos = -1;  // no position

// ---- memory ---------------------------------------------------------------

// Frees a table of bytes bytes that alloc_table answered.
struct TableDeleter {
  size_t bytes = 0;
  void operator()(void* p) const {
    if (bytes >= plat::kHugePage)
      plat::huge_free(p, bytes);
    else
      std::free(p);
  }
};

// Memory for a table of the given size, or null.  The tables of a long
// text are tens of megabytes read and written at random, so large ones are
// asked for in huge pages where the system offers them: that spares a TLB
// miss on nearly every access and most page faults.
inline void* alloc_table(size_t bytes, size_t align) {
  if (bytes < plat::kHugePage) return std::aligned_alloc(align, (bytes + align - 1) / align * align);
  return plat::huge_alloc(bytes);
}

// Points table at a new table of bytes bytes, freeing the old: null (and
// the old kept) when the memory cannot be had.
template <class T>
bool renew_table(std::unique_ptr<T[], TableDeleter>* table, size_t bytes) {
  void* p = alloc_table(bytes, 64);
  if (p == nullptr) return false;
  table->reset();
  table->get_deleter().bytes = bytes;
  table->reset(static_cast<T*>(p));
  return true;
}

// A heap array of int32_t that reports allocation failure instead of
// throwing.  Grows only; its contents are the caller's to initialise.
struct IntArray {
  std::unique_ptr<int32_t[], TableDeleter> data;
  int64_t size = 0;

  bool ensure(int64_t n) {
    if (n <= size) return true;
    if (!renew_table(&data, static_cast<size_t>(std::max<int64_t>(n, 1)) * sizeof(int32_t))) return false;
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
inline int table_bits(int64_t n, int min_bits, int max_bits) {
  int bits = min_bits;
  while (bits < max_bits && (int64_t{1} << bits) < n) ++bits;
  return bits;
}

// ---- indexes ---------------------------------------------------------------------

// The positions of a fixed text grouped by the slot of their key, newest
// first within a slot: slot h holds pos[start[h], start[h + 1]).  Built
// once per text by counting.  A lookup reads its candidates from
// consecutive memory, so the text behind several of them can be fetched at
// once instead of one link at a time.
struct SortedIndex {
  int bits = 8;
  IntArray start, pos;

  bool reserve(int64_t positions, int max_bits) {
    bits = table_bits(positions, 8, max_bits);
    return start.ensure((int64_t{1} << bits) + 1) && pos.ensure(positions);
  }

  // Indexes positions [0, n); slot(i) is the slot of position i, and
  // value(i) what the index keeps for it (i itself unless told otherwise).
  template <class Slot, class Value = int32_t (*)(int32_t)>
  void build(int32_t n, Slot slot, Value value = [](int32_t a) { return a; }) {
    const int64_t slots = int64_t{1} << bits;
    std::fill_n(&start[0], slots + 1, 0);
    // The tables are far larger than the caches for long texts, so each
    // pass computes slots ahead of the position it is at and prefetches
    // what they will touch, keeping a steady number of misses in flight.
    constexpr int32_t kAhead = 32;
    constexpr int32_t kFar = 2 * kAhead;
    uint32_t ring[kFar];  // ring[i % kFar]: slot of position i, up to kFar ahead

    // Count the positions of each slot.
    for (int32_t a = 0; a < std::min(kAhead, n); ++a) {
      ring[a] = slot(a);
      __builtin_prefetch(&start[ring[a]], 1);
    }
    for (int32_t a = 0; a < n; ++a) {
      const uint32_t h = ring[a % kAhead];
      if (a + kAhead < n) {
        ring[a % kAhead] = slot(a + kAhead);
        __builtin_prefetch(&start[ring[a % kAhead]], 1);
      }
      ++start[h];
    }
    // start[h] becomes the end of slot h's run ...
    int32_t sum = 0;
    for (int64_t h = 0; h < slots; ++h) {
      sum += start[h];
      start[h] = sum;
    }
    start[slots] = sum;
    // ... and, with each run filled from the back in rising position order,
    // its start, the newest position first.  Where a position goes depends
    // on start[h], so start[h] is prefetched kFar positions ahead and the
    // place in pos kAhead ahead.
    for (int32_t a = 0; a < std::min(kFar, n); ++a) {
      ring[a] = slot(a);
      __builtin_prefetch(&start[ring[a]], 1);
    }
    for (int32_t a = 0; a < n; ++a) {
      const uint32_t h = ring[a % kFar];
      if (a + kAhead < n)
        __builtin_prefetch(pos.data.get() + std::max(start[ring[(a + kAhead) % kFar]] - 1, 0), 1);
      if (a + kFar < n) {
        ring[a % kFar] = slot(a + kFar);
        __builtin_prefetch(&start[ring[a % kFar]], 1);
      }
      pos[--start[h]] = value(a);
    }
  }
  // Slot h's positions are pos[begin(h), end(h)), newest first.
  int32_t begin(uint32_t h) { return start[h]; }
  int32_t end(uint32_t h) { return start[h + 1]; }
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
  std::unique_ptr<Bucket[], TableDeleter> buckets;
  int64_t capacity = 0;

  // About one entry per position, within [2^min_bits, 2^max_bits] entries.
  bool reserve(int64_t positions, int min_bits, int max_bits) {
    bits = table_bits(positions, min_bits, max_bits) - kWayBits;
    int64_t n = int64_t{1} << bits;
    if (n <= capacity) return true;
    if (!renew_table(&buckets, static_cast<size_t>(n) * sizeof(Bucket))) return false;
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
