// What the two halves of the version list build share: the per-record
// merge in version_list_build.cc and the ordering and linking of the nodes
// at the finish in version_list_link.cc.  Private to store/.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "store/version_list.h"

namespace vorn {
namespace list_build {

// A name's place in the sort: its first 24 bytes, up to the terminator and
// padded with zeros, as three numbers that order like the bytes, so that
// most comparisons need not reach the node.
constexpr int kKeyWords = 3;

// Memory for the entries of a long list, in huge pages where the system
// offers them: the entries of a list of a hundred thousand records would
// otherwise come a 4 KiB page fault at a time (some 1.25 us each, where a
// whole huge page costs 40 to 50 us).  A buffer of kHugeFrom bytes or more
// is placed so that its first kSmallHead bytes keep small pages and the
// rest starts on a 2 MiB boundary, asked for in huge pages: the reserve is
// made from the file's size, so a short list often has a large buffer and
// touches only its first pages, and a huge page was measured to cost a
// process that starts after the machine has been idle milliseconds.  A
// smaller buffer comes from the heap as usual.
template <class T>
struct EntryAllocator {
  using value_type = T;
  static constexpr size_t kHuge = size_t{2} << 20;
  static constexpr size_t kHugeFrom = size_t{1} << 20;
  static constexpr size_t kSmallHead = size_t{512} << 10;
  // Bytes of the allocation in front of the buffer: the buffer's first
  // kSmallHead bytes then end on a 2 MiB boundary.
  static constexpr size_t kLead = kHuge - kSmallHead;

  EntryAllocator() = default;
  template <class U>
  EntryAllocator(const EntryAllocator<U>&) {}

  static bool huge(size_t n) { return n * sizeof(T) >= kHugeFrom; }
  T* allocate(size_t n) {
    if (!huge(n)) return static_cast<T*>(::operator new(n * sizeof(T)));
    const size_t bytes = (kLead + n * sizeof(T) + kHuge - 1) / kHuge * kHuge;
    char* base = static_cast<char*>(::operator new(bytes, std::align_val_t{kHuge}));
#ifdef MADV_HUGEPAGE
    madvise(base + kHuge, bytes - kHuge, MADV_HUGEPAGE);
#endif
    return reinterpret_cast<T*>(base + kLead);
  }
  void deallocate(T* p, size_t n) {
    if (!huge(n)) {
      ::operator delete(p);
      return;
    }
    ::operator delete(reinterpret_cast<char*>(p) - kLead, std::align_val_t{kHuge});
  }
  template <class U>
  bool operator==(const EntryAllocator<U>&) const {
    return true;
  }
};

// A node made, in the order of making, with what the finish needs of it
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

// The ordering and linking of the finish (version_list_link.cc).
VersionNode* link_in_order(const MadeList& made);
VersionNode* sort_by_name(MadeList* keys);
VersionNode* link_into_chain(const std::vector<const Made*>& chain, const MadeList& made,
                             const std::vector<size_t>& out_of_place);
std::vector<const Made*> merge_chains(const std::vector<std::vector<uint32_t>*>& chains, const MadeList& made);

}  // namespace list_build
}  // namespace vorn
