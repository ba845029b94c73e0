#include "store/version_list.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string_view>
#include <vector>

#include "store/node_pool.h"

namespace vorn {

namespace {

// The record's first length() bytes in a zero-filled buffer: a node's copy.
VersionRecord copy_record(const VersionRecord& src) {
  VersionRecord r;
  const size_t n = static_cast<size_t>(std::clamp(src.length(), 0, kRecordMax));
  std::memcpy(r.raw, src.raw, n);
  r.raw[kRecordMax - 1] = 0;
  return r;
}

// Copies the record's first length bytes over *to, the rest zero-filled.
void copy_record_into(VersionRecord* to, const VersionRecord& src) {
  const size_t n = static_cast<size_t>(std::clamp(src.length(), 0, kRecordMax));
  std::memcpy(to->raw, src.raw, n);
  std::memset(to->raw + n, 0, sizeof to->raw - n);
  to->raw[kRecordMax - 1] = 0;
}

VersionNode* new_node(const VersionRecord& record, const char* alias, VersionNode* next) {
  auto* node = new VersionNode;
  copy_record_into(&node->record, record);
  if (alias != nullptr) node->alias = std::string(alias);
  node->next = next;
  return node;
}

}  // namespace

void* VersionNode::operator new(size_t size) { return take_node_memory(size); }

void VersionNode::operator delete(void* p, size_t size) { give_node_memory(p, size); }

void free_version_list(VersionNode* first) {
  while (first != nullptr) {
    VersionNode* next = first->next;
    delete first;
    first = next;
  }
}

char* split_alias(char* name) {
  char* gt = std::strrchr(name, '>');
  if (gt == nullptr) return nullptr;
  *gt = '\0';
  return gt + 1;
}

// A marker's name is "text<version"; the marker is cleared by a record whose
// name is that text.  Since a marker's name always sorts after its own text,
// an insertion never meets the marker that its name would clear: the walk in
// list_insert stops at the marker and puts the record in front of it.
// Markers end by expiry, or when a later marker of the same name and domain
// supersedes them (a check-in releases a marker that way, with an expiry in
// the past).
bool marker_cleared_by(const char* marker_name, const char* other) {
  const char* lt = std::strrchr(marker_name, '<');
  if (lt == nullptr) return false;
  const size_t text_len = static_cast<size_t>(lt - marker_name);
  return std::strlen(other) == text_len && std::memcmp(marker_name, other, text_len) == 0;
}

VersionNode* list_insert(VersionNode* first, VersionRecord* buffer) {
  buffer->raw[kRecordMax - 1] = 0;
  const char* alias = buffer->is(VR_ALIAS) ? split_alias(buffer->name()) : nullptr;
  const bool incoming_marker = buffer->is(VR_MARKER);
  const char* name = buffer->name();
  const int32_t ctime = buffer->st_ctime();
  const int32_t domain = buffer->domain();

  VersionNode** link = &first;
  while (VersionNode* node = *link) {
    const VersionRecord& r = node->record;
    const int cmp = std::strcmp(r.name(), name);
    if (cmp == 0 && r.domain() == domain) {
      if (r.st_ctime() > ctime) return first;  // the list holds a newer one
      node->record = copy_record(*buffer);
      if (alias != nullptr) node->alias = std::string(alias);
      return first;
    }
    if (cmp > 0) {
      *link = new_node(*buffer, alias, node);
      return first;
    }
    // The walk passes this node (it sorts before the incoming name, or has
    // the same name and another domain): an older marker that the incoming
    // record clears goes.  The node where the walk ends is never cleared.
    if (!incoming_marker && r.is(VR_MARKER) && r.st_ctime() < ctime && marker_cleared_by(r.name(), name)) {
      *link = node->next;
      delete node;
      continue;
    }
    link = &node->next;
  }
  *link = new_node(*buffer, alias, nullptr);
  return first;
}

namespace {

// The nodes of a list being built, found by name and domain through an
// open-addressing table of node pointers, and kept in the order in which
// they were made.
class ListBuilder {
 public:
  ListBuilder() : slots_(1024) {}
  ~ListBuilder() {
    for (VersionNode* node : made_) delete node;
  }
  ListBuilder(const ListBuilder&) = delete;
  ListBuilder& operator=(const ListBuilder&) = delete;

  // A record read and made ready to be merged: the alias split applied,
  // its name and domain hashed, and the table slot where the lookup begins
  // asked of the memory ahead of time.
  struct Incoming {
    VersionRecord record;
    const char* alias = nullptr;
    uint64_t hash = 0;
  };
  void prepare(Incoming* in) const;
  // Merges one prepared record into the list, as list_insert would insert it.
  void add(const Incoming& in);
  // Links the nodes in name order, dropping the markers that expired
  // before now, and hands the list over.
  VersionNode* finish(int64_t now);

 private:
  struct Slot {
    uint64_t hash = 0;
    VersionNode* node = nullptr;
  };

  VersionNode** find_slot(uint64_t hash, const char* name, int32_t domain);
  void grow();

  std::vector<Slot> slots_;
  std::vector<VersionNode*> made_;  // in order of making
  bool in_name_order_ = true;       // made_ is already in name order
};

uint64_t key_hash(const char* name, int32_t domain) {
  const uint64_t h = std::hash<std::string_view>()(std::string_view(name));
  return h ^ (static_cast<uint64_t>(static_cast<uint32_t>(domain)) * 0x9e3779b97f4a7c15ull);
}

VersionNode** ListBuilder::find_slot(uint64_t hash, const char* name, int32_t domain) {
  const size_t mask = slots_.size() - 1;
  for (size_t i = static_cast<size_t>(hash) & mask;; i = (i + 1) & mask) {
    Slot& slot = slots_[i];
    if (slot.node == nullptr) {
      slot.hash = hash;
      return &slot.node;
    }
    if (slot.hash == hash && slot.node->record.domain() == domain &&
        std::strcmp(slot.node->record.name(), name) == 0)
      return &slot.node;
  }
}

void ListBuilder::grow() {
  std::vector<Slot> old(slots_.size() * 2);
  old.swap(slots_);
  const size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.node == nullptr) continue;
    size_t i = static_cast<size_t>(slot.hash) & mask;
    while (slots_[i].node != nullptr) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

// The rules are list_insert's.  Its walk from the head reaches the node of
// the same name and domain when there is one, and otherwise stops at the
// first name that sorts after the incoming one, behind every node of the
// same name: so the list is in name order, the domains of one name in the
// order in which they were first met, and a lookup by name and domain finds
// the node to replace.  The walk also clears older markers that it passes,
// by marker_cleared_by; it never meets one, since a marker's name sorts
// after its text, the only name that clears it.  There is nothing to clear.
void ListBuilder::prepare(Incoming* in) const {
  VersionRecord& r = in->record;
  r.raw[kRecordMax - 1] = 0;
  in->alias = r.is(VR_ALIAS) ? split_alias(r.name()) : nullptr;
  in->hash = key_hash(r.name(), r.domain());
  __builtin_prefetch(&slots_[static_cast<size_t>(in->hash) & (slots_.size() - 1)]);
}

void ListBuilder::add(const Incoming& in) {
  const VersionRecord& r = in.record;
  const char* name = r.name();
  VersionNode** slot = find_slot(in.hash, name, r.domain());
  if (VersionNode* node = *slot) {
    if (node->record.st_ctime() > r.st_ctime()) return;  // the list holds a newer one
    copy_record_into(&node->record, r);
    if (in.alias != nullptr) node->alias = std::string(in.alias);
    return;
  }
  VersionNode* node = new_node(r, in.alias, nullptr);
  *slot = node;
  if (!made_.empty() && std::strcmp(made_.back()->record.name(), name) > 0) in_name_order_ = false;
  made_.push_back(node);
  if (made_.size() * 2 > slots_.size()) grow();
}

// A name's place in the sort: its first 24 bytes, up to the terminator and
// padded with zeros, as three numbers that order like the bytes, so that
// most comparisons need not reach the node.
constexpr int kKeyWords = 3;

struct SortKey {
  uint64_t word[kKeyWords];
  VersionNode* node;
  uint32_t made;  // place in the order of making
};

SortKey sort_key(VersionNode* node, size_t made) {
  const char* name = node->record.name();
  uint8_t bytes[8 * kKeyWords] = {};
  for (int i = 0; i < 8 * kKeyWords && name[i] != '\0'; ++i) bytes[i] = static_cast<uint8_t>(name[i]);
  SortKey key{{}, node, static_cast<uint32_t>(made)};
  for (int w = 0; w < kKeyWords; ++w)
    for (int i = 0; i < 8; ++i) key.word[w] = (key.word[w] << 8) | bytes[8 * w + i];
  return key;
}

// strcmp of the two names: negative, zero or positive.
int name_cmp(const SortKey& a, const SortKey& b) {
  for (int w = 0; w < kKeyWords; ++w)
    if (a.word[w] != b.word[w]) return a.word[w] < b.word[w] ? -1 : 1;
  // Equal first 24 bytes: names shorter than that are equal.
  if ((a.word[kKeyWords - 1] & 0xff) == 0) return 0;
  return std::strcmp(a.node->record.name() + 8 * kKeyWords, b.node->record.name() + 8 * kKeyWords);
}

bool name_less(const SortKey& a, const SortKey& b) { return name_cmp(a, b) < 0; }

// Sorts the nodes by name, keeping the order of making among equal names.
// The records of each area mostly come in name order: a few runs that are
// already in order are merged, two at a time; many are sorted outright.
constexpr size_t kMergedRunsMax = 16;

void sort_by_name(std::vector<VersionNode*>* nodes) {
  std::vector<SortKey> keys;
  keys.reserve(nodes->size());
  for (size_t i = 0; i < nodes->size(); ++i) keys.push_back(sort_key((*nodes)[i], i));
  std::vector<size_t> runs = {0};
  for (size_t i = 1; i < keys.size(); ++i)
    if (name_less(keys[i], keys[i - 1])) runs.push_back(i);
  runs.push_back(keys.size());

  if (runs.size() - 1 > kMergedRunsMax) {
    std::sort(keys.begin(), keys.end(), [](const SortKey& a, const SortKey& b) {
      const int c = name_cmp(a, b);
      return c != 0 ? c < 0 : a.made < b.made;
    });
    runs = {0, keys.size()};
  }

  std::vector<SortKey> merged(keys.size());
  while (runs.size() > 2) {
    std::vector<size_t> next = {0};
    for (size_t r = 0; r + 1 < runs.size(); r += 2) {
      const size_t lo = runs[r], mid = runs[r + 1];
      const size_t hi = r + 2 < runs.size() ? runs[r + 2] : mid;
      // std::merge takes from the earlier run first among equal names.
      std::merge(keys.begin() + lo, keys.begin() + mid, keys.begin() + mid, keys.begin() + hi, merged.begin() + lo,
                 name_less);
      next.push_back(hi);
    }
    keys.swap(merged);
    runs.swap(next);
  }
  for (size_t i = 0; i < keys.size(); ++i) (*nodes)[i] = keys[i].node;
}

VersionNode* ListBuilder::finish(int64_t now) {
  // Expired markers go first, while the nodes are visited in the order
  // they lie in memory.
  size_t kept = 0;
  for (VersionNode* node : made_) {
    if (node->record.is(VR_MARKER) && static_cast<int64_t>(node->record.st_mtime()) < now)
      delete node;
    else
      made_[kept++] = node;
  }
  made_.resize(kept);
  if (!in_name_order_) sort_by_name(&made_);

  constexpr size_t kAhead = 8;  // nodes whose link is asked of memory ahead
  for (size_t i = 0; i < made_.size(); ++i) {
    if (i + kAhead < made_.size()) __builtin_prefetch(&made_[i + kAhead]->next, 1);
    made_[i]->next = i + 1 < made_.size() ? made_[i + 1] : nullptr;
  }
  VersionNode* first = made_.empty() ? nullptr : made_.front();
  made_.clear();
  return first;
}

// Merges the records of one area, from start while they begin below
// limit, into the list.  The next record is read and prepared before the
// current one is merged, so that its table slot is on its way meanwhile.
void merge_area(ListBuilder* list, plat::Stream* s, int64_t start, int64_t limit) {
  RecordWalk walk;
  start_record_walk(&walk, s, start);
  ListBuilder::Incoming a, b;
  ListBuilder::Incoming* current = &a;
  ListBuilder::Incoming* following = &b;
  auto read = [&](ListBuilder::Incoming* in) {
    if (walk.offset < 0 || walk.offset >= limit || next_record(&walk, &in->record) == nullptr) return false;
    list->prepare(in);
    return true;
  };
  for (bool have = read(current); have;) {
    const bool more = read(following);
    list->add(*current);
    std::swap(current, following);
    have = more;
  }
}

}  // namespace

VersionList read_version_list(plat::Stream* s, const RfileHeader& header) {
  return read_version_list(s, header, static_cast<int64_t>(std::time(nullptr)));
}

VersionList read_version_list(plat::Stream* s, const RfileHeader& header, int64_t now) {
  ListBuilder list;
  // The appended area runs to the end of the file, and is read first.
  merge_area(&list, s, header.append_offset(), INT64_MAX);
  // The table area: a record that starts below table_end is read whole.
  // Every record moves the walk forward, so it ends.
  merge_area(&list, s, header.table_offset(), header.table_end());
  return VersionList(list.finish(now));
}

const VersionRecord* find_by_version_time(const VersionNode* first, int32_t t) {
  for (const VersionNode* n = first; n != nullptr; n = n->next)
    if (n->record.st_mtime() == t) return &n->record;
  return nullptr;
}

int by_version_time(const void* a, const void* b) {
  const int32_t ta = (*static_cast<const VersionNode* const*>(a))->record.st_mtime();
  const int32_t tb = (*static_cast<const VersionNode* const*>(b))->record.st_mtime();
  return (ta > tb) - (ta < tb);
}

}  // namespace vorn
