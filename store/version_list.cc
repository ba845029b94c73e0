#include "store/version_list.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <functional>
#include <string_view>
#include <vector>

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

VersionNode* new_node(const VersionRecord& record, const char* alias, VersionNode* next) {
  auto* node = new VersionNode;
  node->record = copy_record(record);
  if (alias != nullptr) node->alias = std::string(alias);
  node->next = next;
  return node;
}

}  // namespace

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

  // Merges one record into the list, as list_insert would insert it.
  void add(VersionRecord* buffer);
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
void ListBuilder::add(VersionRecord* buffer) {
  buffer->raw[kRecordMax - 1] = 0;
  const char* alias = buffer->is(VR_ALIAS) ? split_alias(buffer->name()) : nullptr;
  const char* name = buffer->name();
  const int32_t domain = buffer->domain();
  const uint64_t hash = key_hash(name, domain);
  VersionNode** slot = find_slot(hash, name, domain);
  if (VersionNode* node = *slot) {
    if (node->record.st_ctime() > buffer->st_ctime()) return;  // the list holds a newer one
    node->record = copy_record(*buffer);
    if (alias != nullptr) node->alias = std::string(alias);
    return;
  }
  VersionNode* node = new_node(*buffer, alias, nullptr);
  *slot = node;
  if (!made_.empty() && std::strcmp(made_.back()->record.name(), name) > 0) in_name_order_ = false;
  made_.push_back(node);
  if (made_.size() * 2 > slots_.size()) grow();
}

// The first eight bytes of a name, up to its terminator, as one number that
// orders like the bytes; names that differ within them need no strcmp.
uint64_t name_prefix(const char* name) {
  uint64_t v = 0;
  int i = 0;
  for (; i < 8 && name[i] != '\0'; ++i) v = (v << 8) | static_cast<unsigned char>(name[i]);
  return i == 0 ? 0 : v << (8 * (8 - i));
}

VersionNode* ListBuilder::finish(int64_t now) {
  if (!in_name_order_) {
    struct Entry {
      uint64_t prefix;
      uint32_t made;  // order of making: the order among equal names
      VersionNode* node;
    };
    std::vector<Entry> entries;
    entries.reserve(made_.size());
    for (size_t i = 0; i < made_.size(); ++i)
      entries.push_back({name_prefix(made_[i]->record.name()), static_cast<uint32_t>(i), made_[i]});
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      if (a.prefix != b.prefix) return a.prefix < b.prefix;
      // Equal first eight bytes: names shorter than eight are equal.
      if ((a.prefix & 0xff) != 0) {
        const int c = std::strcmp(a.node->record.name() + 8, b.node->record.name() + 8);
        if (c != 0) return c < 0;
      }
      return a.made < b.made;
    });
    for (size_t i = 0; i < entries.size(); ++i) made_[i] = entries[i].node;
  }

  VersionNode* first = nullptr;
  VersionNode** link = &first;
  for (VersionNode* node : made_) {
    if (node->record.is(VR_MARKER) && static_cast<int64_t>(node->record.st_mtime()) < now) {
      delete node;
      continue;
    }
    *link = node;
    link = &node->next;
  }
  *link = nullptr;
  made_.clear();
  return first;
}

}  // namespace

VersionList read_version_list(plat::Stream* s, const RfileHeader& header) {
  return read_version_list(s, header, static_cast<int64_t>(std::time(nullptr)));
}

VersionList read_version_list(plat::Stream* s, const RfileHeader& header, int64_t now) {
  ListBuilder list;
  VersionRecord buffer;
  RecordWalk walk;

  // The appended area runs to the end of the file.
  start_record_walk(&walk, s, header.append_offset());
  while (next_record(&walk, &buffer) != nullptr) list.add(&buffer);

  // The table area: a record that starts below table_end is read whole.
  // Every record moves the walk forward, so it ends.
  start_record_walk(&walk, s, header.table_offset());
  while (walk.offset >= 0 && walk.offset < header.table_end() && next_record(&walk, &buffer) != nullptr)
    list.add(&buffer);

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
