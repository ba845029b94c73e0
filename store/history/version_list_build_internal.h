// What the builders of version lists share: the making and filling of
// nodes (read_version_list's build and list_insert), and the entries of
// the build with their ordering and linking at its finish
// (version_list_link.cc).  Private to store/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "platform/huge_alloc.h"
#include "store/history/node_arena.h"
#include "store/history/version_list.h"

namespace vorn {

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
static_assert(node_bytes(2 * kRecordMax + 16) <= NodeArena::kMaxNode);

inline VersionNode::VersionNode(size_t bytes)
    : room(static_cast<uint16_t>(bytes - kNodeHeader)), record(VersionRecord::Unfilled{}) {}

inline VersionNode* VersionNode::make(size_t room, NodeArena* arena) {
  const size_t bytes = node_bytes(room);
  void* memory = arena != nullptr ? arena->take(bytes) : ::operator new(bytes);
  return ::new (memory) VersionNode(bytes);
}

// Frees a node made with arena (null: from the heap).
inline void free_node(VersionNode* node, NodeArena* arena) {
  if (arena == nullptr) {
    delete node;
  } else {
    NodeArena::give(node, node_bytes(node->room));
  }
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
// its place from the same arena: record, alias and link moved over, node
// freed.
VersionNode* regrow_node(VersionNode* node, int32_t length, bool brings_alias, NodeArena* arena);

// The node when it has the room to take a record of length bytes, or else
// a new one that has: made when node is null; otherwise regrow_node's
// copy, and the caller points whatever named node at it.
inline VersionNode* fit_node(VersionNode* node, int32_t length, bool brings_alias, NodeArena* arena) {
  if (node == nullptr) return VersionNode::make(node_record_room(length) + (brings_alias ? kAliasSpare : 0), arena);
  if ((brings_alias || !node->alias) && node->room >= node_record_room(length)) return node;
  return regrow_node(node, length, brings_alias, arena);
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

namespace list_build {

// A name's place in the sort: its first 24 bytes, up to the terminator and
// padded with zeros, as three numbers that order like the bytes, so that
// most comparisons need not reach the node.
constexpr int kKeyWords = 3;

// Memory for the entries of a long list, through plat::huge_alloc: the
// entries of a list of a hundred thousand records would otherwise come a
// 4 KiB page fault at a time.  The reserve is made from the file's size,
// so a short list often has a large buffer and touches only its first
// pages, which keep small pages.  A smaller buffer comes from the heap as
// usual.
template <class T>
struct EntryAllocator {
  using value_type = T;
  static constexpr size_t kHugeFrom = size_t{1} << 20;
  static constexpr size_t kSmallHead = size_t{512} << 10;

  EntryAllocator() = default;
  template <class U>
  EntryAllocator(const EntryAllocator<U>&) {}

  static bool huge(size_t n) { return n * sizeof(T) >= kHugeFrom; }
  T* allocate(size_t n) {
    if (!huge(n)) return static_cast<T*>(::operator new(n * sizeof(T)));
    void* p = plat::huge_alloc(n * sizeof(T), kSmallHead);
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) {
    if (!huge(n)) {
      ::operator delete(p);
      return;
    }
    plat::huge_free(p, n * sizeof(T), kSmallHead);
  }
  template <class U>
  bool operator==(const EntryAllocator<U>&) const {
    return true;
  }
};

// A node made, in the order of making, with what the build needs of it
// without a visit to the node: its sort key and whether it is a marker
// that may have expired.
struct Made {
  uint64_t word[kKeyWords];
  VersionNode* node;
  uint32_t made;  // place in the order of making
  uint32_t hash;  // of its name and domain, for the table
  int32_t mtime;
  bool marker;
};

using MadeList = std::vector<Made, EntryAllocator<Made>>;

// strcmp of the two names: negative, zero or positive.
inline int name_cmp(const Made& a, const Made& b) {
  for (int w = 0; w < kKeyWords; ++w)
    if (a.word[w] != b.word[w]) return a.word[w] < b.word[w] ? -1 : 1;
  // Equal first 24 bytes: names shorter than that are equal.
  if ((a.word[kKeyWords - 1] & 0xff) == 0) return 0;
  return std::strcmp(a.node->record.name() + 8 * kKeyWords, b.node->record.name() + 8 * kKeyWords);
}

// Links the nodes of made in list order, by name and among equal names in
// the order of making, and answers the first (null for none).
VersionNode* link_in_list_order(const MadeList& made);

}  // namespace list_build
}  // namespace vorn
