#include "store/rfile/rfile_pack.h"

#include <cstring>
#include <string>

#include "store/rfile/checksum.h"
#include "store/rfile/coding.h"
#include "store/rfile/record_walk.h"
#include "store/rfile/rfile_write.h"

namespace vorn {

namespace {

constexpr int64_t kCopyChunk = int64_t{1} << 20;
constexpr int kAppendWord = header_off::append_offset;

// Reads exactly n bytes at offset `at` of s into out.
bool read_exactly(plat::Stream* s, int64_t at, int64_t n, std::string* out) {
  out->resize(static_cast<size_t>(n));
  return n == 0 || plat::kqpread(s, out->data(), static_cast<size_t>(n), at) == n;
}

// Gives sink the n bytes at offset `from` of s, a chunk at a time; the
// first chunk, when it starts at 0, with the append_offset word patched.
bool copy_range(plat::Stream* s, int64_t from, int64_t n, const PackSink& sink, int64_t patch_append = -1) {
  std::string chunk;
  for (int64_t done = 0; done < n;) {
    const int64_t take = n - done < kCopyChunk ? n - done : kCopyChunk;
    if (!read_exactly(s, from + done, take, &chunk)) return false;
    if (from + done == 0 && patch_append >= 0)
      encode_i32(reinterpret_cast<uint8_t*>(chunk.data()) + kAppendWord, static_cast<int32_t>(patch_append));
    if (!sink(chunk.data(), chunk.size())) return false;
    done += take;
  }
  return true;
}

// Whether n bytes at lo (for n == 0: the offset lo itself) lie inside
// [from, to).
bool inside(int64_t lo, int64_t n, int64_t from, int64_t to) {
  if (n <= 0) return lo >= from && lo < to;
  return lo < to && lo + n > from;
}

// The stored bytes of entry's record as the packed file holds them.
// A record that carries a record checksum is sealed again over its new
// bytes, unless its checksum failed before: damage stays as visible as it
// was.
void pack_record_bytes(std::string* raw, int32_t new_data_offset) {
  uint8_t* p = reinterpret_cast<uint8_t*>(raw->data());
  const int32_t length = static_cast<int32_t>(raw->size());
  const bool sealed = (record_flags(p) & VR_RECORD_CHECKSUM) != 0;
  const bool was_good = record_checksum_ok(p, length);
  set_record_flags(p, record_flags(p) & ~VR_INLINE);
  set_record_data_offset(p, new_data_offset);
  if (sealed && was_good) seal_record_bytes(p, length);
}

// Whether the n bytes at a of s equal the n bytes at b of t.
bool same_bytes(plat::Stream* s, int64_t a, plat::Stream* t, int64_t b, int64_t n) {
  std::string x, y;
  for (int64_t done = 0; done < n;) {
    const int64_t take = n - done < kCopyChunk ? n - done : kCopyChunk;
    if (!read_exactly(s, a + done, take, &x) || !read_exactly(t, b + done, take, &y) || x != y) return false;
    done += take;
  }
  return true;
}

}  // namespace

bool pack_wanted(int64_t inline_bytes, int64_t rfile_size) {
  return inline_bytes >= kPackFromBytes && inline_bytes * kPackShare >= rfile_size;
}

bool plan_pack(plat::Stream* s, int64_t size, PackPlan* plan) {
  *plan = PackPlan();
  RfileHeader header;
  if (s == nullptr || size < kHeaderSize || size > kRfileMax || plat::kqpread(s, header.raw, kHeaderSize, 0) != kHeaderSize ||
      std::memcmp(header.raw, "VORN", 4) != 0)
    return false;
  const int64_t append = header.append_offset();
  if (append < kHeaderSize || append > size) return false;
  // The base text and the table area lie in front of the appended area.
  if (header.base_size() < 0 || header.base_offset() < 0 ||
      inside(header.base_offset(), header.base_size(), append, size) || header.table_offset() < kHeaderSize ||
      header.table_end() < header.table_offset() ||
      inside(header.table_offset(), header.table_end() - header.table_offset(), append, size))
    return false;

  // Records whose data stays where it is must not have it in the area.
  auto data_stays_out = [&](const VersionRecord& r) { return !inside(r.data_offset(), r.data_size(), append, size); };
  RecordWalk walk;
  VersionRecord r;
  start_record_walk(&walk, s, header.table_offset(), size);
  int64_t at = header.table_offset();
  while (at < header.table_end() && next_record(&walk, &r) != nullptr) {
    if (r.data_size() < 0 || !data_stays_out(r)) return false;
    at = walk.offset;
  }
  if (at != header.table_end()) return false;

  plan->size = size;
  plan->append_offset = append;
  start_record_walk(&walk, s, append, size);
  at = append;
  int64_t records = 0;
  while (at < size && next_record(&walk, &r) != nullptr) {
    if (r.data_size() < 0) return false;
    PackedEntry e;
    e.offset = at;
    e.length = r.length();
    if (r.is(VR_INLINE)) {
      // Its data lies directly behind it, the next record behind that.
      if (r.data_offset() != at + r.length() || walk.offset != at + r.length() + r.data_size()) return false;
      e.data_size = r.data_size();
    } else if (!data_stays_out(r) || walk.offset != at + r.length()) {
      return false;
    }
    plan->inline_bytes += e.data_size;
    records += e.length;
    plan->entries.push_back(e);
    at = walk.offset;
  }
  // A walk that stops short of the end: a torn or damaged tail, or a read
  // that failed.
  if (at != size) return false;
  plan->new_append_offset = append + plan->inline_bytes;
  return plan->new_append_offset + records == size;
}

bool emit_packed(plat::Stream* s, const PackPlan& plan, const PackSink& sink) {
  if (!copy_range(s, 0, plan.append_offset, sink, plan.new_append_offset)) return false;
  for (const PackedEntry& e : plan.entries) {
    if (e.data_size > 0 && !copy_range(s, e.offset + e.length, e.data_size, sink)) return false;
  }
  int64_t data_at = plan.append_offset;
  std::string raw;
  for (const PackedEntry& e : plan.entries) {
    if (!read_exactly(s, e.offset, e.length, &raw)) return false;
    if (e.data_size > 0) {
      pack_record_bytes(&raw, static_cast<int32_t>(data_at));
      data_at += e.data_size;
    }
    if (!sink(raw.data(), raw.size())) return false;
  }
  return true;
}

bool check_packed(plat::Stream* s, const PackPlan& plan, plat::Stream* packed) {
  if (s == nullptr || packed == nullptr || plat::kqsize(packed) != plan.size) return false;
  // In front of the appended area: the same bytes but the new offset word.
  uint8_t word[4];
  if (plat::kqpread(packed, word, 4, kAppendWord) != 4 || decode_i32(word) != plan.new_append_offset ||
      !same_bytes(s, 0, packed, 0, kAppendWord) ||
      !same_bytes(s, kAppendWord + 4, packed, kAppendWord + 4, plan.append_offset - kAppendWord - 4))
    return false;

  // The records, walked in both files by the same reader.
  RecordWalk old_walk, new_walk;
  start_record_walk(&old_walk, s, plan.append_offset, plan.size);
  start_record_walk(&new_walk, packed, plan.new_append_offset, plan.size);
  int64_t data_at = plan.append_offset;
  int64_t at = plan.new_append_offset;
  VersionRecord was, now;
  std::string old_raw, new_raw;
  for (const PackedEntry& e : plan.entries) {
    if (old_walk.offset != e.offset || new_walk.offset != at || next_record(&old_walk, &was) == nullptr ||
        next_record(&new_walk, &now) == nullptr || !read_exactly(s, e.offset, e.length, &old_raw) ||
        !read_exactly(packed, at, e.length, &new_raw))
      return false;
    if (e.data_size > 0) {
      // The moved record reads as a record whose data lies elsewhere, and
      // that data is the delta it carried.
      was.set_flags(was.flags() & ~VR_INLINE);
      was.set_data_offset(static_cast<int32_t>(data_at));
      pack_record_bytes(&old_raw, static_cast<int32_t>(data_at));
      // and the record checksum it was sealed with again.
      std::memcpy(was.raw + kRecordSumAt, old_raw.data() + kRecordSumAt, 4);
      if (!same_bytes(s, e.offset + e.length, packed, data_at, e.data_size)) return false;
      data_at += e.data_size;
    } else if (was.is(VR_INLINE)) {
      // The reader sets data_offset to where the record now ends.
      was.set_data_offset(static_cast<int32_t>(at + e.length));
    }
    if (std::memcmp(was.raw, now.raw, kRecordMax) != 0 || old_raw != new_raw) return false;
    at = new_walk.offset;
  }
  // Nothing after the last record.
  return data_at == plan.new_append_offset && at == plan.size && next_record(&new_walk, &now) == nullptr;
}

}  // namespace vorn
