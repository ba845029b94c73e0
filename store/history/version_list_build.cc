// read_version_list: the records of both areas merged into the version
// list in one pass, with the result of list_insert's walk from the head.
#include "store/history/version_list.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

#include "platform/mapped_file.h"
#include "store/history/version_list_build_internal.h"
#include "store/rfile/checksum.h"
#include "store/rfile/record_walk.h"

namespace vorn {
namespace {

using list_build::kKeyWords;
using list_build::Made;
using list_build::MadeList;

// A record of an area, parsed where it lies in the walk's block: what the
// merge needs before it decides whether to copy the record at all.
struct Parsed {
  const uint8_t* bytes = nullptr;  // the record as it lies in the walk
  uint32_t flags = 0;
  int32_t length = 0;
  int32_t domain = 0;
  int32_t ctime = 0;
  int32_t mtime = 0;
  int32_t data_offset = 0;  // VR_INLINE only
  const uint8_t* name = nullptr;
  size_t key_len = 0;               // the name up to the alias split
  const uint8_t* alias = nullptr;   // the alias target, or null
  size_t alias_len = 0;
  uint64_t word[kKeyWords] = {};  // the sort key of the name up to the split
  uint64_t hash = 0;
};

uint64_t load_u64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

constexpr uint64_t kHashMul = 0x9e3779b97f4a7c15ull;

// A hash of a name and a domain, eight bytes at a time: from the word at i
// on, h being the hash of the words before it (or of the length and the
// domain, at 0).  The name lies behind the record's fixed fields, so the
// last word, read as the eight bytes that end with the name, never leaves
// the record.
uint64_t key_hash_from(uint64_t h, const uint8_t* name, size_t i, size_t n) {
  for (; i + 8 <= n; i += 8) {
    h = (h ^ load_u64(name + i)) * kHashMul;
    h ^= h >> 29;
  }
  if (i < n) {
    static_assert(kRecordFixed >= 8);
    h = (h ^ (load_u64(name + n - 8) >> (8 * (8 - (n - i))))) * kHashMul;
  }
  h ^= h >> 32;
  h *= kHashMul;
  return h ^ (h >> 29);
}

// The sort key of the name's first n bytes and their hash, from one read
// of their words: a word the name fills is loaded where it lies; the
// word in which the name ends is the word that ends with the name, shifted
// down so that the bytes after the name are zeros (it never leaves the
// record: the name lies behind the record's fixed fields).
[[gnu::always_inline]] inline void key_of(const uint8_t* name, size_t n, int32_t domain, uint64_t (&word)[kKeyWords], uint64_t* hash) {
  uint64_t h = (static_cast<uint64_t>(n) << 32 | static_cast<uint32_t>(domain)) * kHashMul;
  if constexpr (std::endian::native == std::endian::little) {
    static_assert(kRecordFixed >= 8);
    for (int w = 0; w < kKeyWords; ++w) {
      const size_t from = 8 * static_cast<size_t>(w);
      uint64_t v = 0;
      if (n >= from + 8) {
        v = load_u64(name + from);
        h = (h ^ v) * kHashMul;
        h ^= h >> 29;
      } else if (n > from) {
        v = load_u64(name + n - 8) >> (8 * (8 - (n - from)));
        h = (h ^ v) * kHashMul;
      }
      word[w] = __builtin_bswap64(v);
    }
    if (n > 8 * kKeyWords) {
      *hash = key_hash_from(h, name, 8 * kKeyWords, n);
    } else {
      h ^= h >> 32;
      h *= kHashMul;
      *hash = h ^ (h >> 29);
    }
  } else {
    uint8_t bytes[8 * kKeyWords] = {};
    std::memcpy(bytes, name, std::min(n, sizeof bytes));
    for (int w = 0; w < kKeyWords; ++w) word[w] = load_u64(bytes + 8 * w);
    *hash = key_hash_from(h, name, 0, n);
  }
}

// Bytes before the first zero byte among the room bytes at name, or room:
// a word at a time where a word's first zero byte is the lowest set bit of
// the zero-byte test, byte by byte elsewhere.  The last few bytes are
// taken from the word that ends with the room, shifted down to the low
// end: the bytes shifted in are zeros at room and after, so a name without
// a zero in the room still ends at room.  The name lies behind the
// record's fixed fields, so that word never leaves the record.
size_t name_length(const uint8_t* name, size_t room) {
  size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
    for (; i + 8 <= room; i += 8) {
      const uint64_t v = load_u64(name + i);
      const uint64_t zero = (v - kOnes) & ~v & kHighs;
      if (zero != 0) return i + static_cast<size_t>(std::countr_zero(zero)) / 8;
    }
    if (i < room) {
      static_assert(kRecordFixed >= 8);
      const unsigned rest = static_cast<unsigned>(room - i);  // 1 to 7
      const uint64_t v = load_u64(name + room - 8) >> (8 * (8 - rest));
      const uint64_t zero = (v - kOnes) & ~v & kHighs;
      return zero != 0 ? i + static_cast<size_t>(std::countr_zero(zero)) / 8 : room;
    }
  }
  for (; i < room; ++i)
    if (name[i] == 0) return i;
  return room;
}

// The place of the last '>' among the n bytes at name, or n when none
// holds one: eight bytes at a time from the end, each '>' found exactly
// (no borrow between bytes), the highest first.  The word that ends at a
// short name's start takes bytes of the fixed fields in front of it, which
// are masked off.  Measured with revget -p on 10^6 versions (half of the
// records LATEST aliases): memrchr took 5% of the time, a search byte by
// byte from the end 57 million instructions of 575 million.
inline size_t last_gt(const uint8_t* name, size_t n) {
  if constexpr (std::endian::native != std::endian::little) {
    const void* gt = memrchr(name, '>', n);
    return gt != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(gt) - name) : n;
  }
  constexpr uint64_t kOnes = 0x0101010101010101ull, kLows = 0x7f7f7f7f7f7f7f7full, kGts = kOnes * '>';
  static_assert(kRecordFixed >= 8);
  for (size_t end = n; end > 0; end = end >= 8 ? end - 8 : 0) {
    const uint64_t t = load_u64(name + end - 8) ^ kGts;
    uint64_t hit = ~(((t & kLows) + kLows) | t | kLows);
    if (end < 8) hit &= ~uint64_t{0} << (8 * (8 - end));
    if (hit != 0) return end - 8 + static_cast<size_t>(63 - std::countl_zero(hit)) / 8;
  }
  return n;
}

// The fields read_version_list merges by, from the record's bytes as the
// buffer of next_record would hold them: the name ends at its terminator
// or where the buffer forces one, and an alias name is split at its last
// '>'.
// Without kHash, the hash of the name and domain is left out: a narrowed
// read computes it only for the records it keeps.
template <bool kHash = true>
[[gnu::always_inline]] inline void parse(const RecordView& view, Parsed* p) {
  // The view's fields are taken one by one: they were just stored so, and
  // a copy of the view whole would wait for those stores to land.
  const uint8_t* b = view.bytes;
  p->bytes = b;
  p->length = view.length;
  p->data_offset = view.data_offset;
  p->flags = static_cast<uint32_t>(decode_i32(b + record_off::flags));
  p->domain = decode_i32(b + record_off::domain);
  p->mtime = decode_i32(b + record_off::stat + stat_off::st_mtime);
  p->ctime = decode_i32(b + record_off::stat + stat_off::st_ctime);
  p->name = b + record_off::name;
  const size_t room = static_cast<size_t>(std::min(view.length, kRecordMax - 1) - kRecordFixed);
  const size_t name_len = name_length(p->name, room);
  p->key_len = name_len;
  p->alias = nullptr;
  p->alias_len = 0;
  if ((p->flags & VR_ALIAS) != 0) {
    const size_t gt = last_gt(p->name, name_len);
    if (gt != name_len) {
      p->key_len = gt;
      p->alias = p->name + gt + 1;
      p->alias_len = name_len - gt - 1;
    }
  }
  if constexpr (kHash) {
    key_of(p->name, p->key_len, p->domain, p->word, &p->hash);
  } else {
    uint64_t unused;
    key_of(p->name, p->key_len, p->domain, p->word, &unused);
  }
}

// Writes the parsed record over the node's record, which has the room for
// it: the record as next_record and the alias split leave it in a buffer.
[[gnu::always_inline]] inline void write_record(VersionNode* node, const Parsed& p) {
  fill_node(node, p.bytes, p.length, p.alias != nullptr ? kRecordFixed + p.key_len + 1 : 0);
  VersionRecord& to = node->record;
  if ((p.flags & VR_INLINE) != 0) to.set_data_offset(p.data_offset);
  if (p.alias != nullptr) to.raw[kRecordFixed + p.key_len] = 0;
}

// The nodes of a list being built, one for each name and domain, found
// through an open-addressing table and kept in the order in which they
// were made.  A record is copied only into the node of its name and
// domain, when it is newer than what that node holds; one older than that
// is passed over where it lies.
//
// The rules are list_insert's.  Its walk from the head reaches the node of
// the same name and domain when there is one, and otherwise stops at the
// first name that sorts after the incoming one, behind every node of the
// same name: so the list is in name order, the domains of one name in the
// order in which they were first met, which a stable sort of the nodes by
// name in the order of making gives.  The walk also clears older markers
// that it passes, by marker_cleared_by; it never meets one, since a
// marker's name sorts after its text, the only name that clears it.  There
// is nothing to clear.
class ListBuilder {
 public:
  explicit ListBuilder(NodeArena* arena) : arena_(arena), slots_(kFirstSlots) {}
  ListBuilder(const ListBuilder&) = delete;
  ListBuilder& operator=(const ListBuilder&) = delete;

  // Makes room for n nodes before they are made.
  void reserve(size_t n) {
    made_.reserve(n);
    expected_ = n;
  }
  // Do lookups go through the table?
  bool looks_up_in_table() const { return use_table_; }
  // Parses a record and asks for its table slot ahead of the merge.
  void prepare(const RecordView& view, Parsed* p) const {
    parse(view, p);
    if (use_table_) __builtin_prefetch(&slots_[slot_hash(p->hash) & (slots_.size() - 1)]);
  }
  // Begins the records of another area.
  void begin_area();
  // Merges one prepared record into the list, as list_insert would insert
  // it.
  void add(const Parsed& p) {
    if (use_table_ || !add_in_order(p)) add_through_table(p);
  }
  // Drops the markers that expired before now, links the nodes in list
  // order and hands the list over.
  VersionNode* finish(int64_t now);
  // Nodes of the list finish handed over.
  size_t finished() const { return finished_; }

 private:
  static constexpr size_t kFirstSlots = 1024;
  struct Slot {
    uint32_t hash = 0;
    uint32_t made = 0;  // index in made_ plus one; 0 for a free slot
  };

  static uint32_t slot_hash(uint64_t h) { return static_cast<uint32_t>(h) ^ static_cast<uint32_t>(h >> 32); }
  // The node of the parsed name and domain, or SIZE_MAX when there is none.
  size_t find(const Parsed& p) const;
  void insert_slot(uint32_t hash, size_t made);
  // Doubles the table.
  void grow();
  // Makes the node of a parsed record and its entry in into; once lookups
  // go through the table, into is made_ and the entry has its slot.
  void make_node(const Parsed& p, MadeList* into);
  // The entry at a place that find_in_runs answers.
  Made& entry(size_t at) { return (at & kStray) != 0 ? strays_[at & ~kStray] : made_[at]; }
  // add_in_order for a record that sorts before the one before it in its
  // area: false, with nothing done, when there are too many such.
  // Out of line: the rare way, which would otherwise keep the common one
  // from being inlined into the merge.
  bool add_stray(const Parsed& p);
  // add through the table.
  void add_through_table(const Parsed& p);
  // add while every area's records come in name order; false, with
  // nothing done, for a record that sorts before the one before it in
  // its area.
  bool add_in_order(const Parsed& p);
  // Is the parsed record, which sorts after its area's last, new to the
  // list?  false when find_in_runs is to tell.
  bool new_in_order(const Parsed& p) const;
  // The node of the parsed name and domain among the run's nodes from at
  // on whose name is the parsed one, or SIZE_MAX.
  size_t find_among_equal(size_t at, size_t end, const Parsed& p) const;
  // The node of the parsed name and domain in the runs, or SIZE_MAX; the
  // name sorts after every name of its area met before.
  // Only with in_run is the area's own run searched.
  size_t find_in_runs(const Parsed& p, bool in_run);
  // Lookups go through the table from now on: the nodes made so far are
  // entered in it.
  void start_table();
  // The node of m takes the parsed record when it is not older than the
  // node's record.
  void replace(Made* m, const Parsed& p);

  NodeArena* arena_;
  std::vector<Slot> slots_;
  MadeList made_;            // in order of making
  size_t recent_ = SIZE_MAX;  // the node the last lookup found
  // Until a record comes out of name order within its area, the nodes of
  // each area are a run of made_ in list order, and the table is left
  // empty: a record that sorts after its area's last node is new unless
  // an earlier run holds its name, which a cursor walking that run, as
  // the area's names do, finds.
  struct Run {
    size_t begin;       // its first node in made_
    size_t cursor = 0;  // the first of its nodes that does not sort before the later area's last name
  };
  std::vector<Run> runs_ = std::vector<Run>(1, Run{0});
  // The node of the area's last record in name order, made or replaced,
  // as a place that find_in_runs answers.
  size_t area_last_ = SIZE_MAX;
  // The node of the runs that add_stray found last, as such a place, or
  // SIZE_MAX.
  size_t stray_hit_ = SIZE_MAX;
  // The nodes of records that came out of name order in their area, such
  // as an alias moved after every check-in or a name checked in late: up
  // to kStraysMax of them, kept apart from the runs and looked through
  // one by one; one more, and lookups go through the table.
  static constexpr size_t kStraysMax = 16;
  static constexpr size_t kStray = size_t{1} << 63;  // a place among the strays
  MadeList strays_;
  uint32_t made_count_ = 0;  // nodes made
  size_t expected_ = 0;      // nodes reserved for: as many records as the areas could hold
  bool use_table_ = false;
  size_t finished_ = 0;
};

void ListBuilder::grow() {
  std::vector<Slot> old(slots_.size() * 2);
  old.swap(slots_);
  const size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.made == 0) continue;
    size_t i = slot.hash & mask;
    while (slots_[i].made != 0) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

void ListBuilder::insert_slot(uint32_t hash, size_t made) {
  const size_t mask = slots_.size() - 1;
  size_t i = hash & mask;
  while (slots_[i].made != 0) i = (i + 1) & mask;
  slots_[i] = Slot{hash, static_cast<uint32_t>(made + 1)};
  if ((made + 1) * 2 > slots_.size()) grow();
}

// A record shorter than the parsed name cannot hold it: its bytes end
// before the compared ones would.
bool same_key(const Made& m, const Parsed& p) {
  const VersionRecord& r = m.node->record;
  return r.domain() == p.domain && static_cast<size_t>(r.length()) >= kRecordFixed + p.key_len &&
         std::memcmp(r.name(), p.name, p.key_len) == 0 && r.name()[p.key_len] == '\0';
}

// The same, from the sort keys first: names that differ in their first 24
// bytes differ, and names shorter than that are equal when their keys are
// (a name holds no zero byte).
bool same_key(const Made& m, const uint64_t (&word)[kKeyWords], const Parsed& p) {
  for (int w = 0; w < kKeyWords; ++w)
    if (m.word[w] != word[w]) return false;
  const VersionRecord& r = m.node->record;
  if (r.domain() != p.domain) return false;
  constexpr size_t kKeyed = 8 * kKeyWords;
  return p.key_len < kKeyed ||
         (static_cast<size_t>(r.length()) >= kRecordFixed + p.key_len &&
          std::memcmp(r.name() + kKeyed, p.name + kKeyed, p.key_len - kKeyed) == 0 && r.name()[p.key_len] == '\0');
}

size_t ListBuilder::find(const Parsed& p) const {
  // A name met again is most often the one met again last (an alias
  // moved after every check-in): that node is tried before the table.
  if (recent_ < made_.size() && same_key(made_[recent_], p.word, p)) return recent_;
  const uint32_t hash = slot_hash(p.hash);
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.made == 0) return SIZE_MAX;
    if (slot.hash == hash && same_key(made_[slot.made - 1], p)) return slot.made - 1;
  }
}

void ListBuilder::replace(Made* m, const Parsed& p) {
  VersionNode* node = m->node;
  if (node->record.st_ctime() > p.ctime) return;  // the list holds a newer one
  m->node = fit_node(node, p.length, p.alias != nullptr, arena_);
  write_record(m->node, p);
  m->mtime = p.mtime;
  m->marker = (p.flags & VR_MARKER) != 0;
}

void ListBuilder::make_node(const Parsed& p, MadeList* into) {
  VersionNode* node = fit_node(nullptr, p.length, p.alias != nullptr, arena_);
  write_record(node, p);
  // Made in place: a copy of a Made just written field by field would
  // wait for those stores to land.
  Made& m = into->emplace_back();
  for (int w = 0; w < kKeyWords; ++w) m.word[w] = p.word[w];
  m.node = node;
  m.made = made_count_++;
  m.hash = slot_hash(p.hash);
  m.mtime = p.mtime;
  m.marker = (p.flags & VR_MARKER) != 0;
  if (use_table_) insert_slot(m.hash, made_.size() - 1);
}

// strcmp of the name of m and the parsed name.
[[gnu::always_inline]] inline int name_cmp(const Made& m, const Parsed& p) {
  for (int w = 0; w < kKeyWords; ++w)
    if (m.word[w] != p.word[w]) return m.word[w] < p.word[w] ? -1 : 1;
  if ((p.word[kKeyWords - 1] & 0xff) == 0) return 0;
  // Equal first 24 bytes, and neither name ended there.
  const auto* a = reinterpret_cast<const uint8_t*>(m.node->record.name());
  for (size_t i = 8 * kKeyWords;; ++i) {
    const int b = i < p.key_len ? p.name[i] : 0;
    if (a[i] != b) return a[i] < b ? -1 : 1;
    if (b == 0) return 0;
  }
}

void ListBuilder::begin_area() {
  area_last_ = SIZE_MAX;
  if (made_.size() > runs_.back().begin) runs_.push_back(Run{made_.size()});
}

size_t ListBuilder::find_among_equal(size_t at, size_t end, const Parsed& p) const {
  for (; at < end && name_cmp(made_[at], p) == 0; ++at)
    if (same_key(made_[at], p.word, p)) return at;
  return SIZE_MAX;
}

// The fastest strategy, for the most common shape: measured with
// read_version_list_bench (records in name order, the newest tenth
// appended), 45 to 58 ns a record from 10^3 to 10^6 records, where the
// lookups and the sort of add_through_table cost 70 to 137.
[[gnu::always_inline]] inline bool ListBuilder::add_in_order(const Parsed& p) {
  const int c = area_last_ != SIZE_MAX ? name_cmp(entry(area_last_), p) : -1;
  if (c > 0) return add_stray(p);
  // A name after the area's last holds no node of the area's run.
  if (c < 0 && new_in_order(p)) {
    make_node(p, &made_);
    area_last_ = made_.size() - 1;
    return true;
  }
  const size_t found = find_in_runs(p, c == 0);
  if (found != SIZE_MAX) {
    replace(&entry(found), p);
    area_last_ = found;
    return true;
  }
  make_node(p, &made_);
  area_last_ = made_.size() - 1;
  return true;
}

bool ListBuilder::add_stray(const Parsed& p) {
  // Mostly the name met out of order is the one met out of order last
  // (LATEST, checked in after every version of v0001...): its place is
  // tried before any search (2,634 check-ins: 7% of a whole build's
  // instructions).
  if (stray_hit_ != SIZE_MAX && same_key(entry(stray_hit_), p.word, p)) {
    replace(&entry(stray_hit_), p);
    return true;
  }
  for (Made& m : strays_)
    if (same_key(m, p.word, p)) {
      replace(&m, p);
      return true;
    }
  for (size_t r = 0; r < runs_.size(); ++r) {
    const size_t begin = runs_[r].begin, end = r + 1 < runs_.size() ? runs_[r + 1].begin : made_.size();
    // A name after a run's last node is none of the run's.
    if (end == begin || name_cmp(made_[end - 1], p) < 0) continue;
    const size_t at = static_cast<size_t>(
        std::partition_point(made_.begin() + static_cast<ptrdiff_t>(begin), made_.begin() + static_cast<ptrdiff_t>(end),
                             [&](const Made& m) { return name_cmp(m, p) < 0; }) -
        made_.begin());
    const size_t found = find_among_equal(at, end, p);
    if (found != SIZE_MAX) {
      replace(&made_[found], p);
      stray_hit_ = found;
      return true;
    }
  }
  if (strays_.size() == kStraysMax) return false;
  make_node(p, &strays_);
  return true;
}

// The common way of a record that sorts after its area's last: every
// earlier run's cursor stands at a name after it (or at the run's end),
// and there are no strays, so no node holds its name yet.  Measured with
// read_version_list_bench (records in name order, the newest tenth
// appended, from a file): with find_in_runs asked for every such record,
// the build took 11% longer at 10^3 records and 16% at 10^4.
[[gnu::always_inline]] inline bool ListBuilder::new_in_order(const Parsed& p) const {
  if (!strays_.empty()) return false;
  for (size_t r = 0; r + 1 < runs_.size(); ++r) {
    const size_t cursor = runs_[r].cursor, earlier_end = runs_[r + 1].begin;
    if (cursor < earlier_end && name_cmp(made_[cursor], p) <= 0) return false;
  }
  return true;
}

// A name met again in its own area is the last name made, or was a domain
// of it made just before; one of an earlier area is at that run's cursor.
size_t ListBuilder::find_in_runs(const Parsed& p, bool in_run) {
  const Run& run = runs_.back();
  const size_t end = made_.size();
  if (in_run && end > run.begin && name_cmp(made_[end - 1], p) == 0) {
    size_t at = end - 1;
    while (at > run.begin && name_cmp(made_[at - 1], p) == 0) --at;
    const size_t found = find_among_equal(at, end, p);
    if (found != SIZE_MAX) return found;
  }
  for (size_t r = 0; r + 1 < runs_.size(); ++r) {
    Run& earlier = runs_[r];
    const size_t earlier_end = runs_[r + 1].begin;
    while (earlier.cursor < earlier_end && name_cmp(made_[earlier.cursor], p) < 0) ++earlier.cursor;
    const size_t found = find_among_equal(earlier.cursor, earlier_end, p);
    if (found != SIZE_MAX) return found;
  }
  // A stray of an earlier area may come in order in a later one.
  for (size_t i = 0; i < strays_.size(); ++i)
    if (same_key(strays_[i], p.word, p)) return i | kStray;
  return SIZE_MAX;
}

void ListBuilder::start_table() {
  use_table_ = true;
  made_.insert(made_.end(), strays_.begin(), strays_.end());
  strays_.clear();
  // Records that come out of order mostly keep coming so: the table is
  // made at once as large as the records the areas could hold need,
  // rather than entering every node again at each doubling.
  size_t slots = slots_.size();
  while (slots < 2 * (made_.size() + 1) || slots < expected_) slots *= 2;
  slots_.assign(slots, Slot{});
  for (size_t i = 0; i < made_.size(); ++i) insert_slot(made_[i].hash, i);
}

void ListBuilder::add_through_table(const Parsed& p) {
  if (!use_table_) start_table();
  const size_t found = find(p);
  if (found != SIZE_MAX) {
    recent_ = found;
    replace(&made_[found], p);
    return;
  }
  make_node(p, &made_);
  recent_ = made_.size() - 1;
}

VersionNode* ListBuilder::finish(int64_t now) {
  // The strays in list order, a run of their own behind the others.
  std::sort(strays_.begin(), strays_.end(), [](const Made& a, const Made& b) {
    const int c = list_build::name_cmp(a, b);
    return c != 0 ? c < 0 : a.made < b.made;
  });
  made_.insert(made_.end(), strays_.begin(), strays_.end());
  strays_.clear();
  size_t kept = 0;
  for (size_t i = 0; i < made_.size(); ++i) {
    const Made& m = made_[i];
    if (m.marker && static_cast<int64_t>(m.mtime) < now) {
      free_node(m.node, arena_);
      continue;
    }
    if (kept != i) made_[kept] = m;
    ++kept;
  }
  made_.resize(kept);
  VersionNode* first = list_build::link_in_list_order(made_);
  finished_ = kept;
  made_.clear();
  return first;
}

// Every record that carries a record checksum is checked, not only the
// ones selection takes: a flipped bit elsewhere can hide a version (a flag
// word turned into an expired marker's) or a newer LATEST (a letter of its
// name), which no check of the chosen record would see.  The batch's
// checksums are taken four side by side.  Measured with
// read_version_list_bench (10^6 records in name order, all sealed, against
// the same unsealed): one at a time cost 12 ns a record on top of 57.5,
// four side by side 9 ns; at 10^3 to 10^5 records 13 to 14 ns against 10
// to 11.  Records in random order cost 145 to 150 ns each either way.
[[gnu::always_inline]] inline void check_records(const RecordView* views, const Parsed* batch, int n) {
  const uint8_t* bytes[kWalkCopies];
  int32_t lengths[kWalkCopies];
  uint32_t sums[kWalkCopies];
  int sealed = 0;
  for (int i = 0; i < n; ++i) {
    if ((batch[i].flags & VR_RECORD_CHECKSUM) == 0) continue;
    bytes[sealed] = views[i].bytes;
    lengths[sealed++] = views[i].length;
  }
  if (sealed == 0) return;
  record_checksums(bytes, lengths, sealed, sums);
  for (int i = 0; i < sealed; ++i)
    if (sums[i] != static_cast<uint32_t>(decode_i32(bytes[i] + kRecordSumAt))) ++list_damaged_records;
}

// Which records a narrowed build keeps (read_version_list_of): those of
// the given names, every marker, and every record whose name holds a '<'
// (a marker's name is text<version, so every record that could replace or
// be replaced by such a marker is kept with it).
// A hash of a name from its sort key and length: names that differ only
// after their first 24 bytes share it, which only makes a "maybe" of a
// "no" (recall_name then reads the list again).
uint64_t name_hash(const uint64_t (&word)[kKeyWords], size_t n) {
  uint64_t h = (word[0] ^ n) * kHashMul;
  h = (h ^ (h >> 29) ^ word[1]) * kHashMul;
  h = (h ^ (h >> 29) ^ word[2]) * kHashMul;
  return h ^ (h >> 31);
}

// The bitmap's word for a hash, and the two bits in it: one word, so that
// a record passed over costs one line of the bitmap.
uint64_t* bit_word(PassedOver* passed, uint64_t h) { return &passed->bits[h >> (64 - passed->word_bits)]; }
uint64_t bit_pair(uint64_t h) { return (uint64_t{1} << (h & 63)) | (uint64_t{1} << ((h >> 6) & 63)); }

// Does one of the n bytes at name (behind a record's fixed fields) hold
// '<'?  Eight at a time, the last eight being the ones that end at n.
bool holds_lt(const uint8_t* name, size_t n) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull, kLts = kOnes * '<';
  auto any_lt = [](uint64_t v) { return ((v ^ kLts) - kOnes) & ~(v ^ kLts) & kHighs; };
  size_t i = 0;
  if constexpr (std::endian::native != std::endian::little) return std::memchr(name, '<', n) != nullptr;
  for (; i + 8 <= n; i += 8)
    if (any_lt(load_u64(name + i)) != 0) return true;
  if (i == n) return false;
  static_assert(kRecordFixed >= 8);
  // The word that ends at n, shifted down to its last n - i bytes: the
  // zeros shifted in are no '<'.
  return any_lt(load_u64(name + n - 8) >> (8 * (8 - (n - i)))) != 0;
}

// The sort key of a name given as text, as parse makes it from a record.
void key_words_of(const std::string& name, uint64_t (&word)[kKeyWords]) {
  uint8_t key[8 * kKeyWords] = {};
  std::memcpy(key, name.data(), std::min(name.size(), sizeof key));
  for (int w = 0; w < kKeyWords; ++w) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | key[8 * w + i];
    word[w] = v;
  }
}

struct KeepFilter {
  // A kept name with its sort key, which most records passed over differ
  // from in their length or first word.
  struct Kept {
    const std::string* name;
    uint64_t word[kKeyWords];
  };
  std::vector<Kept> kept;
  PassedOver* passed;

  KeepFilter(const std::vector<std::string>& names, PassedOver* passed_over) : passed(passed_over) {
    for (const std::string& n : names) {
      Kept& k = kept.emplace_back();
      k.name = &n;
      key_words_of(n, k.word);
    }
  }
  // Remembers a record at offset at that gets no node: where it lies
  // among the recent, the bits of the one whose place it takes.  Its bytes
  // are read again from the file when it is recalled, which is rare.
  void pass_over(int64_t at, const RecordView& view, const Parsed& p) const {
    PassedOver::Copy& c = passed->recent[passed->count++ % PassedOver::kRecent];
    if (passed->count > PassedOver::kRecent) *bit_word(passed, c.hash) |= bit_pair(c.hash);
    c.at = at;
    c.length = view.length;
    c.data_offset = view.data_offset;
    c.hash = name_hash(p.word, p.key_len);
    // Its bits are set when it leaves the recent copies: its line of the
    // bitmap is on its way meanwhile (without this, the bitmap's misses
    // took a fifth of a narrowed read of 10^6 versions).
    __builtin_prefetch(bit_word(passed, c.hash), 1);
  }
  bool wants(const Parsed& p) const {
    constexpr size_t kKeyed = 8 * kKeyWords;
    for (const Kept& k : kept) {
      if (k.name->size() != p.key_len || k.word[0] != p.word[0] || k.word[1] != p.word[1] || k.word[2] != p.word[2])
        continue;
      if (p.key_len <= kKeyed || std::memcmp(k.name->data() + kKeyed, p.name + kKeyed, p.key_len - kKeyed) == 0)
        return true;
    }
    if (holds_lt(p.name, p.key_len)) return true;
    // A marker of another name is kept, for the marker lookup, but the
    // records of its name that are passed over could replace it or be
    // replaced by it (an expired one too, before it is dropped).
    if ((p.flags & VR_MARKER) != 0) {
      passed->plain_marker = true;
      return true;
    }
    return false;
  }
};

// A kept record, hashed now (a narrowed parse leaves the hash out).
inline void add_kept(ListBuilder* list, Parsed* p) {
  key_of(p->name, p->key_len, p->domain, p->word, &p->hash);
  list->add(*p);
}

// Is the kept record a, followed by b as the next record kept, of no
// account for the list?  So it is when b is of the same name and domain,
// as new or newer, and brings an alias text if a does: whatever the node
// of that name held, b then replaces what a would have left in it, and
// with no node made between the two, a node that a would have made is
// made by b in the same place.  The newest LATEST comes after a million
// others in a history of 10^6 check-ins: revget -p of it took 91 ms with
// each of them written over the node in turn.
inline bool superseded(const Parsed& a, const Parsed& b) {
  constexpr size_t kKeyed = 8 * kKeyWords;
  return a.key_len == b.key_len && a.domain == b.domain && a.ctime <= b.ctime &&
         (b.alias != nullptr || a.alias == nullptr) && a.word[0] == b.word[0] && a.word[1] == b.word[1] &&
         a.word[2] == b.word[2] &&
         (a.key_len <= kKeyed || std::memcmp(a.name + kKeyed, b.name + kKeyed, a.key_len - kKeyed) == 0);
}

// Merges the records of one area, from start while they begin below
// limit, into the list (size: the file's size as just looked up).  With
// keep, only the records it wants are merged; every record is still
// checked.  The
// records come from the walk in batches: the whole batch is prepared
// before the first of it is merged, so that the table slots of the later
// ones are on their way meanwhile; the views stay valid while the batch is
// merged.
// Answers where the area's records end: the offset behind the last one and
// its inline data.
// One instance for the whole list and one for a narrowed one, so that the
// whole list's merge is the loop it was (the narrowed one's checks in it
// took the inlining of its calls: 10% more instructions).
template <bool kNarrowed>
int64_t merge_area(ListBuilder* list, plat::Stream* s, int64_t size, int64_t start, int64_t limit,
                   const KeepFilter* keep) {
  RecordWalk walk;
  start_record_walk(&walk, s, start, size);
  RecordView views[kWalkCopies];
  Parsed batch[kWalkCopies];
  int64_t end = start;
  list->begin_area();
  // A narrowed build keeps nothing of the records it passes over, so the
  // mapped pages it walked through are let go behind it: its resident
  // size stays that of a stretch of the file (10^6 versions: 247 -> 13 MB
  // at the peak, see docs/performance.md).
  constexpr int64_t kReleaseStep = int64_t{8} << 20;
  int64_t released = start;
  for (;;) {
    if (kNarrowed && walk.map != nullptr && walk.offset > 0 && walk.offset - released >= kReleaseStep) {
      walk.map->release(released, walk.offset - released - kRecordMax);
      released = walk.offset - kRecordMax;
    }
    // The batch is the longest the walk holds once lookups go through
    // the table, whose slots then have the time of more records to come.
    // A narrowed build, which makes few nodes, takes the longest batch.
    const int n =
        peek_records(&walk, views, kNarrowed || list->looks_up_in_table() ? kWalkCopies : kWalkCopies / 2, limit);
    if (n == 0) return end;
    // A record a narrowed build passes over costs its step, its parse
    // without the hash, the test against the kept names' sort keys and a
    // place among the recent: revget -p of one of 10^6 versions
    // (synth_history) took 64 ms where it also had the hash, a memcmp
    // for each kept name and a copy among the recent, and batches of 8.
    if constexpr (kNarrowed) {
      for (int i = 0; i < n; ++i) parse<false>(views[i], &batch[i]);
    } else {
      for (int i = 0; i < n; ++i) list->prepare(views[i], &batch[i]);
    }
    check_records(views, batch, n);
    // The records of a walk lie one behind the other: each begins where
    // the one before it and its inline data end.
    int pending = -1;  // a kept record of the batch not yet added
    for (int i = 0; i < n; ++i) {
      const int64_t at = end;
      end = (batch[i].flags & VR_INLINE) != 0
                ? int64_t{views[i].data_offset} + decode_i32(views[i].bytes + record_off::data_size)
                : end + views[i].length;
      if constexpr (kNarrowed) {
        if (keep->wants(batch[i])) {
          if (pending >= 0 && !superseded(batch[pending], batch[i])) add_kept(list, &batch[pending]);
          pending = i;
        } else {
          keep->pass_over(at, views[i], batch[i]);
        }
      } else {
        list->add(batch[i]);
      }
    }
    if (pending >= 0) add_kept(list, &batch[pending]);
  }
}

// What follows the appended area's last whole record looks like a torn
// tail to the walk; a sealed record there that proves whole by its own
// checksum (a changed length word or data size) is a damaged record, which
// would otherwise take the newest LATEST out of the list without a word.
// Read only when there is such a tail, which is rare.
void check_tail(plat::Stream* s, int64_t end, int64_t size) {
  if (end < 0 || end >= size) return;
  uint8_t bytes[kRecordMax];
  const int64_t n = std::min<int64_t>(size - end, kRecordMax);
  if (plat::kqpread(s, bytes, static_cast<size_t>(n), end) != n) return;
  if (sealed_tail_is_damaged(bytes, static_cast<size_t>(n))) ++list_damaged_records;
}

}  // namespace

VersionList read_version_list(plat::Stream* s, const RfileHeader& header) {
  return read_version_list(s, header, static_cast<int64_t>(std::time(nullptr)));
}
int64_t list_damaged_records = 0;

namespace {

VersionList build_list(plat::Stream* s, const RfileHeader& header, int64_t now, const KeepFilter* keep) {
  const auto merge = keep != nullptr ? merge_area<true> : merge_area<false>;
  list_damaged_records = 0;
  auto arena = std::make_unique<NodeArena>();
  ListBuilder list(arena.get());
  // Room for as many nodes as the areas could hold records, up to a
  // bound: memory asked for once and touched only as far as it is used.
  // A narrowed list keeps few.
  const int64_t size = plat::kqsize(s);
  if (size > 0 && keep == nullptr) {
    const int64_t appended = header.append_offset() >= 0 ? std::max<int64_t>(0, size - header.append_offset()) : 0;
    const int64_t table = header.table_offset() >= 0
                              ? std::max<int64_t>(0, std::min<int64_t>(header.table_end(), size) - header.table_offset())
                              : 0;
    constexpr int64_t kReservedMax = int64_t{1} << 21;  // 96 MiB of entries; more grow as needed
    list.reserve(static_cast<size_t>(std::min((appended + table) / kRecordMin + 1, kReservedMax)));
  }
  // The appended area runs to the end of the file, and is read first.
  if (header.append_offset() >= 0)
    check_tail(s, merge(&list, s, size, header.append_offset(), INT64_MAX, keep), size);
  // The table area: a record that starts below table_end is read whole.
  // Every record moves the walk forward, so it ends.
  merge(&list, s, size, header.table_offset(), header.table_end(), keep);
  VersionNode* first = list.finish(now);
  return VersionList(first, VersionListDeleter(list.finished(), std::move(arena)));
}

}  // namespace

VersionList read_version_list(plat::Stream* s, const RfileHeader& header, int64_t now) {
  return build_list(s, header, now, nullptr);
}

NarrowedList read_version_list_of(plat::Stream* s, const RfileHeader& header, int64_t now,
                                  const std::vector<std::string>& names) {
  NarrowedList narrowed;
  narrowed.passed = std::make_unique<PassedOver>();
  // A word for every 16 records the file could hold, which is far more
  // than it holds: most records have their data behind them.
  const int64_t records = std::max<int64_t>(plat::kqsize(s), 0) / kRecordMin;
  while (narrowed.passed->word_bits < PassedOver::kWordBitsMax &&
         (int64_t{1} << narrowed.passed->word_bits) * 16 < records)
    ++narrowed.passed->word_bits;
  narrowed.passed->bits.assign(size_t{1} << narrowed.passed->word_bits, 0);
  narrowed.passed->now = now;
  narrowed.passed->stream = s;
  const KeepFilter keep(names, narrowed.passed.get());
  narrowed.list = build_list(s, header, now, &keep);
  narrowed.exact = !narrowed.passed->plain_marker;
  return narrowed;
}

bool recall_name(NarrowedList* narrowed, const std::string& name) {
  const PassedOver& passed = *narrowed->passed;
  const auto* bytes = reinterpret_cast<const uint8_t*>(name.data());
  uint64_t word[kKeyWords];
  key_words_of(name, word);
  const uint64_t h = name_hash(word, name.size());
  if (passed.count > PassedOver::kRecent) {
    const uint64_t pair = bit_pair(h);
    if ((*bit_word(narrowed->passed.get(), h) & pair) == pair) return false;
  }
  // The name's records among the recent copies, oldest first, built as
  // the whole list builds them: a node takes only its own name's records.
  VersionListDeleter& owner = narrowed->list.get_deleter();
  if (owner.arena == nullptr) owner.arena = std::make_unique<NodeArena>();
  ListBuilder mini(owner.arena.get());
  // The records read again, which the builder reads from until it is done.
  std::deque<VersionRecord> copies;
  const size_t held = std::min(passed.count, PassedOver::kRecent);
  for (size_t i = passed.count - held; i < passed.count; ++i) {
    const PassedOver::Copy& c = passed.recent[i % PassedOver::kRecent];
    if (c.hash != h) continue;
    // The bytes the walk stepped over there: an rfile only grows, and a
    // file that no longer holds them is read again whole.
    uint8_t* record = copies.emplace_back().raw;
    if (plat::kqpread(passed.stream, record, static_cast<size_t>(c.length), c.at) != c.length) return false;
    Parsed p;
    parse(RecordView{record, c.length, c.data_offset}, &p);
    if (p.key_len == name.size() && std::memcmp(p.name, bytes, p.key_len) == 0) mini.add(p);
  }
  VersionNode* first = mini.finish(passed.now);
  if (first == nullptr) return true;
  // In name order: in front of the first node whose name sorts after it.
  VersionNode* last = first;
  while (last->next != nullptr) last = last->next;
  VersionNode* head = narrowed->list.release();
  VersionNode** link = &head;
  while (*link != nullptr && std::strcmp((*link)->record.name(), name.c_str()) < 0) link = &(*link)->next;
  last->next = *link;
  *link = first;
  narrowed->list.reset(head);
  owner.nodes += mini.finished();
  return true;
}

}  // namespace vorn
