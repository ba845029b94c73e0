// read_version_list: the records of both areas merged into the version
// list in one pass, with the result of list_insert's walk from the head.
#include "store/version_list.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "store/checksum.h"
#include "store/version_list_build_internal.h"

namespace vorn {
namespace {

using list_build::kKeyWords;
using list_build::link_in_order;
using list_build::link_into_chain;
using list_build::Made;
using list_build::MadeList;
using list_build::merge_chains;
using list_build::name_cmp;
using list_build::sort_by_name;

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
void key_of(const uint8_t* name, size_t n, int32_t domain, uint64_t (&word)[kKeyWords], uint64_t* hash) {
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

// The fields read_version_list merges by, from the record's bytes as the
// buffer of next_record would hold them: the name ends at its terminator
// or where the buffer forces one, and an alias name is split at its last
// '>'.
void parse(const RecordView& view, Parsed* p) {
  // The view's fields are taken one by one: they were just stored so, and
  // a copy of the view whole would wait for those stores to land.
  const uint8_t* b = view.bytes;
  p->bytes = b;
  p->length = view.length;
  p->data_offset = view.data_offset;
  p->flags = static_cast<uint32_t>(decode_i32(b + 4));
  p->domain = decode_i32(b + 100);
  p->mtime = decode_i32(b + 16 + stat_off::st_mtime);
  p->ctime = decode_i32(b + 16 + stat_off::st_ctime);
  p->name = b + kRecordFixed;
  const size_t room = static_cast<size_t>(std::min(view.length, kRecordMax - 1) - kRecordFixed);
  const size_t name_len = name_length(p->name, room);
  p->key_len = name_len;
  p->alias = nullptr;
  p->alias_len = 0;
  if ((p->flags & VR_ALIAS) != 0) {
    if (const void* gt = memrchr(p->name, '>', name_len)) {
      p->key_len = static_cast<size_t>(static_cast<const uint8_t*>(gt) - p->name);
      p->alias = p->name + p->key_len + 1;
      p->alias_len = name_len - p->key_len - 1;
    }
  }
  key_of(p->name, p->key_len, p->domain, p->word, &p->hash);
}

// Writes the parsed record over the node's record, which has the room for
// it: the record as next_record and the alias split leave it in a buffer.
[[gnu::always_inline]] inline void write_record(VersionNode* node, const Parsed& p) {
  fill_node(node, p.bytes, p.length, p.alias != nullptr ? kRecordFixed + p.key_len + 1 : 0);
  VersionRecord& to = node->record;
  if ((p.flags & VR_INLINE) != 0) to.set_data_offset(p.data_offset);
  if (p.alias != nullptr) to.raw[kRecordFixed + p.key_len] = 0;
}

// The nodes of a list being built, found by name and domain through an
// open-addressing table, and kept in the order in which they were made.
// A record is copied only into the node of its name and domain, when it
// is newer than what that node holds; one older than that is passed over
// where it lies.
class ListBuilder {
 public:
  ListBuilder() : slots_(1024) {}
  ~ListBuilder() {
    for (const Made& m : made_) delete m.node;
  }
  ListBuilder(const ListBuilder&) = delete;
  ListBuilder& operator=(const ListBuilder&) = delete;

  // Makes room for n nodes before they are made.
  void reserve(size_t n) {
    expected_ = n;
    made_.reserve(n);
    // The first area's records mostly come in name order, each a node of
    // its chain: the chain's places are not moved at every doubling.
    chains_.front().made.reserve(n);
  }
  // Begins the records of another area: a chain of its own.
  void begin_area();
  // Parses a record and asks for its table slot ahead of the merge.
  void prepare(const RecordView& view, Parsed* p) const;
  // Merges one prepared record into the list, as list_insert would insert
  // it.
  void add(const Parsed& p);
  // Do lookups go through the table?
  bool looks_up_in_table() const { return use_table_; }
  // Links the nodes in name order, dropping the markers that expired
  // before now, and hands the list over.
  VersionNode* finish(int64_t now);
  // Nodes of the list finish handed over.
  size_t finished() const { return finished_; }

 private:
  struct Slot {
    uint32_t hash = 0;
    uint32_t made = 0;  // index in made_ plus one; 0 for a free slot
  };

  // Enters the nodes made since the last lookup in the table.
  void index_made();
  void insert_slot(uint32_t hash, size_t made);
  // Doubles the table, or more, to at least slots slots.
  void grow(size_t slots = 0);
  // Makes the node of a parsed record, and its entry in made_.
  VersionNode* new_node(const Parsed& p, const uint64_t (&word)[kKeyWords]);
  // The same, linked into the last chain (or out of place).
  void make_node(const Parsed& p, const uint64_t (&word)[kKeyWords]);
  // The same for a record that sorts after the last chain's tail.
  void append_node(const Parsed& p, const uint64_t (&word)[kKeyWords]);
  size_t find_in_chain(const uint64_t (&word)[kKeyWords], const Parsed& p) const;
  size_t find_in_table(const Parsed& p);

  std::vector<Slot> slots_;
  MadeList made_;     // in order of making
  size_t indexed_ = 0;         // made_[0, indexed_) are in the table
  size_t recent_ = SIZE_MAX;   // the node the last lookup found
  // Each area's nodes in name order make a chain of their own, linked as
  // they are made; the last chain ends at tail_.  A record of a later area
  // may still name a node of an earlier chain, which each later record is
  // checked against in passing.  The nodes that came out of name order are
  // out of place, listed by their place in made_.
  struct Chain {
    std::vector<uint32_t> made;  // places in made_ of the chain's nodes
    size_t passed = 0;           // nodes sorting before the later chain's tail
  };
  std::vector<Chain> chains_ = std::vector<Chain>(1);
  // The first of the chain's nodes whose name does not sort before the
  // parsed name, by a binary search.
  std::vector<uint32_t>::const_iterator first_not_before(const Chain& chain, const uint64_t (&word)[kKeyWords],
                                                         const Parsed& p) const;
  size_t tail_ = 0;                 // the last chain's last node
  size_t out_of_place_before_ = 0;  // nodes out of place when the last chain began
  std::vector<size_t> out_of_place_;
  bool in_earlier_chain(const uint64_t (&word)[kKeyWords], const Parsed& p);
  // Lookups search the chain and look through the nodes out of place,
  // until there are too many of those; then they go through the table.
  bool use_table_ = false;
  // A node was made anew in place of one that had too little room for a
  // longer record: the links to it are made again whole at the finish.
  bool moved_ = false;
  // Notes that the node at made_[i] was made anew.
  void moved(size_t i);
  size_t finished_ = 0;
  size_t expected_ = 0;  // nodes reserved for: as many records as the areas could hold
};

uint32_t slot_hash(uint64_t h) { return static_cast<uint32_t>(h) ^ static_cast<uint32_t>(h >> 32); }

void ListBuilder::grow(size_t slots) {
  size_t size = slots_.size() * 2;
  while (size < slots) size *= 2;
  std::vector<Slot> old(size);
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
  if (++indexed_ * 2 > slots_.size()) grow();
}

void ListBuilder::index_made() {
  while (indexed_ < made_.size()) insert_slot(made_[indexed_].hash, indexed_);
}

// Does the parsed name sort before, with, or after the name of m, as
// strcmp would answer?  word is the parsed name's sort key.
int name_cmp(const Made& m, const uint64_t (&word)[kKeyWords], const Parsed& p) {
  for (int w = 0; w < kKeyWords; ++w)
    if (m.word[w] != word[w]) return m.word[w] < word[w] ? -1 : 1;
  if ((word[kKeyWords - 1] & 0xff) == 0) return 0;
  // Equal first 24 bytes, and neither name ended there.
  const auto* a = reinterpret_cast<const uint8_t*>(m.node->record.name());
  for (size_t i = 8 * kKeyWords;; ++i) {
    const int b = i < p.key_len ? p.name[i] : 0;
    if (a[i] != b) return a[i] < b ? -1 : 1;
    if (b == 0) return 0;
  }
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

// The node of the parsed record's name and domain takes the record when
// it is not older than the node's.  Answers whether the node was made anew
// for the room (m then names the new one), which leaves the link to it
// from the node before it behind.
bool replace(Made* m, const Parsed& p) {
  VersionNode* node = m->node;
  if (node->record.st_ctime() > p.ctime) return false;  // the list holds a newer one
  m->node = fit_node(node, p.length, p.alias != nullptr);
  write_record(m->node, p);
  m->mtime = p.mtime;
  m->marker = (p.flags & VR_MARKER) != 0;
  return m->node != node;
}

VersionNode* ListBuilder::new_node(const Parsed& p, const uint64_t (&word)[kKeyWords]) {
  VersionNode* node = fit_node(nullptr, p.length, p.alias != nullptr);
  write_record(node, p);
  // Made in place: a copy of a Made just written field by field would
  // wait for those stores to land.
  Made& m = made_.emplace_back();
  for (int w = 0; w < kKeyWords; ++w) m.word[w] = word[w];
  m.node = node;
  m.made = static_cast<uint32_t>(made_.size() - 1);
  m.hash = slot_hash(p.hash);
  m.mtime = p.mtime;
  m.marker = (p.flags & VR_MARKER) != 0;
  return node;
}

void ListBuilder::make_node(const Parsed& p, const uint64_t (&word)[kKeyWords]) {
  VersionNode* node = new_node(p, word);
  const Made& m = made_.back();
  Chain& chain = chains_.back();
  if (chain.made.empty()) {
    chain.made.push_back(m.made);
    tail_ = m.made;
  } else {
    Made& tail = made_[tail_];
    if (name_cmp(tail, m) > 0) {
      out_of_place_.push_back(m.made);
    } else {
      tail.node->next = node;
      tail_ = m.made;
      chain.made.push_back(m.made);
    }
  }
}

void ListBuilder::append_node(const Parsed& p, const uint64_t (&word)[kKeyWords]) {
  VersionNode* node = new_node(p, word);
  Chain& chain = chains_.back();
  if (!chain.made.empty()) made_[tail_].node->next = node;
  tail_ = made_.size() - 1;
  chain.made.push_back(static_cast<uint32_t>(tail_));
}

// The rules are list_insert's.  Its walk from the head reaches the node of
// the same name and domain when there is one, and otherwise stops at the
// first name that sorts after the incoming one, behind every node of the
// same name: so the list is in name order, the domains of one name in the
// order in which they were first met, and a lookup by name and domain finds
// the node to replace.  The walk also clears older markers that it passes,
// by marker_cleared_by; it never meets one, since a marker's name sorts
// after its text, the only name that clears it.  There is nothing to clear.
void ListBuilder::prepare(const RecordView& view, Parsed* p) const {
  parse(view, p);
  if (indexed_ != 0) __builtin_prefetch(&slots_[slot_hash(p->hash) & (slots_.size() - 1)]);
}

void ListBuilder::add(const Parsed& p) {
  const uint64_t (&word)[kKeyWords] = p.word;
  // A name that sorts after every name of the last chain, its tail's, and
  // that no earlier chain holds, is new: no lookup, and the table is left
  // to be filled when one is needed.  The nodes out of place sort before
  // the tail of their own chain.
  const Chain& chain = chains_.back();
  if ((chain.made.empty() || name_cmp(made_[tail_], word, p) < 0) && out_of_place_before_ == 0 &&
      !in_earlier_chain(word, p)) {
    append_node(p, word);
    return;
  }
  // A name met again is most often the one met again last (an alias
  // moved after every check-in): that node is tried before the table.
  if (recent_ < made_.size() && same_key(made_[recent_], word, p)) {
    if (replace(&made_[recent_], p)) moved(recent_);
    return;
  }
  constexpr size_t kLookedThroughMax = 16;  // nodes out of place a lookup looks through
  if (!use_table_ && out_of_place_.size() > kLookedThroughMax) {
    use_table_ = true;
    // Records that come out of order mostly keep coming so: the table
    // is made at once as large as half the records the areas could hold
    // need, rather than entering every node again at each doubling.
    if (expected_ > slots_.size()) grow(expected_);
  }
  const size_t found = use_table_ ? find_in_table(p) : find_in_chain(word, p);
  if (found != SIZE_MAX) {
    recent_ = found;
    if (replace(&made_[found], p)) moved(found);
    return;
  }
  make_node(p, word);
  recent_ = made_.size() - 1;
  if (use_table_) index_made();
}

// The node before a node of a chain links to it, and that link is left
// behind when the node is made anew.  A node out of place has no link to
// it until the finish, which takes it from made_: such as an alias that
// sorts before the names of its area and is rewritten after every
// check-in, with a target that outgrew its room.
void ListBuilder::moved(size_t i) {
  // Places out of place are listed in the order of making.
  if (!std::binary_search(out_of_place_.begin(), out_of_place_.end(), i)) moved_ = true;
}

void ListBuilder::begin_area() {
  if (chains_.back().made.empty()) return;
  chains_.emplace_back();
  out_of_place_before_ = out_of_place_.size();
}

// Does an earlier chain hold the parsed name (in any domain)?  The names
// that reach here mostly come in order, so each chain is mostly passed
// once; a name that sorts before the nodes passed is searched for.
bool ListBuilder::in_earlier_chain(const uint64_t (&word)[kKeyWords], const Parsed& p) {
  for (size_t c = 0; c + 1 < chains_.size(); ++c) {
    Chain& chain = chains_[c];
    if (chain.passed > 0 && name_cmp(made_[chain.made[chain.passed - 1]], word, p) >= 0)
      chain.passed = static_cast<size_t>(first_not_before(chain, word, p) - chain.made.cbegin());
    int cmp = -1;
    while (chain.passed < chain.made.size() && (cmp = name_cmp(made_[chain.made[chain.passed]], word, p)) < 0)
      ++chain.passed;
    if (chain.passed < chain.made.size() && cmp == 0) return true;
  }
  return false;
}

std::vector<uint32_t>::const_iterator ListBuilder::first_not_before(const Chain& chain,
                                                                    const uint64_t (&word)[kKeyWords],
                                                                    const Parsed& p) const {
  return std::lower_bound(chain.made.begin(), chain.made.end(), 0,
                          [&](uint32_t i, int) { return name_cmp(made_[i], word, p) < 0; });
}

// The node of the parsed name and domain, by a binary search of the chain
// and a look through the nodes out of place; SIZE_MAX when there is none.
size_t ListBuilder::find_in_chain(const uint64_t (&word)[kKeyWords], const Parsed& p) const {
  for (const Chain& chain : chains_) {
    auto it = first_not_before(chain, word, p);
    for (; it != chain.made.end() && name_cmp(made_[*it], word, p) == 0; ++it)
      if (same_key(made_[*it], p)) return *it;
  }
  for (size_t i : out_of_place_)
    if (same_key(made_[i], p)) return i;
  return SIZE_MAX;
}

// The same through the table, filled first with the nodes made since.
size_t ListBuilder::find_in_table(const Parsed& p) {
  index_made();
  const uint32_t hash = slot_hash(p.hash);
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.made == 0) return SIZE_MAX;
    if (slot.hash == hash && same_key(made_[slot.made - 1], p)) return slot.made - 1;
  }
}

VersionNode* ListBuilder::finish(int64_t now) {
  size_t kept = 0;
  for (size_t i = 0; i < made_.size(); ++i) {
    const Made& m = made_[i];
    if (m.marker && static_cast<int64_t>(m.mtime) < now) {
      delete m.node;
      continue;
    }
    if (kept != i) made_[kept] = m;
    ++kept;
  }
  VersionNode* first = nullptr;
  // The chain of nodes made in name order is linked already.  A few nodes
  // out of place are linked into it; many, or a node gone or made anew,
  // and the list is sorted and linked again whole.
  constexpr size_t kPlacedShare = 8;  // out of place in at most one node of this many
  if (kept == made_.size() && !moved_ && out_of_place_.size() <= made_.size() / kPlacedShare) {
    if (chains_.size() == 1 && out_of_place_.empty()) {
      first = made_.empty() ? nullptr : made_.front().node;
    } else {
      std::vector<std::vector<uint32_t>*> chains;
      for (Chain& c : chains_) chains.push_back(&c.made);
      first = link_into_chain(merge_chains(chains, made_), made_, out_of_place_);
    }
  } else {
    made_.resize(kept);
    first = !out_of_place_.empty() || chains_.size() > 1 ? sort_by_name(&made_) : link_in_order(made_);
  }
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
void check_records(const RecordView* views, const Parsed* batch, int n) {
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

// Merges the records of one area, from start while they begin below
// limit, into the list (size: the file's size as just looked up).  The
// records come from the walk in batches: the whole batch is prepared
// before the first of it is merged, so that the table slots of the later
// ones are on their way meanwhile; the views stay valid while the batch is
// merged.
// Answers where the area's records end: the offset behind the last one and
// its inline data.
int64_t merge_area(ListBuilder* list, plat::Stream* s, int64_t size, int64_t start, int64_t limit) {
  RecordWalk walk;
  start_record_walk(&walk, s, start, size);
  list->begin_area();
  RecordView views[kWalkCopies];
  Parsed batch[kWalkCopies];
  int64_t end = start;
  for (;;) {
    // The batch is the longest the walk holds once lookups go through
    // the table, whose slots then have the time of more records to come.
    const int n = peek_records(&walk, views, list->looks_up_in_table() ? kWalkCopies : kWalkCopies / 2, limit);
    if (n == 0) return end;
    for (int i = 0; i < n; ++i) list->prepare(views[i], &batch[i]);
    check_records(views, batch, n);
    for (int i = 0; i < n; ++i) list->add(batch[i]);
    // The records of a walk lie one behind the other.
    for (int i = 0; i < n; ++i)
      end = (batch[i].flags & VR_INLINE) != 0 ? int64_t{views[i].data_offset} + decode_i32(views[i].bytes + 12)
                                              : end + views[i].length;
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

VersionList read_version_list(plat::Stream* s, const RfileHeader& header, int64_t now) {
  list_damaged_records = 0;
  ListBuilder list;
  // Room for as many nodes as the areas could hold records, up to a
  // bound: memory asked for once and touched only as far as it is used.
  const int64_t size = plat::kqsize(s);
  if (size > 0) {
    const int64_t appended = header.append_offset() >= 0 ? std::max<int64_t>(0, size - header.append_offset()) : 0;
    const int64_t table = header.table_offset() >= 0
                              ? std::max<int64_t>(0, std::min<int64_t>(header.table_end(), size) - header.table_offset())
                              : 0;
    constexpr int64_t kReservedMax = int64_t{1} << 21;  // 96 MiB of entries; more grow as needed
    list.reserve(static_cast<size_t>(std::min((appended + table) / kRecordMin + 1, kReservedMax)));
  }
  // The appended area runs to the end of the file, and is read first.
  if (header.append_offset() >= 0) check_tail(s, merge_area(&list, s, size, header.append_offset(), INT64_MAX), size);
  // The table area: a record that starts below table_end is read whole.
  // Every record moves the walk forward, so it ends.
  merge_area(&list, s, size, header.table_offset(), header.table_end());
  VersionNode* first = list.finish(now);
  return VersionList(first, VersionListDeleter{list.finished()});
}

}  // namespace vorn
