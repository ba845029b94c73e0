#include "platform/huge_alloc.h"

#include <sys/mman.h>

#include <cstdint>

namespace plat {
namespace {

// Bytes mapped in front of the buffer, so that its first small_head bytes
// end on a huge-page boundary.
size_t lead_of(size_t small_head) { return small_head == 0 ? 0 : kHugePage - small_head % kHugePage; }

// The mapping's length: the lead and the buffer, in whole huge pages.
size_t mapped_of(size_t bytes, size_t small_head) {
  return (lead_of(small_head) + bytes + kHugePage - 1) / kHugePage * kHugePage;
}

}  // namespace

void* huge_alloc(size_t bytes, size_t small_head, bool populate) {
  if (bytes == 0 || bytes > SIZE_MAX / 2 - 2 * kHugePage) return nullptr;
  const size_t length = mapped_of(bytes, small_head);
  // One more huge page than needed, so that an aligned stretch fits; only
  // that stretch is kept.
  void* p = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(p);
  const uintptr_t aligned = (start + kHugePage - 1) & ~uintptr_t{kHugePage - 1};
  const size_t head = aligned - start;
  if (head > 0) ::munmap(p, head);
  ::munmap(reinterpret_cast<void*>(aligned + length), kHugePage - head);
  char* block = reinterpret_cast<char*>(aligned);
  const size_t lead = lead_of(small_head);
  // The huge pages begin behind the small head.
  const size_t small = lead == 0 ? 0 : kHugePage;
#ifdef MADV_HUGEPAGE
  if (length > small) ::madvise(block + small, length - small, MADV_HUGEPAGE);
#endif
#ifdef MADV_POPULATE_WRITE
  if (populate) ::madvise(block + lead, length - lead, MADV_POPULATE_WRITE);
#else
  (void)populate;
#endif
  return block + lead;
}

void huge_free(void* p, size_t bytes, size_t small_head) {
  if (p == nullptr) return;
  const size_t lead = lead_of(small_head);
  ::munmap(static_cast<char*>(p) - lead, mapped_of(bytes, small_head));
}

}  // namespace plat
