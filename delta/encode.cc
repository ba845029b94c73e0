#include "delta/encode.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "delta/channel.h"
#include "delta/encode_emit.h"
#include "delta/format.h"
#include "delta/match_index.h"
#include "platform/varint.h"

namespace vorn {

namespace {

using namespace encoding;

constexpr int32_t kLongKey = 8;      // key length of the chained indexes
constexpr int32_t kShortKey = 4;     // key length of the short-match indexes
constexpr int32_t kShortChain = 8;   // candidates tried in the window's short-key bucket
constexpr int32_t kGoodEnough = 256; // a match this long ends the search
constexpr int32_t kCopyStride = 8;   // index stride over text a COPY produced
constexpr int kSkipShift = 6;        // 2^kSkipShift misses in a row: search every 2nd position
constexpr int kWinBits = 23;         // at most 2^kWinBits entries in the window's long-key index
constexpr int32_t kFetchAheadFrom = 1 << 20;  // source length from which its text is prefetched
// A long source (from kSampleFrom bytes) has its long keys indexed only at
// every stride-th position: stride 16, doubled while that leaves more than
// kSampledKeys positions.  A match is still found once the target reaches a
// sampled source position inside it, and is then stretched back over the
// literals before it: a match of stride + 7 bytes or more is not missed
// where the search goes position by position.  Measured with bench/large_files.sh (docs/performance.md), the
// check-in of the 20th version of a text, every position indexed against
// sampled: 50 MB 7.1 s and 416 MB against 1.2 s and 129 MB, 10 MB 1.1 s and
// 182 MB against 0.26 s and 32 MB; the delta of the 50 MB text's 20th
// version grew from 7.7 to 9.4 MB.
constexpr int32_t kSampleFrom = 1 << 20;
constexpr int32_t kSampleStride = 16;
constexpr int64_t kSampledKeys = int64_t{1} << 22;
// With a sampled source, the indexes of the window's own text keep only its
// recent part: such a target is mostly copied from its source, and holding
// all of a long target's places would cost as much as the source's index.
constexpr int kWinBitsSampled = 16;
// A sampled index keeps, beside each index i (below 2^kSampleIndexBits),
// a tag of its key in the bits above, so that candidates of other keys in
// the slot are passed over without a look at the source text (a cache miss
// each in a long source).
constexpr int kSampleIndexBits = 23;
constexpr uint32_t kSampleIndexMask = (uint32_t{1} << kSampleIndexBits) - 1;
inline uint32_t sample_tag(uint64_t hash) { return tag_of(hash) >> kSampleIndexBits << kSampleIndexBits; }
// How far ahead of the position being searched the slots of a sampled
// index are fetched: the search goes position by position through new
// text.
constexpr int32_t kProbeAhead = 8;
// How far back in the window a short key is looked for beside a sampled
// source (an address of 3 bytes at most).
constexpr int32_t kShortReach = 1 << 16;

// ---- the matcher ---------------------------------------------------------------

struct Match {
  int32_t addr = 0;     // window address of the COPY
  int32_t len = 0;      // 0: none
  int32_t gain = 0;     // bytes saved against coding the same bytes as literals
};

class WindowEncoder {
 public:
  WindowEncoder(Writer* out, const EncodeOptions& opts) : out_(out), opts_(opts) {}

  // Prepares the indexes for windows of up to max_window bytes over
  // segments of up to max_seg bytes.  False when memory cannot be had.
  bool reserve(int32_t max_seg, int32_t max_window);

  // Encodes one window: the decoder's segment seg[0, seg_len) and the
  // window's bytes win[0, win_len).
  void encode(const uint8_t* seg, int32_t seg_len, const uint8_t* win, int32_t win_len);

 private:
  void index_segment();
  // Indexes the window positions from the last one indexed up to pos.
  // Text that a COPY produced is also found where it was copied from, so
  // such stretches are indexed at a stride.
  void index_window_to(int32_t pos, int32_t stride = 1);
  Match find(int32_t c);
  void find_long(int32_t c, Match* best);
  void find_short(int32_t c, Match* best);
  void consider(int32_t c, int32_t a, Match* best);
  void emit(int32_t lit, int32_t c, const Match& m);
  void emit_add(int32_t from, int32_t n);

  Writer* out_;
  EncodeOptions opts_;
  AddressCache cache_;

  const uint8_t* seg_ = nullptr;
  int32_t seg_len_ = 0;
  const uint8_t* indexed_seg_ = nullptr;  // segment the source indexes describe
  int32_t indexed_seg_len_ = -1;
  const uint8_t* win_ = nullptr;
  int32_t win_len_ = 0;
  int32_t win_indexed_ = 0;  // window positions below this are in the indexes
  int32_t max_off_ = 0;      // window text beyond this has no 32-bit address

  int32_t max_seg_ = 0;
  int32_t seg_stride_ = 1;  // seg_long_ holds the positions stride * i
  SortedIndex seg_long_;   // source segment, long keys (position / seg_stride_)
  LatestIndex seg_short_;  // source segment, short keys
  BucketIndex win_long_;   // window text so far, long keys
  BucketIndex win_short_;  // window text so far, short keys

  // Where the previous COPY ended, as an address and as a window position.
  int64_t last_end_addr_ = 0;
  int32_t last_end_pos_ = 0;
};

bool WindowEncoder::reserve(int32_t max_seg, int32_t max_window) {
  max_seg_ = max_seg;
  seg_stride_ = 1;
  if (max_seg >= kSampleFrom) {
    seg_stride_ = kSampleStride;
    while (max_seg / seg_stride_ > kSampledKeys) seg_stride_ *= 2;
  }
  const bool sampled = seg_stride_ > 1;
  const int64_t keys = max_seg / seg_stride_ + 1;
  // A sampled source is not searched for short keys: the latest place of a
  // 4-byte key in a long text is hardly ever the one wanted, and its
  // address costs most of what such a match saves.  Its long-key slots are
  // half as many as its keys: the tags pass over the others cheaply.
  return seg_long_.reserve(sampled ? keys / 2 : keys, 22) && seg_long_.pos.ensure(keys) &&
         seg_short_.reserve(sampled ? 0 : max_seg, 20) &&
         win_long_.reserve(max_window, 8, sampled ? kWinBitsSampled : kWinBits) &&
         win_short_.reserve(max_window, 8, sampled ? kWinBitsSampled - 1 : 22);
}

void WindowEncoder::index_segment() {
  if (indexed_seg_ == seg_ && indexed_seg_len_ == seg_len_) return;
  indexed_seg_ = seg_;
  indexed_seg_len_ = seg_len_;
  seg_short_.clear();
  const int32_t end = seg_len_ - kLongKey + 1;
  const int32_t stride = seg_stride_;
  const int32_t keys = end > 0 ? (end - 1) / stride + 1 : 0;
  if (stride == 1) {
    seg_long_.build(keys, [&](int32_t a) { return slot_of(hash_long(seg_ + a), seg_long_.bits); });
  } else {
    seg_long_.build(
        keys, [&](int32_t i) { return slot_of(hash_long(seg_ + i * stride), seg_long_.bits); },
        [&](int32_t i) {
          return static_cast<int32_t>(sample_tag(hash_long(seg_ + i * stride)) | static_cast<uint32_t>(i));
        });
    return;
  }
  // Each short key's slot is computed and prefetched kAhead positions
  // before it is written: the table is larger than the nearer caches.
  constexpr int32_t kAhead = 16;
  uint32_t ring[kAhead];
  const int32_t short_end = seg_len_ - kShortKey + 1;
  for (int32_t a = 0; a < std::min(kAhead, short_end); ++a) {
    ring[a] = slot_of(hash_short(seg_ + a), seg_short_.bits);
    __builtin_prefetch(&seg_short_.head[ring[a]], 1);
  }
  for (int32_t a = 0; a < short_end; ++a) {
    const uint32_t h = ring[a % kAhead];
    if (a + kAhead < short_end) {
      const uint32_t ahead = slot_of(hash_short(seg_ + a + kAhead), seg_short_.bits);
      __builtin_prefetch(&seg_short_.head[ahead], 1);
      ring[a % kAhead] = ahead;
    }
    seg_short_.head[h] = a;
  }
}

void WindowEncoder::index_window_to(int32_t pos, int32_t stride) {
  const int32_t stop = std::min(pos, win_len_ - kShortKey + 1);
  const int32_t long_stop = std::min(pos, win_len_ - kLongKey + 1);
  // The last long key's worth of positions reach past pos: always indexed.
  const int32_t dense_from = std::max(win_indexed_, pos - kLongKey);
  constexpr int32_t kBatch = 16;
  int32_t at[kBatch];
  uint32_t hl[kBatch], hs[kBatch], tl[kBatch], ts[kBatch];
  int32_t i = win_indexed_;
  while (i < stop) {
    int32_t n = 0;
    for (; n < kBatch && i < stop; ++n) {
      at[n] = i;
      uint64_t short_hash = hash_short(win_ + i);
      hs[n] = slot_of(short_hash, win_short_.bits);
      ts[n] = tag_of(short_hash);
      uint64_t long_hash = i < long_stop ? hash_long(win_ + i) : 0;
      hl[n] = slot_of(long_hash, win_long_.bits);
      tl[n] = tag_of(long_hash);
      win_short_.prefetch(hs[n]);
      win_long_.prefetch(hl[n]);
      i += i < dense_from ? stride : 1;
    }
    for (int32_t k = 0; k < n; ++k) {
      win_short_.insert(at[k], hs[k], ts[k]);
      if (at[k] < long_stop) win_long_.insert(at[k], hl[k], tl[k]);
    }
  }
  win_indexed_ = std::max(win_indexed_, pos);
}

// Measures the match at address a for window position c and keeps it when
// it saves more than the best so far.
inline void WindowEncoder::consider(int32_t c, int32_t a, Match* best) {
  const uint8_t* from;
  int32_t limit = win_len_ - c;
  if (a < seg_len_) {
    from = seg_ + a;
    limit = std::min(limit, seg_len_ - a);
  } else {
    from = win_ + (a - seg_len_);  // earlier window text; may overlap c
  }
  if (limit < kMinCopy || load32(from) != load32(win_ + c)) return;
  // A candidate that does not reach past the best's length can at most tie
  // it on bytes; skip the full comparison unless the best is short, where a
  // cheaper address still matters.
  if (best->len >= 32 && (best->len >= limit || from[best->len] != win_[c + best->len])) return;
  int32_t len = common_length(from, win_ + c, limit);
  if (len < kMinCopy) return;
  // Even a one-byte address would not beat the best.
  int32_t bound = len - 2 - copy_size_extra(len);
  if (bound < best->gain || (bound == best->gain && len <= best->len)) return;
  AddressChoice ch = choose_address(cache_, a, int64_t{seg_len_} + c);
  int32_t gain = len - (1 + copy_size_extra(len) + ch.any.size);
  if (gain > best->gain || (gain == best->gain && len > best->len)) {
    best->addr = a;
    best->len = len;
    best->gain = gain;
  }
}

Match WindowEncoder::find(int32_t c) {
  Match best;
  int32_t rest = win_len_ - c;
  if (rest < kMinCopy) return best;

  // Where the previous COPY left off: the text goes on after an insertion,
  // or after a replacement of the same length.
  {
    const int64_t here = int64_t{seg_len_} + c;
    const int64_t a1 = last_end_addr_;
    const int64_t a2 = last_end_addr_ + (c - last_end_pos_);
    if (a1 < here && a1 <= kMaxAddress) consider(c, static_cast<int32_t>(a1), &best);
    if (a2 != a1 && a2 < here && a2 <= kMaxAddress) consider(c, static_cast<int32_t>(a2), &best);
  }
  if (rest >= kLongKey) find_long(c, &best);
  // Short matches: worth it only with a cheap address, so only the latest
  // occurrences are tried.
  if (best.len < kLongKey) find_short(c, &best);
  return best;
}

// The candidates that share the long key at c, in the segment and earlier
// in the window.
inline void WindowEncoder::find_long(int32_t c, Match* best) {
  const int32_t limit = std::max(opts_.chain_limit, 1);
  const uint64_t key = hash_long(win_ + c);
  const uint32_t tag = tag_of(key);
  const int32_t n = std::min(limit, kWays);
  if (seg_len_ >= kLongKey) {
    // The candidates lie side by side: in a source too long for the
    // nearer caches their text is fetched a few candidates ahead of the
    // comparisons (in a short one that only costs time).
    constexpr int32_t kAhead = 8;
    const uint32_t h = slot_of(key, seg_long_.bits);
    const int32_t* p = seg_long_.pos.data.get() + seg_long_.begin(h);
    const int32_t* e = p + std::min(seg_long_.end(h) - seg_long_.begin(h), limit);
    const bool fetch = seg_len_ >= kFetchAheadFrom;
    const int32_t stride = seg_stride_;
    if (stride > 1) {
      // The slot of a position a little further on is fetched now: in new
      // text that is the next search but a few.
      if (c + kProbeAhead + kLongKey <= win_len_) {
        const uint64_t next = hash_long(win_ + c + kProbeAhead);
        const uint32_t ahead = slot_of(next, seg_long_.bits);
        __builtin_prefetch(&seg_long_.start[ahead]);
        win_long_.prefetch(slot_of(next, win_long_.bits));
        win_short_.prefetch(slot_of(hash_short(win_ + c + kProbeAhead), win_short_.bits));
        __builtin_prefetch(seg_long_.pos.data.get() + seg_long_.begin(slot_of(
                                                          hash_long(win_ + c + kProbeAhead / 2), seg_long_.bits)));
      }
      const uint32_t want = sample_tag(key);
      for (; p < e && best->len < kGoodEnough; ++p) {
        const uint32_t v = static_cast<uint32_t>(*p);
        if ((v & ~kSampleIndexMask) == want) consider(c, static_cast<int32_t>(v & kSampleIndexMask) * stride, best);
      }
    } else {
      if (fetch)
        for (const int32_t* q = p; q < e && q < p + kAhead; ++q) __builtin_prefetch(seg_ + *q);
      for (; p < e && best->len < kGoodEnough; ++p) {
        if (fetch && p + kAhead < e) __builtin_prefetch(seg_ + p[kAhead]);
        consider(c, *p, best);
      }
    }
  }
  const BucketIndex::Bucket& b = win_long_.bucket(slot_of(key, win_long_.bits));
  for (int32_t i = 0; i < n && b.pos[i] != kNoPos; ++i)
    if (b.tag[i] == tag) __builtin_prefetch(win_ + b.pos[i]);
  for (int32_t i = 0; i < n && b.pos[i] != kNoPos && best->len < kGoodEnough; ++i) {
    int32_t off = b.pos[i];
    if (b.tag[i] == tag && off < c && off <= max_off_) consider(c, seg_len_ + off, best);
  }
}

// The latest occurrences of the short key at c.
inline void WindowEncoder::find_short(int32_t c, Match* best) {
  const uint64_t key = hash_short(win_ + c);
  if (seg_len_ >= kShortKey && seg_stride_ == 1) {
    int32_t a = seg_short_.head[slot_of(key, seg_short_.bits)];
    if (a != kNoPos) consider(c, a, best);
  }
  const uint32_t tag = tag_of(key);
  // Beside a sampled (long) source, only the window's recent text is tried
  // for short keys: in a long window the key's latest places are mostly
  // far back, a cache miss each, and too far for an address cheap enough.
  const int32_t nearest = seg_stride_ > 1 ? c - kShortReach : INT32_MIN;
  const BucketIndex::Bucket& b = win_short_.bucket(slot_of(key, win_short_.bits));
  for (int32_t i = 0; i < kShortChain && b.pos[i] != kNoPos; ++i) {
    int32_t off = b.pos[i];
    if (b.tag[i] == tag && off < c && off >= nearest && off <= max_off_) consider(c, seg_len_ + off, best);
  }
}

void WindowEncoder::emit_add(int32_t from, int32_t n) { encoding::emit_add(out_, win_, from, n); }

// Writes the literals [lit, c) and the COPY m at c, and remembers where the
// COPY ends.
void WindowEncoder::emit(int32_t lit, int32_t c, const Match& m) {
  emit_copy(out_, &cache_, win_, seg_len_, lit, c, m.addr, m.len);
  last_end_addr_ = int64_t{m.addr} + m.len;
  last_end_pos_ = c + m.len;
}

void WindowEncoder::encode(const uint8_t* seg, int32_t seg_len, const uint8_t* win,
                           int32_t win_len) {
  seg_ = seg;
  seg_len_ = seg_len;
  win_ = win;
  win_len_ = win_len;
  win_indexed_ = 0;
  max_off_ = static_cast<int32_t>(kMaxAddress - seg_len);
  // Before the first COPY, expect the target to line up with the segment.
  last_end_addr_ = 0;
  last_end_pos_ = 0;
  cache_.reset();
  index_segment();
  win_long_.clear();
  win_short_.clear();

  int32_t c = 0, lit = 0, misses = 0;
  while (win_len - c >= kMinCopy && !out_->failed) {
    index_window_to(c);
    Match m = find(c);
    if (m.gain <= 0) {
      // Long stretches without matches (new or incompressible text) are
      // searched more and more sparsely; a match resets the pace.
      c += std::min(1 + (misses++ >> kSkipShift), win_len - c);
      continue;
    }
    misses = 0;
    // Lazy matching: a better match one byte on is worth a literal.
    while (opts_.lazy && m.len < kGoodEnough && win_len - c > kMinCopy) {
      index_window_to(c + 1);
      Match next = find(c + 1);
      if (next.gain <= m.gain) break;
      ++c;
      m = next;
    }
    // Take in pending literals that match just before the COPY.
    while (c > lit && (m.addr < seg_len ? m.addr > 0 : m.addr > seg_len)) {
      const uint8_t* prev = m.addr < seg_len ? seg + m.addr - 1 : win + (m.addr - seg_len - 1);
      if (*prev != win[c - 1]) break;
      --m.addr;
      --c;
      ++m.len;
    }
    emit(lit, c, m);
    index_window_to(c);
    index_window_to(c + m.len, kCopyStride);
    c += m.len;
    lit = c;
  }
  emit_add(lit, win_len - lit);
}

}  // namespace

int32_t delta_encode(const uint8_t* source, int32_t source_size, const uint8_t* target,
                     int32_t target_size, DeltaIo* out, const EncodeOptions* opts) {
  if (source_size < 0 || target_size < 0) return -1;
  if ((source_size > 0 && !source) || (target_size > 0 && !target)) return -1;
  if (!out || (!out->data && !out->write)) return -1;
  EncodeOptions options = opts ? *opts : EncodeOptions{};

  const int32_t d = target_size;
  const int32_t e = source_size;
  const int32_t f = options.window_size > 0 ? options.window_size : std::max({d, e, int32_t{1}});

  Writer w(out);
  w.bytes(kz02_format.magic, kMagicSize);
  write_header_sizes([&w](uint32_t v) { w.number(v); }, StreamHeader{d, e, f});

  if (d > 0) {
    // Each window is encoded against the segment the decoder will give it.
    const int32_t h = earlier_text_length(f);
    const int32_t max_window = std::min(f, d);
    const int32_t max_seg = e > 0 ? std::min(f, e) : (d > f ? h : 0);
    auto enc = std::make_unique<WindowEncoder>(&w, options);
    if (!enc->reserve(max_seg, max_window)) return -1;

    const uint8_t* seg = nullptr;
    int32_t seg_len = 0;
    for (int32_t p = 0; p < d && !w.failed;) {
      Segment s;
      if (window_segment(&kz02_source_segment, e, f, p, &s)) {
        seg = s.length == 0 ? nullptr : (e > 0 ? source : target) + s.start;
        seg_len = s.length;
      }
      int32_t len = std::min(d - p, f);
      enc->encode(seg, seg_len, target + p, len);
      p += len;
    }
  }
  return w.finish();
}

namespace {

int32_t append_to_string(const void* buf, int32_t n, int32_t offset, DeltaIo* io) {
  auto* s = static_cast<std::string*>(io->stream);
  if (offset < 0 || static_cast<size_t>(offset) != s->size()) return -1;
  s->append(static_cast<const char*>(buf), static_cast<size_t>(n));
  return n;
}

}  // namespace

bool delta_encode(std::string_view source, std::string_view target, std::string* out,
                  const EncodeOptions* opts) {
  if (!out || source.size() > INT32_MAX || target.size() > INT32_MAX) return false;
  std::string delta;
  // Room for a delta as long as the target, taken at once: the pages
  // not written are never touched (the delta of a version is mostly far
  // shorter), and the delta is not copied over and over as it grows, which
  // for a large text held two copies of it beside the encoder's indexes.
  delta.reserve(target.size() + 64);
  DeltaIo io;
  io.write = &append_to_string;
  io.stream = &delta;
  int32_t n = delta_encode(reinterpret_cast<const uint8_t*>(source.data()),
                           static_cast<int32_t>(source.size()),
                           reinterpret_cast<const uint8_t*>(target.data()),
                           static_cast<int32_t>(target.size()), &io, opts);
  if (n < 0) return false;
  *out = std::move(delta);
  return true;
}

}  // namespace vorn
