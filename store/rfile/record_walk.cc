// The record walk: records read in large blocks or copied out of the
// rfile's mapping, each stepped over by step_record().

#include "store/rfile/record_walk.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "platform/mapped_file.h"

namespace vorn {

namespace {

constexpr size_t kWalkBlock = 64 * 1024;  // one read where records lie close
constexpr size_t kWalkProbe = 4096;       // one read after a long skip
// Inline data longer than this between two records marks a sparse area:
// the next record is read alone rather than with a whole block behind it.
constexpr int64_t kWalkSparseGap = 16 * 1024;
// Most names are short: a record of up to this many bytes is copied out of
// a mapping in one piece of this size, a longer one in two.
constexpr size_t kWalkShortRecord = 128;
static_assert(kWalkShortRecord >= kRecordMin && kWalkShortRecord <= kRecordMax);

// Copies a record of length bytes (kRecordMin to kRecordMax) out of the
// mapping in those pieces; room for the longest record lies behind from.
inline void copy_out_of_mapping(uint8_t* copy, const uint8_t* from, int32_t length) {
  std::memcpy(copy, from, kWalkShortRecord);
  const size_t n = static_cast<size_t>(length);
  if (n > kWalkShortRecord) std::memcpy(copy + kWalkShortRecord, from + kWalkShortRecord, n - kWalkShortRecord);
}

// Whether the record at offset at (n bytes of it) is taken from the
// mapping, into the copy copies_used.
bool walk_copies(const RecordWalk* w, int64_t at, size_t n) {
  return w->map != nullptr && w->copies_used < kWalkCopies && w->map->covers(at, static_cast<int64_t>(n));
}

// The n bytes (at most a record's) at offset at: copied out of the walk's
// mapping when it holds them, else read into the walk's block; null when
// the file ends (or cannot be read) before them.
const uint8_t* walk_fetch(RecordWalk* w, int64_t at, size_t n) {
  if (walk_copies(w, at, n)) {
    uint8_t* copy = w->copies[w->copies_used];
    std::memcpy(copy, w->map->data() + at, n);
    return copy;
  }
  const int64_t block_end = w->block_start + static_cast<int64_t>(w->block.size());
  if (!(at >= w->block_start && at + static_cast<int64_t>(n) <= block_end)) {
    size_t want = at - block_end > kWalkSparseGap ? kWalkProbe : kWalkBlock;
    // No room (zero-filled first) for bytes past the end of a small file:
    // 13% of the time of a status of 10,000 small rfiles went to that.
    if (w->size >= at && static_cast<uint64_t>(w->size - at) < want) want = static_cast<size_t>(w->size - at);
    want = std::max(n, want);
    w->block.resize(want);
    const ptrdiff_t got = plat::kqpread(w->stream, w->block.data(), want, at);
    w->block.resize(got > 0 ? static_cast<size_t>(got) : 0);
    w->block_start = at;
    if (w->block.size() < n) return nullptr;
  }
  return reinterpret_cast<const uint8_t*>(w->block.data()) + (at - w->block_start);
}

// Would walk_fetch answer the n bytes at offset at without a read, and
// without changing the bytes it answered before?  A record from the
// mapping goes into a copy of its own while there is one left.
bool walk_holds(const RecordWalk* w, int64_t at, size_t n) {
  if (walk_copies(w, at, n)) return true;
  if (w->map != nullptr && w->map->covers(at, static_cast<int64_t>(n))) return false;
  const int64_t block_end = w->block_start + static_cast<int64_t>(w->block.size());
  return at >= w->block_start && at + static_cast<int64_t>(n) <= block_end;
}

// In a mapping, records lie a page or more apart, each in memory not
// touched before: the next one is asked for while the caller works on this
// one, so that it is on its way when the walk gets to it.  Its length is
// not known yet; the lines of a record with a short name are asked for,
// which hold the fixed fields of every record.
void prefetch_next(const RecordWalk* w) {
  if (w->map == nullptr || !w->map->covers(w->offset, kRecordMax)) return;
  const uint8_t* p = w->map->data() + w->offset;
  __builtin_prefetch(p);
  __builtin_prefetch(p + 64);
  __builtin_prefetch(p + kWalkShortRecord - 1);
}

// step_record() at the walk's offset at, over the file's size as the walk
// knows it.  The file may have grown since the walk began: a record that
// looks torn against the size looked up before is stepped over again
// against the size now.  A record or data that still runs past the end is
// what a writer killed in the middle of its append leaves: that record is
// no version, and the walk stops in front of it.
// walk_step() for a record that did not step over whole against the size
// known, or that has no size to step within: rare, and kept out of line.
__attribute__((noinline)) RecordStep walk_step_again(RecordWalk* w, const uint8_t* head, int64_t at,
                                                     RecordStep step) {
  if (step.torn() && w->size >= 0) {
    w->size = plat::kqsize(w->stream);
    if (w->size >= 0) step = step_record(head, at, w->size);
  }
  // Inline data is stepped over only within a size that is known.
  if (step.whole() && w->size < 0 && (record_flags(head) & VR_INLINE) != 0) step.kind = RecordStepKind::kTornData;
  return step;
}

inline RecordStep walk_step(RecordWalk* w, const uint8_t* head, int64_t at) {
  const RecordStep step = step_record(head, at, w->size >= 0 ? w->size : INT64_MAX);
  if (__builtin_expect(step.whole() && w->size >= 0, 1)) return step;
  return walk_step_again(w, head, at, step);
}

// peek_record over whatever walk_fetch finds.
// Inlined into its two callers, as the walk of a list spends most of its
// time here: out of line, reading a list of 100,000 records from memory
// took 8% longer.
[[gnu::always_inline]] inline bool walk_peek(RecordWalk* w, RecordView* view, bool may_fetch) {
  if (w->offset < 0) return false;
  // A call that may fetch may also change what it gave before.
  if (may_fetch) w->copies_used = 0;
  const int64_t at = w->offset;
  const uint8_t* bytes;
  RecordStep step;
  const plat::MappedFile* map = w->map;
  if (map != nullptr && w->copies_used < kWalkCopies && map->covers(at, kRecordMax)) {
    // Room for the longest record in the mapping: the record is stepped
    // over where it lies, and copied out once, a short one with whatever
    // follows it up to kWalkShortRecord bytes (bytes a view does not give).
    const uint8_t* from = map->data() + at;
    step = walk_step(w, from, at);
    if (!step.whole()) {
      w->offset = -1;
      return false;
    }
    uint8_t* copy = w->copies[w->copies_used++];
    copy_out_of_mapping(copy, from, step.length);
    bytes = copy;
  } else {
    if (!may_fetch && !walk_holds(w, at, kRecordHead)) return false;
    w->offset = -1;  // until the record proves whole
    bytes = walk_fetch(w, at, kRecordHead);
    if (bytes == nullptr) return false;
    step = walk_step(w, bytes, at);
    if (!step.whole()) return false;
    const size_t length = static_cast<size_t>(step.length);
    if (!may_fetch && !walk_holds(w, at, length)) {
      w->offset = at;
      return false;
    }
    bytes = walk_fetch(w, at, length);
    if (bytes == nullptr) return false;
    if (w->copies_used < kWalkCopies && bytes == w->copies[w->copies_used]) ++w->copies_used;
  }
  view->bytes = bytes;
  view->length = step.length;
  view->data_offset = step.data_offset;
  w->offset = step.next;
  prefetch_next(w);
  return true;
}

}  // namespace

namespace {
int64_t g_map_rfile_from = kMapRfileFrom;
}  // namespace

int64_t map_rfile_from() { return g_map_rfile_from; }

void set_map_rfile_from(int64_t bytes) { g_map_rfile_from = bytes; }

const plat::MappedFile* rfile_mapping(plat::Stream* s, int64_t size) {
  if (size < g_map_rfile_from) return nullptr;
  const plat::MappedFile* map = plat::kqmap(s, size);
  return map != nullptr && !map->damaged() ? map : nullptr;
}

void start_record_walk(RecordWalk* walk, plat::Stream* s, int64_t offset, int64_t size) {
  walk->stream = s;
  walk->offset = offset >= 0 ? offset : -1;
  walk->size = size >= 0 ? size : plat::kqsize(s);
  walk->map = rfile_mapping(s, walk->size);
  walk->block.clear();
  walk->block_start = 0;
}

bool peek_record(RecordWalk* w, RecordView* view, bool may_fetch) {
  const int64_t at = w->offset;
  bool whole = walk_peek(w, view, may_fetch);
  // Bytes of a page the file lost under the mapping read as zeros: what
  // was made of them is thrown away, and the walk reads the file from this
  // record on.  The records given before were copies made before the
  // damage, and stand.
  if (w->map != nullptr && w->map->damaged()) {
    w->map = nullptr;
    w->offset = at;
    whole = walk_peek(w, view, may_fetch);
  }
  return whole;
}

namespace {

// The start of a batch from the mapping: the records that lie whole in it
// with room for the longest record behind their start, given as walk_peek
// gives them (the first with may_fetch), in a loop of its own.  It stops
// in front of any record walk_peek has more to decide about (a length out
// of bounds, inline data it must look at the file's size for, the last
// records of the mapping), which walk_peek then takes.  Answers the views
// given.
int take_mapped(RecordWalk* w, RecordView* views, int n, int64_t limit) {
  const uint8_t* const data = w->map->data();
  const int64_t last = std::min(limit - 1, w->map->size() - kRecordMax);  // where a record may start
  int64_t at = w->offset;
  int got = 0;
  if (at >= 0 && at <= last) w->copies_used = 0;
  while (got < n && at >= 0 && at <= last) {
    const uint8_t* from = data + at;
    const RecordStep step = step_record(from, at, w->size);
    if (!step.whole()) break;
    uint8_t* copy = w->copies[got];
    copy_out_of_mapping(copy, from, step.length);
    views[got] = RecordView{copy, step.length, step.data_offset};
    w->copies_used = ++got;
    w->offset = at = step.next;
  }
  if (got > 0) prefetch_next(w);
  return got;
}

// The same over the walk's block, without a mapping: the records from the
// walk's offset on that lie whole in the block, stepped over where they
// lie, up to n of them from views[got] on and while they begin below
// limit.  It stops in front of any record walk_peek has more to decide
// about (one it must fetch, or must look at the file's size again for).
// Answers the views given in all.  Measured with read_version_list_bench
// (records in name order, in memory): with each record taken by walk_peek
// instead, the list build took 20% longer at 10^3 and at 10^4 records.
int take_block(RecordWalk* w, RecordView* views, int got, int n, int64_t limit) {
  const auto* const data = reinterpret_cast<const uint8_t*>(w->block.data());
  const int64_t start = w->block_start;
  const int64_t block_end = start + static_cast<int64_t>(w->block.size());
  const int64_t end = std::min(block_end, w->size);
  int64_t at = w->offset;
  while (got < n && at >= start && at < limit && at + kRecordHead <= end) {
    const uint8_t* from = data + (at - start);
    const RecordStep step = step_record(from, at, w->size);
    if (!step.whole() || at + step.length > end) break;
    views[got++] = RecordView{from, step.length, step.data_offset};
    w->offset = at = step.next;
  }
  return got;
}

}  // namespace

int peek_records(RecordWalk* w, RecordView* views, int n, int64_t limit) {
  n = std::min(n, kWalkCopies);
  const int64_t at = w->offset;
  auto take = [&] {
    int got = 0;
    if (w->map != nullptr) {
      got = take_mapped(w, views, n, limit);
    } else if (w->size >= 0 && w->offset >= 0) {
      got = take_block(w, views, 0, n, limit);
      // The first record fetched, and the rest of the block after it.
      if (got == 0 && w->offset < limit && walk_peek(w, &views[0], true)) got = take_block(w, views, 1, n, limit);
    }
    while (got < n && w->offset >= 0 && w->offset < limit && walk_peek(w, &views[got], got == 0)) ++got;
    return got;
  };
  int got = take();
  // As in peek_record: what was copied out of a mapping found damaged is
  // thrown away, and the walk reads the file from the batch's first record
  // on.  The batches given before were copied before the damage.
  if (w->map != nullptr && w->map->damaged()) {
    w->map = nullptr;
    w->offset = at;
    got = take();
  }
  return got;
}

void copy_viewed_record(const RecordView& view, VersionRecord* buffer) {
  const size_t n = static_cast<size_t>(view.length);
  std::memcpy(buffer->raw, view.bytes, n);
  std::memset(buffer->raw + n, 0, sizeof buffer->raw - n);
  // A full-size record whose name lacks its terminator must not lead a
  // reader past the buffer.
  buffer->raw[kRecordMax - 1] = 0;
  if (buffer->is(VR_INLINE)) buffer->set_data_offset(view.data_offset);
}

VersionRecord* next_record(RecordWalk* w, VersionRecord* buffer) {
  RecordView view;
  if (!peek_record(w, &view)) {
    *buffer = VersionRecord();
    return nullptr;
  }
  copy_viewed_record(view, buffer);
  return buffer;
}

}  // namespace vorn
