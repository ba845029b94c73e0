// The version list: every surviving record of one rfile, in name order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "store/rfile.h"

namespace vorn {

// A node's record is its last member, so that a node can end where its
// record's bytes end: read it through its accessors or as a const
// VersionRecord&, and copy it with copy_record, never whole.
struct VersionNode {
  std::optional<std::string> alias;  // alias target of a VR_ALIAS record
  VersionNode* next = nullptr;
  VersionRecord record;              // the record as read, alias split applied

  VersionNode() = default;
  // A node whose record bytes the maker writes itself, all 360 of them.
  explicit VersionNode(VersionRecord::Unfilled u) : record(u) {}

  // Nodes come from the pool of store/node_pool.h and go back to it.
  static void* operator new(size_t size);
  static void operator delete(void* p, size_t size);
};

// The record's first length() bytes in a zero-filled buffer, its last byte
// zero as read_record leaves it: a copy of a record that may be held in no
// more bytes than its length, as a node holds it.
VersionRecord copy_record(const VersionRecord& src);

// Frees a whole list, iteratively.
void free_version_list(VersionNode* first);

struct VersionListDeleter {
  void operator()(VersionNode* first) const { free_version_list(first); }
};
// Owning handle of a list, given by its first node.
using VersionList = std::unique_ptr<VersionNode, VersionListDeleter>;

// Reads the appended area, then the table area, merging records in name
// order; drops markers whose expiry lies before now.  Null when no record
// survives.
VersionList read_version_list(plat::Stream* s, const RfileHeader& header);
// The same with now given: markers that expired before now are dropped.
VersionList read_version_list(plat::Stream* s, const RfileHeader& header, int64_t now);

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
