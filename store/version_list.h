// The version list: every surviving record of one rfile, in name order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <cstring>
#include <new>
#include <string>

#include "store/node_pool.h"
#include "store/rfile.h"

namespace vorn {

// The alias target of a node: a pointer to its text, which the node holds
// in its own bytes (behind the name's terminator in the record, where the
// alias split left it; or behind the record, kept when a newer record that
// brings no alias text took the node), or none.  Read like an optional
// string.
class NodeAlias {
 public:
  explicit operator bool() const { return text_ != nullptr; }
  bool has_value() const { return text_ != nullptr; }
  const char* c_str() const { return text_; }
  // Without a target: empty, and an empty text.
  bool empty() const { return text_ == nullptr || text_[0] == '\0'; }
  std::string operator*() const { return std::string(text_ != nullptr ? text_ : ""); }
  const NodeAlias* operator->() const { return this; }
  std::string value_or(const char* otherwise) const { return std::string(text_ != nullptr ? text_ : otherwise); }
  // The same presence, and the same text where present.
  friend bool operator==(const NodeAlias& a, const NodeAlias& b) {
    return a.text_ == nullptr ? b.text_ == nullptr : b.text_ != nullptr && std::strcmp(a.text_, b.text_) == 0;
  }

  // Points at text, which must lie in the node's own bytes, or at nothing.
  void set(const char* text) { text_ = text; }

 private:
  const char* text_ = nullptr;
};

// A node of the list.  Its record is its last member, and a node ends where
// the bytes it holds of its record end: room bytes of the record, at least
// its length bytes and a zero after them (a name without a terminator ends
// there).  Read the record through its accessors or as a const
// VersionRecord&, and copy it with copy_record, never whole.  Nodes are
// made with make and freed with delete.
struct VersionNode {
  NodeAlias alias;  // alias target of a VR_ALIAS record
  VersionNode* next = nullptr;
  uint16_t room;         // bytes of record the node holds
  VersionRecord record;  // the record as read, alias split applied: its first room bytes

  // A node whose record holds room bytes (rounded up) that the maker
  // writes itself, next and alias null.  Its memory comes from the pool of
  // store/node_pool.h and goes back to it.
  static VersionNode* make(size_t room);
  static void operator delete(VersionNode* node, std::destroying_delete_t);

  VersionNode(const VersionNode&) = delete;
  VersionNode& operator=(const VersionNode&) = delete;

 private:
  explicit VersionNode(size_t bytes);
  static void* operator new(size_t) = delete;
};

// The bytes before a node's record.
constexpr size_t kNodeHeader = offsetof(VersionNode, record);

// Bytes of record a node needs for a record of length bytes: all of them,
// and a zero behind them below kRecordMax (a full-size record's last byte
// is held as zero).
constexpr size_t node_record_room(int32_t length) {
  return length < kRecordMax ? static_cast<size_t>(length) + 1 : static_cast<size_t>(kRecordMax);
}

// Bytes a node with room bytes of record takes.
constexpr size_t node_bytes(size_t room) {
  return (kNodeHeader + room + alignof(VersionNode) - 1) / alignof(VersionNode) * alignof(VersionNode);
}

inline VersionNode::VersionNode(size_t bytes)
    : room(static_cast<uint16_t>(bytes - kNodeHeader)), record(VersionRecord::Unfilled{}) {}

inline VersionNode* VersionNode::make(size_t room) {
  const size_t bytes = node_bytes(room);
  return ::new (take_node_memory(bytes)) VersionNode(bytes);
}

// Room a node needs to take a record of length bytes: the record's, and
// when the record brings no alias text, room for the one the node holds,
// which it keeps.
size_t node_room_for(const VersionNode* node, int32_t length, bool brings_alias);

// Room a node that takes an alias is made with beyond what it needs: an
// alias replaced after every check-in (such as LATEST) has a target that
// grows a character at a time.
constexpr size_t kAliasSpare = 16;

// A copy of node with the room to take a record of length bytes, made in
// its place: record, alias and link moved over, node freed.
VersionNode* regrow_node(VersionNode* node, int32_t length, bool brings_alias);

// The node when it has the room to take a record of length bytes, or else
// a new one that has: made when node is null; otherwise regrow_node's
// copy, and the caller points whatever named node at it.
inline VersionNode* fit_node(VersionNode* node, int32_t length, bool brings_alias) {
  if (node == nullptr) return VersionNode::make(node_record_room(length) + (brings_alias ? kAliasSpare : 0));
  if ((brings_alias || !node->alias) && node->room >= node_record_room(length)) return node;
  return regrow_node(node, length, brings_alias);
}

// fill_node for a record that brings no alias text over a node that holds
// one: the text stays, behind the record.
void fill_node_keeping_alias(VersionNode* node, const uint8_t* record, int32_t length);

// Writes a record of length bytes (kRecordMin to kRecordMax) over the
// node's record: the bytes at record, zeros behind them, and the node's
// alias pointed at the text at offset alias_at of the record when that is
// not 0, or else kept.  The node must have node_room_for that record.
inline void fill_node(VersionNode* node, const uint8_t* record, int32_t length, size_t alias_at) {
  if (alias_at == 0 && node->alias) {
    fill_node_keeping_alias(node, record, length);
    return;
  }
  uint8_t* raw = node->record.raw;
  const size_t n = static_cast<size_t>(length);
  // The bytes behind the record are zeros: mostly fewer than 24 (an
  // alias's room to spare), which three stores of the node's last 24 bytes
  // clear before the record's bytes are copied over the front of them.
  constexpr size_t kZeroed = 24;
  static_assert(kRecordMin >= kZeroed);
  if (node->room - n <= kZeroed) {
    static constexpr uint64_t kZeros[kZeroed / 8] = {};
    std::memcpy(raw + node->room - kZeroed, kZeros, kZeroed);
  } else {
    std::memset(raw + n, 0, node->room - n);
  }
  std::memcpy(raw, record, n);
  if (n == kRecordMax) raw[kRecordMax - 1] = 0;
  if (alias_at != 0) node->alias.set(reinterpret_cast<const char*>(raw + alias_at));
}

// The record's first length() bytes in a zero-filled buffer, its last byte
// zero as read_record leaves it: a copy of a record that may be held in no
// more bytes than its length, as a node holds it.
VersionRecord copy_record(const VersionRecord& src);

// Frees a whole list, iteratively.
void free_version_list(VersionNode* first);
// The same for a list of the number of nodes given (0 when not known): a
// list that holds every node of the pool goes back to it at once, without
// a visit to its nodes.
void free_version_list(VersionNode* first, size_t nodes);

// Frees a list; its maker may tell how many nodes it has.  The count holds
// for the list the handle was made with, which no one changes: it is
// forgotten as that list is freed.
struct VersionListDeleter {
  mutable size_t nodes = 0;
  void operator()(VersionNode* first) const {
    free_version_list(first, nodes);
    nodes = 0;
  }
};
// Owning handle of a list, given by its first node.
using VersionList = std::unique_ptr<VersionNode, VersionListDeleter>;

// Reads the appended area, then the table area, merging records in name
// order; drops markers whose expiry lies before now.  Null when no record
// survives.
VersionList read_version_list(plat::Stream* s, const RfileHeader& header);
// The same with now given: markers that expired before now are dropped.
VersionList read_version_list(plat::Stream* s, const RfileHeader& header, int64_t now);

// Records of the areas the last read_version_list read whose record
// checksum (store/checksum.h) failed.  They enter the list as they read,
// so that a listing shows what is there; a check-out refuses a list with
// any, as a damaged record may have hidden the version it would take.
extern int64_t list_damaged_records;

// Inserts a copy of the record in buffer (which may be changed by the alias
// split) and answers the first node of the list afterwards.  The list owns
// the nodes; first may be null.  Walks the list from its first node, so a
// list built this way costs time quadratic in its length; read_version_list
// builds the same list in n log n.
VersionNode* list_insert(VersionNode* first, VersionRecord* buffer);

// Cuts name at its last '>' and answers the text after it, or null (name
// untouched) when it holds no '>'.
char* split_alias(char* name);

// Marker-clearing test: does the incoming record named other clear the
// marker named marker_name?
bool marker_cleared_by(const char* marker_name, const char* other);

// First record in list order whose version time equals t, or null.
const VersionRecord* find_by_version_time(const VersionNode* first, int32_t t);

// Orders two list entries by version time (qsort-style comparator over
// pointers to VersionNode pointers).
int by_version_time(const void* a, const void* b);

}  // namespace vorn
