#include "store/history/version_list.h"

#include "store/history/version_list_build_internal.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace vorn {

VersionRecord copy_record(const VersionRecord& src) {
  VersionRecord r;
  const size_t n = static_cast<size_t>(std::clamp(src.length(), 0, kRecordMax));
  std::memcpy(r.raw, src.raw, n);
  r.raw[kRecordMax - 1] = 0;
  return r;
}

void VersionNode::operator delete(VersionNode* node, std::destroying_delete_t) {
  node->~VersionNode();
  // Unsized: clang offers the sized form only with -fsized-deallocation.
  ::operator delete(static_cast<void*>(node));
}

size_t node_room_for(const VersionNode* node, int32_t length, bool brings_alias) {
  size_t room = node_record_room(length);
  if (!brings_alias && node != nullptr && node->alias) room += std::strlen(node->alias.c_str()) + 1;
  return room;
}

VersionNode* regrow_node(VersionNode* node, int32_t length, bool brings_alias, NodeArena* arena) {
  const size_t room = node_room_for(node, length, brings_alias);
  if (node->room >= room) return node;
  VersionNode* copy = VersionNode::make(room + (brings_alias ? kAliasSpare : 0), arena);
  std::memcpy(copy->record.raw, node->record.raw, node->room);
  if (node->alias)
    copy->alias.set(reinterpret_cast<const char*>(copy->record.raw) +
                    (reinterpret_cast<const uint8_t*>(node->alias.c_str()) - node->record.raw));
  copy->next = node->next;
  free_node(node, arena);
  return copy;
}

void fill_node_keeping_alias(VersionNode* node, const uint8_t* record, int32_t length) {
  char kept[kRecordMax];
  const size_t kept_size = std::strlen(node->alias.c_str()) + 1;
  std::memcpy(kept, node->alias.c_str(), kept_size);
  node->alias.set(nullptr);
  fill_node(node, record, length, 0);
  uint8_t* at = node->record.raw + node_record_room(length);
  std::memcpy(at, kept, kept_size);
  node->alias.set(reinterpret_cast<const char*>(at));
}

VersionListDeleter::VersionListDeleter() = default;
VersionListDeleter::VersionListDeleter(size_t count, std::unique_ptr<NodeArena> from)
    : nodes(count), arena(std::move(from)) {}
VersionListDeleter::VersionListDeleter(VersionListDeleter&&) noexcept = default;
VersionListDeleter& VersionListDeleter::operator=(VersionListDeleter&&) noexcept = default;
VersionListDeleter::~VersionListDeleter() = default;

void VersionListDeleter::operator()(VersionNode* first) const {
  // Nodes hold nothing that needs destroying.
  static_assert(std::is_trivially_destructible_v<VersionNode>);
  if (arena != nullptr)
    arena.reset();
  else
    free_version_list(first);
  nodes = 0;
}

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

bool is_base_alias(const VersionRecord& r) { return r.is(VR_ALIAS) && r.is(VR_WAS_BASE); }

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

namespace {

// The node, or a new one when node is null, holding the record in buffer
// whose alias text (in buffer) is alias: the node itself, or the larger
// copy made in its place.
VersionNode* put_record(VersionNode* node, const VersionRecord& buffer, const char* alias) {
  // A length outside the records' bounds is held as the bytes a buffer of
  // that length would hold.
  const VersionRecord bytes = copy_record(buffer);
  const int32_t length = std::clamp(buffer.length(), kRecordMin, kRecordMax);
  node = fit_node(node, length, alias != nullptr, nullptr);
  fill_node(node, bytes.raw, length, alias != nullptr ? static_cast<size_t>(alias - reinterpret_cast<const char*>(buffer.raw)) : 0);
  return node;
}

}  // namespace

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
      *link = put_record(node, *buffer, alias);
      return first;
    }
    if (cmp > 0) {
      *link = put_record(nullptr, *buffer, alias);
      (*link)->next = node;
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
  *link = put_record(nullptr, *buffer, alias);
  return first;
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
