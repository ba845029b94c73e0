// The version list: every surviving record of one rfile, in name order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "store/rfile/rfile.h"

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

class NodeArena;

// A node of the list.  Its record is its last member, and a node ends where
// the bytes it holds of its record end: room bytes of the record, at least
// its length bytes and a zero after them (a name without a terminator ends
// there).  Read the record through its accessors or as a const
// VersionRecord&, and copy it with copy_record, never whole.  Nodes are
// made by the list builders (store/history/version_list_build_internal.h).
struct VersionNode {
  NodeAlias alias;  // alias target of a VR_ALIAS record
  VersionNode* next = nullptr;
  uint16_t room;         // bytes of record the node holds
  VersionRecord record;  // the record as read, alias split applied: its first room bytes

  // A node whose record holds room bytes (rounded up) that the maker
  // writes itself, next and alias null: from arena, which frees it, or
  // from the heap when arena is null, freed with delete.
  static VersionNode* make(size_t room, NodeArena* arena);
  static void operator delete(VersionNode* node, std::destroying_delete_t);

  VersionNode(const VersionNode&) = delete;
  VersionNode& operator=(const VersionNode&) = delete;

 private:
  explicit VersionNode(size_t bytes);
  static void* operator new(size_t) = delete;
};

// The record's first length() bytes in a zero-filled buffer, its last byte
// zero as read_record leaves it: a copy of a record that may be held in no
// more bytes than its length, as a node holds it.
VersionRecord copy_record(const VersionRecord& src);

// Frees a whole list of heap nodes (list_insert's), iteratively.
void free_version_list(VersionNode* first);

// Frees a list: the arena its nodes came from, whole, without a visit to
// any node; a list without one is made of heap nodes, freed one by one.
// nodes is the list's number of nodes when its maker knows it, or 0.
struct VersionListDeleter {
  mutable size_t nodes = 0;
  mutable std::unique_ptr<NodeArena> arena;

  VersionListDeleter();
  VersionListDeleter(size_t count, std::unique_ptr<NodeArena> from);
  VersionListDeleter(VersionListDeleter&&) noexcept;
  VersionListDeleter& operator=(VersionListDeleter&&) noexcept;
  ~VersionListDeleter();
  void operator()(VersionNode* first) const;
};
// Owning handle of a list, given by its first node.
using VersionList = std::unique_ptr<VersionNode, VersionListDeleter>;

// Reads the appended area, then the table area, merging records in name
// order; drops markers whose expiry lies before now.  Null when no record
// survives.
VersionList read_version_list(plat::Stream* s, const RfileHeader& header);
// The same with now given: markers that expired before now are dropped.
VersionList read_version_list(plat::Stream* s, const RfileHeader& header, int64_t now);

// What a narrowed read (read_version_list_of) keeps of the records it
// passed over: where the last kRecent of them lie (their bytes are read
// again from the rfile when a name is recalled, which is rare, rather than
// copied as each is passed over), and for every older one two bits, set
// by its name, in a bitmap.  A name none of whose bits
// are set had no record among the older ones, so the recent copies hold
// every record of that name: the target of the newest LATEST, checked in
// just before it, is mostly found there without a second read.
struct PassedOver {
  static constexpr size_t kRecent = 32;
  // The bitmap has 2^word_bits words, 4 bits or more for each record the
  // file could hold (a record with no data behind it), up to 2 MiB (at
  // 10^6 names passed over, about one name in 60 is then a false
  // "maybe").  Sized to the file: 2 MiB made afresh for each check-out of
  // a 2,634-version history took it from 1.3 to 2.5 ms.
  static constexpr int kWordBitsMin = 6, kWordBitsMax = 18;
  int word_bits = kWordBitsMin;
  // A record passed over among the recent: where it lies in the file.
  struct Copy {
    int64_t at = 0;
    int32_t length = 0;
    int32_t data_offset = 0;
    uint64_t hash = 0;  // of the name up to an alias's split
  };
  plat::Stream* stream = nullptr;  // the rfile read
  std::vector<Copy> recent = std::vector<Copy>(kRecent);
  size_t count = 0;  // records passed over
  // A marker was kept whose name is none of the kept names and holds no
  // '<': the list may differ from the whole one there.
  bool plain_marker = false;
  std::vector<uint64_t> bits;  // 2^word_bits words
  int64_t now = 0;
};

// The list read_version_list builds, narrowed to the nodes of the given
// names (the name up to an alias's split), of every marker and of every
// name that holds a '<': each of those nodes is the one the whole list
// holds, in the same order, since a node takes only records of its own
// name and domain.  Every record of both areas is still read and checked
// (list_damaged_records), but only those get a node: a selection that
// needs no other name needs no other node.  exact is false when the
// narrowed list may differ from the whole one in those nodes (a marker
// whose name holds no '<' and is none of the names).
struct NarrowedList {
  VersionList list;
  bool exact = false;
  std::unique_ptr<PassedOver> passed;
};
NarrowedList read_version_list_of(plat::Stream* s, const RfileHeader& header, int64_t now,
                                  const std::vector<std::string>& names);

// Puts the nodes of one more name into a narrowed list, the ones the whole
// list holds, from the records it passed over: true when done (also when
// the name has no record), false when the name may have a record that was
// not kept (the list is then unchanged; read it again with the name).
bool recall_name(NarrowedList* narrowed, const std::string& name);

// Records of the areas the last read_version_list read whose record
// checksum (store/rfile/checksum.h) failed.  They enter the list as they read,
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

// Whether record r is one of the aliases BASE and base that a re-base
// writes for older readers: an alias flagged VR_WAS_BASE.
bool is_base_alias(const VersionRecord& r);

// Marker-clearing test: does the incoming record named other clear the
// marker named marker_name?
bool marker_cleared_by(const char* marker_name, const char* other);

// First record in list order whose version time equals t, or null.
const VersionRecord* find_by_version_time(const VersionNode* first, int32_t t);

// Orders two list entries by version time (qsort-style comparator over
// pointers to VersionNode pointers).
int by_version_time(const void* a, const void* b);

}  // namespace vorn
