#include "store/version_list.h"

#include <algorithm>
#include <cstring>

#include "store/node_pool.h"

namespace vorn {

VersionRecord copy_record(const VersionRecord& src) {
  VersionRecord r;
  const size_t n = static_cast<size_t>(std::clamp(src.length(), 0, kRecordMax));
  std::memcpy(r.raw, src.raw, n);
  r.raw[kRecordMax - 1] = 0;
  return r;
}

namespace {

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
