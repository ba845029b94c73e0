// Encoding a version against the source by following the delta of the
// version it replaces (delta_encode_along in delta/encode.h).
//
// Measured with bench/large_files.sh and hyperfine (docs/performance.md):
// the check-in of the 20th version of a 50 MB text, each version 1% of
// lines rewritten, took 1.33 s matching against an index of the base text
// and 0.22 s following the 19th version's delta (0.19 s without the search
// of the new text in the base text).
#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "delta/encode.h"
#include "delta/encode_emit.h"
#include "delta/format.h"
#include "delta/match_index.h"

namespace vorn {

namespace {

using namespace encoding;

// What one stretch of the guide's text is made of.
enum class PieceKind : uint8_t {
  kSource,   // a COPY from the source: where is its source address
  kLiteral,  // an ADD: where is the offset of its bytes in the guide
  kEarlier,  // a COPY from the guide's own earlier text, which starts at where
};

struct Piece {
  int32_t at = 0;  // first byte in the guide's text
  int32_t len = 0;
  int32_t where = 0;
  PieceKind kind = PieceKind::kSource;
};

// The guide's text as the stretches its instructions make, in order, with
// nothing between them.
struct GuideText {
  std::vector<Piece> pieces;
  int32_t size = 0;
};

// Reads the guide's bytes as the decoder does, each integer into 32 bits.
struct GuideReader {
  const uint8_t* p;
  const uint8_t* end;

  int next() { return p < end ? *p++ : -1; }
  // An integer; negative when it is cut off or reads as negative.
  int32_t integer() {
    int b = next();
    if (b < 0) return -1;
    uint32_t v = static_cast<uint32_t>(b & 0x7F);
    while (b & 0x80) {
      b = next();
      if (b < 0) return -1;
      v = (v << 7) | static_cast<uint32_t>(b & 0x7F);
    }
    return static_cast<int32_t>(v);
  }
};

void add_piece(GuideText* g, PieceKind kind, int32_t len, int32_t where) {
  if (!g->pieces.empty()) {
    Piece& last = g->pieces.back();
    // An ADD+COPY's literals go on a preceding ADD's; a COPY goes on the
    // source text the one before it ended at.
    if (last.kind == kind && kind != PieceKind::kEarlier && last.where + last.len == where) {
      last.len += len;
      g->size += len;
      return;
    }
  }
  g->pieces.push_back(Piece{g->size, len, where, kind});
  g->size += len;
}

// The address caches as the decoder keeps them while it reads the guide.
struct GuideCaches {
  int32_t same[kSameSize];
  int32_t near[kNearSize];
  int32_t near_slot;
};

// One pass over a guide's instructions into its stretches: d is the
// target's size, e the source segment's (the whole source).
struct GuideParse {
  const uint8_t* guide;
  GuideReader r;
  int32_t d, e;
  GuideText* g;
  GuideCaches cache;

  bool literal(int64_t n) {
    if (n > d - g->size || n > r.end - r.p) return false;
    add_piece(g, PieceKind::kLiteral, static_cast<int32_t>(n), static_cast<int32_t>(r.p - guide));
    r.p += n;
    return true;
  }

  // The address of a COPY in mode, as the decoder reads it; -1 when it
  // cannot be read.
  int64_t address(int mode) {
    if (mode < kModeAbsolute) {
      const int x = r.next();
      return x < 0 ? -1 : cache.same[(mode - kModeSame) * kSameRow + x];
    }
    const int32_t v = r.integer();
    if (v < 0) return -1;
    if (mode == kModeAbsolute) return v;
    if (mode == kModeHere) return int64_t{e} + g->size - v;
    return int64_t{cache.near[mode - kModeNear]} + v;
  }

  bool copy(int64_t n, int mode) {
    const int64_t a = address(mode);
    if (a < 0 || a > kMaxAddress || n > d - g->size) return false;
    update_caches(&cache, static_cast<int32_t>(a));
    if (a < e) {
      if (a + n > e) return false;
      add_piece(g, PieceKind::kSource, static_cast<int32_t>(n), static_cast<int32_t>(a));
    } else {
      if (a - e >= g->size) return false;
      add_piece(g, PieceKind::kEarlier, static_cast<int32_t>(n), static_cast<int32_t>(a - e));
    }
    return true;
  }

  // A size that follows its instruction byte, with the bias added; -1
  // when it cannot be read.
  int64_t size_after(int64_t bias) {
    const int32_t v = r.integer();
    return v < 0 ? -1 : int64_t{v} + bias;
  }

  // One instruction byte and what follows it.
  bool instruction() {
    const int b = r.next();
    if (b < 0) return false;
    if (is_add_byte(b)) {
      const int64_t n = b != 0 ? b : size_after(kAddBias);
      return n >= 0 && literal(n);
    }
    if (is_copy_byte(b)) {
      const int64_t short_size = copy_short_size(b);
      const int64_t n = short_size != 0 ? short_size : size_after(kCopyBias);
      return n >= 0 && copy(n, copy_mode(b));
    }
    return literal(add_copy_add_size(b)) && copy(add_copy_copy_size(b), add_copy_mode(b));
  }
};

// The stretches of a "kz02" guide of one window over the first
// source_size bytes of the source (or fewer).  False for any other stream,
// and for one that does not decode.
bool read_guide(const uint8_t* guide, int32_t guide_size, int32_t source_size, GuideText* g) {
  GuideReader r{guide, guide + guide_size};
  if (guide_size < kMagicSize || std::memcmp(guide, kCurrentMagic, kMagicSize) != 0) return false;
  r.p += kMagicSize;
  StreamHeader h;
  if (!read_header_sizes([&r] { return r.integer(); }, &h)) return false;
  const int32_t d = h.target_size, e = h.source_size, f = h.window_size;
  // One window, whose segment is the whole of the e source bytes.
  if (e > source_size || (d > 0 && f < d) || (e > 0 && f < e)) return false;
  GuideParse parse{guide, r, d, e, g, {}};
  reset_caches(&parse.cache);
  while (g->size < d) {
    if (!parse.instruction()) return false;
  }
  return true;
}

// Some bytes of the guide's text: bytes[0, avail) are its bytes from the
// place asked for on, and when they are source bytes, addr is the source
// address of the first.
struct Stretch {
  const uint8_t* bytes = nullptr;
  int32_t avail = 0;  // 0: the text cannot be followed there
  int32_t addr = -1;  // -1: literals
};

// Stretches of stepping back through COPYs of earlier text before the
// guide counts as too tangled to follow.
constexpr int kMaxEarlierSteps = 64;

constexpr int32_t kLongKeySize = 8;  // bytes of the keys hashed

// Two texts are in step again where they share this many bytes.
constexpr int32_t kInStep = 32;
// How far ahead in either text the place where they are in step again is
// looked for, widened step by step up to kGuideReach.
constexpr int32_t kFirstReach = 256;
constexpr int32_t kReachGrowth = 16;
// Candidates tried for one key when looking for that place.
constexpr int32_t kStepTries = 16;

class Follower {
 public:
  Follower(const uint8_t* source, const uint8_t* guide, const GuideText* g, const uint8_t* target, int32_t d)
      : source_(source), guide_(guide), g_(g), target_(target), d_(d) {}

  // The COPYs from the source, in target order, and the stretches of new
  // text (at, len) between them: false when following does not pay.
  bool plan(std::vector<Piece>* copies, std::vector<Piece>* fresh_text);

 private:
  Stretch stretch_at(int32_t q);
  bool fetch(int32_t q, int32_t n, uint8_t* out);
  // How many target bytes from c and guide text bytes from q are passed
  // over before the two are in step again.
  bool step_again(int32_t c, int32_t q, int32_t* skip_target, int32_t* skip_guide);

  const uint8_t* source_;
  const uint8_t* guide_;
  const GuideText* g_;
  const uint8_t* target_;
  int32_t d_;
  size_t hint_ = 0;  // the piece last looked at
  std::vector<uint8_t> ahead_;
  std::vector<int32_t> head_, next_;
};

Stretch Follower::stretch_at(int32_t q) {
  const std::vector<Piece>& ps = g_->pieces;
  int64_t avail = kMaxAddress;
  for (int steps = 0; steps <= kMaxEarlierSteps; ++steps) {
    // Mostly the piece last looked at or the next.
    size_t i = hint_;
    if (i < ps.size() && q >= ps[i].at && q - ps[i].at < ps[i].len) {
    } else if (i + 1 < ps.size() && q >= ps[i + 1].at && q - ps[i + 1].at < ps[i + 1].len) {
      ++i;
    } else {
      auto it = std::upper_bound(ps.begin(), ps.end(), q, [](int32_t v, const Piece& p) { return v < p.at; });
      if (it == ps.begin()) return {};
      i = static_cast<size_t>(it - ps.begin() - 1);
    }
    if (steps == 0) hint_ = i;
    const Piece& p = ps[i];
    const int32_t k = q - p.at;
    avail = std::min<int64_t>(avail, p.len - k);
    switch (p.kind) {
      case PieceKind::kSource:
        return {source_ + p.where + k, static_cast<int32_t>(avail), p.where + k};
      case PieceKind::kLiteral:
        return {guide_ + p.where + k, static_cast<int32_t>(avail), -1};
      case PieceKind::kEarlier: {
        // A COPY of earlier text repeats the stretch from where to at.
        const int32_t period = p.at - p.where;
        const int32_t kk = k % period;
        avail = std::min<int64_t>(avail, period - kk);
        q = p.where + kk;
        break;
      }
    }
  }
  return {};
}

bool Follower::fetch(int32_t q, int32_t n, uint8_t* out) {
  while (n > 0) {
    const Stretch s = stretch_at(q);
    if (s.avail <= 0) return false;
    const int32_t t = std::min(s.avail, n);
    std::memcpy(out, s.bytes, static_cast<size_t>(t));
    out += t;
    q += t;
    n -= t;
  }
  return true;
}

bool Follower::step_again(int32_t c, int32_t q, int32_t* skip_target, int32_t* skip_guide) {
  const int32_t target_rest = d_ - c, guide_rest = g_->size - q;
  if (target_rest < kInStep || guide_rest < kInStep) {
    *skip_target = target_rest;
    *skip_guide = guide_rest;
    return true;
  }
  const uint8_t* t = target_ + c;
  for (int64_t reach = kFirstReach;; reach *= kReachGrowth) {
    const int32_t tn = static_cast<int32_t>(std::min<int64_t>(reach, target_rest - kInStep + 1));
    const int32_t gn = static_cast<int32_t>(std::min<int64_t>(reach, guide_rest - kInStep + 1));
    const int32_t have = std::min(guide_rest, gn + kInStep);
    ahead_.resize(static_cast<size_t>(have));
    if (!fetch(q, have, ahead_.data())) return false;
    // The guide text's places by key, the nearest first.
    const int bits = table_bits(int64_t{gn} * 2, 9, 22);
    head_.assign(size_t{1} << bits, kNoPos);
    next_.resize(static_cast<size_t>(gn));
    for (int32_t j = gn - 1; j >= 0; --j) {
      const uint32_t h = slot_of(hash_long(ahead_.data() + j), bits);
      next_[j] = head_[h];
      head_[h] = j;
    }
    // The place that passes over the fewest bytes of both.
    int64_t best = INT64_MAX;
    for (int32_t i = 0; i < tn && i < best; ++i) {
      const uint64_t key = load64(t + i);
      int32_t j = head_[slot_of(hash_long(t + i), bits)];
      for (int tries = 0; j != kNoPos && tries < kStepTries && i + j < best; j = next_[j], ++tries) {
        if (load64(ahead_.data() + j) != key) continue;
        if (common_length(ahead_.data() + j, t + i, kInStep) < kInStep) continue;
        best = int64_t{i} + j;
        *skip_target = i;
        *skip_guide = j;
        break;
      }
    }
    if (best != INT64_MAX) return true;
    if (tn >= target_rest - kInStep + 1 && gn >= guide_rest - kInStep + 1) {
      // Nothing of the rest is in the guide's rest.
      *skip_target = target_rest;
      *skip_guide = guide_rest;
      return true;
    }
    if (reach >= kGuideReach) return false;
  }
}

bool Follower::plan(std::vector<Piece>* copies, std::vector<Piece>* fresh_text) {
  int64_t fresh = 0;  // target bytes not found in the guide's text
  int32_t c = 0, q = 0;
  while (c < d_) {
    if (q >= g_->size) {
      fresh += d_ - c;
      fresh_text->push_back(Piece{c, d_ - c, 0, PieceKind::kLiteral});
      break;
    }
    const Stretch s = stretch_at(q);
    if (s.avail <= 0) return false;
    const int32_t n = std::min(s.avail, d_ - c);
    const int32_t m = common_length(s.bytes, target_ + c, n);
    if (m > 0 && s.addr >= 0) {
      if (!copies->empty() && copies->back().at + copies->back().len == c &&
          copies->back().where + copies->back().len == s.addr)
        copies->back().len += m;
      else
        copies->push_back(Piece{c, m, s.addr, PieceKind::kSource});
    }
    c += m;
    q += m;
    if (m == n) continue;
    int32_t skip_target = 0, skip_guide = 0;
    if (!step_again(c, q, &skip_target, &skip_guide)) return false;
    fresh += skip_target;
    if (skip_target > 0) fresh_text->push_back(Piece{c, skip_target, 0, PieceKind::kLiteral});
    c += skip_target;
    q += skip_guide;
  }
  return fresh * kGuideNewShare <= d_;
}

// New text is looked for in the source through an index of its 8-byte keys
// at every kNewTextStride-th position (more sparsely for a source of more
// than kNewTextKeys keys), so a stretch of new text that the source holds
// is found when it is at least the stride plus 7 bytes long.  The index
// takes about a tenth of the source's size.
constexpr int32_t kNewTextStride = 32;
constexpr int64_t kNewTextKeys = int64_t{1} << 22;
constexpr int kNewTextIndexBits = 23;  // index bits of a slot entry; a tag of the key above
constexpr uint32_t kNewTextIndexMask = (uint32_t{1} << kNewTextIndexBits) - 1;
inline uint32_t new_text_tag(uint64_t hash) { return tag_of(hash) >> kNewTextIndexBits << kNewTextIndexBits; }
// Candidates tried for one key.
constexpr int32_t kNewTextTries = 16;
// Shorter stretches are left literals: they are mostly chance likenesses
// (8-byte keys of new text found in a long source), whose COPYs save a
// byte or three each but send the decoder to pages all over the source.
constexpr int32_t kNewTextMin = 32;

// Adds to copies (in target order) the COPYs from source of the stretches
// of new text that source holds.  Without memory for the index the new
// text stays literals.
void find_new_text(const uint8_t* source, int32_t e, const uint8_t* target, const std::vector<Piece>& fresh_text,
                   std::vector<Piece>* copies) {
  int32_t stride = kNewTextStride;
  while (e / stride > kNewTextKeys) stride *= 2;
  bool worth = false;
  for (const Piece& f : fresh_text) worth |= f.len >= stride + kLongKeySize;
  if (!worth || e < kLongKeySize) return;
  const int32_t keys = (e - kLongKeySize) / stride + 1;
  SortedIndex index;
  if (!index.reserve(keys / 2, 22) || !index.pos.ensure(keys)) return;
  index.build(
      keys, [&](int32_t i) { return slot_of(hash_long(source + int64_t{i} * stride), index.bits); },
      [&](int32_t i) {
        return static_cast<int32_t>(new_text_tag(hash_long(source + int64_t{i} * stride)) | static_cast<uint32_t>(i));
      });
  std::vector<Piece> found;
  for (const Piece& f : fresh_text) {
    const int32_t end = f.at + f.len;
    int32_t from = f.at;  // bytes before this are taken
    for (int32_t p = f.at; p + kLongKeySize <= end;) {
      const uint64_t key = hash_long(target + p);
      const uint32_t h = slot_of(key, index.bits), want = new_text_tag(key);
      int32_t best_len = 0, best_at = 0, best_addr = 0;
      const int32_t first = index.begin(h), last = std::min(index.end(h), first + kNewTextTries);
      for (int32_t k = first; k < last; ++k) {
        const uint32_t v = static_cast<uint32_t>(index.pos[k]);
        if ((v & ~kNewTextIndexMask) != want) continue;
        const int32_t a = static_cast<int32_t>(v & kNewTextIndexMask) * stride;
        if (load64(source + a) != load64(target + p)) continue;
        int32_t back = 0;
        while (p - back > from && a - back > 0 && source[a - back - 1] == target[p - back - 1]) ++back;
        const int32_t len = back + common_length(source + a, target + p, std::min(end - p, e - a));
        if (len > best_len) {
          best_len = len;
          best_at = p - back;
          best_addr = a - back;
        }
      }
      if (best_len < kNewTextMin) {
        ++p;
        continue;
      }
      found.push_back(Piece{best_at, best_len, best_addr, PieceKind::kSource});
      p = from = best_at + best_len;
    }
  }
  if (found.empty()) return;
  std::vector<Piece> merged;
  merged.reserve(copies->size() + found.size());
  std::merge(copies->begin(), copies->end(), found.begin(), found.end(), std::back_inserter(merged),
             [](const Piece& x, const Piece& y) { return x.at < y.at; });
  copies->swap(merged);
}

int32_t encode_planned(const uint8_t* target, int32_t d, int32_t e, const std::vector<Piece>& copies, DeltaIo* out) {
  Writer w(out);
  w.bytes(kz02_format.magic, kMagicSize);
  write_header_sizes([&w](uint32_t v) { w.number(v); }, StreamHeader{d, e, std::max({d, e, int32_t{1}})});
  AddressCache cache;
  cache.reset();
  int32_t lit = 0;
  for (const Piece& p : copies) {
    if (w.failed) break;
    if (p.len < kMinCopy) continue;
    // A COPY that costs as much as its bytes stays literals.
    const AddressChoice ch = choose_address(cache, p.where, int64_t{e} + p.at);
    if (p.len - (1 + copy_size_extra(p.len) + ch.any.size) <= 0) continue;
    emit_copy(&w, &cache, target, e, lit, p.at, p.where, p.len);
    lit = p.at + p.len;
  }
  emit_add(&w, target, lit, d - lit);
  return w.finish();
}

// The COPYs of target from source that following guide gives (see
// delta_encode_along), new text also looked for in the source; 0 or
// kGuideOfNoUse.
int32_t plan_along(const uint8_t* source, int32_t source_size, const uint8_t* target, int32_t target_size,
                   const uint8_t* guide, int32_t guide_size, std::vector<Piece>* copies) {
  GuideText g;
  if (guide == nullptr) {
    if (source_size > 0) add_piece(&g, PieceKind::kSource, source_size, 0);
  } else if (!read_guide(guide, guide_size, source_size, &g)) {
    return kGuideOfNoUse;
  }
  Follower follower(source, guide, &g, target, target_size);
  std::vector<Piece> fresh_text;
  if (!follower.plan(copies, &fresh_text)) return kGuideOfNoUse;
  find_new_text(source, source_size, target, fresh_text, copies);
  return 0;
}

int32_t append_to_string(const void* buf, int32_t n, int32_t offset, DeltaIo* io) {
  auto* s = static_cast<std::string*>(io->stream);
  if (offset < 0 || static_cast<size_t>(offset) != s->size()) return -1;
  s->append(static_cast<const char*>(buf), static_cast<size_t>(n));
  return n;
}

}  // namespace

int32_t delta_encode_along(const uint8_t* source, int32_t source_size, const uint8_t* target, int32_t target_size,
                           const uint8_t* guide, int32_t guide_size, DeltaIo* out) {
  if (source_size < 0 || target_size < 0 || guide_size < 0) return -1;
  if ((source_size > 0 && !source) || (target_size > 0 && !target) || (guide_size > 0 && !guide)) return -1;
  if (!out || (!out->data && !out->write)) return -1;
  std::vector<Piece> copies;
  if (const int32_t rc = plan_along(source, source_size, target, target_size, guide, guide_size, &copies); rc != 0)
    return rc;
  return encode_planned(target, target_size, source_size, copies, out);
}

int32_t delta_encode_along(std::string_view source, std::string_view target, const uint8_t* guide, int32_t guide_size,
                           std::string* out) {
  if (!out || source.size() > INT32_MAX || target.size() > INT32_MAX || guide_size < 0 || (guide_size > 0 && !guide))
    return -1;
  const auto* src = reinterpret_cast<const uint8_t*>(source.data());
  const auto* tgt = reinterpret_cast<const uint8_t*>(target.data());
  const auto e = static_cast<int32_t>(source.size()), d = static_cast<int32_t>(target.size());
  std::vector<Piece> copies;
  if (const int32_t rc = plan_along(src, e, tgt, d, guide, guide_size, &copies); rc != 0) return rc;
  // Room for the stream taken at once: the literals, and for each COPY its
  // instruction, size and address and the ADD header of the literals before
  // it.  A long text's delta is not copied over and over as it grows.
  int64_t literals = d;
  for (const Piece& p : copies) literals -= p.len;
  std::string delta;
  delta.reserve(static_cast<size_t>(32 + literals + 20 * static_cast<int64_t>(copies.size())));
  DeltaIo io;
  io.write = &append_to_string;
  io.stream = &delta;
  const int32_t n = encode_planned(tgt, d, e, copies, &io);
  if (n >= 0) *out = std::move(delta);
  return n;
}

}  // namespace vorn
