// The memory of version nodes: a list of a million records would otherwise
// cost a page fault for every ten nodes, and nodes scattered over the heap.
//
// An arena carves blocks into nodes in order.  Its first block, 512 KiB,
// keeps small pages, put in place 64 KiB at a time as far as nodes are
// carved: a huge page is cheap while the system has one at hand, but a
// process that starts after the machine has been idle was measured to wait
// milliseconds for one, and the lists of most histories fit in the first
// block.  The blocks after it, which only long lists reach, are 2 MiB each
// and asked for in huge pages, where one fault puts 2 MiB in place rather
// than one for every 4 KiB.  An arena that goes gives its blocks to a
// cache, from which the next arena takes them with their pages in place:
// a program that reads several lists, or a long list again and again,
// pays for the pages once.  The cache holds on to its blocks until the
// process ends.
#include "store/history/node_arena.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <new>

#include "platform/sanitizer.h"

#if defined(__has_include)
#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#endif
#endif

namespace vorn {
namespace {

constexpr size_t kFirstBlock = size_t{512} << 10;
constexpr size_t kHugeBlock = size_t{2} << 20;
// Fresh pages are asked of the system this many bytes at a time, before
// the nodes are carved from them, rather than one page fault at a time as
// the nodes are first written.
constexpr size_t kPopulateStep = size_t{64} << 10;
// Huge blocks the cache keeps; an arena that gives back more frees them.
constexpr size_t kCachedHugeMax = 128;

using Block = NodeArena::Block;

// Blocks given back by arenas that went: the first-block kind and the huge
// kind apart, the most recently given last.
struct BlockCache {
  std::vector<Block> first;
  std::vector<Block> huge;
};

BlockCache& block_cache() {
  static BlockCache& cache = *new BlockCache;  // never destroyed: lists may outlive static destructors
  return cache;
}

// Whether the page that ends the block is in place already.
bool last_page_present(const Block& b) {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  unsigned char present = 0;
  return b.size >= page && mincore(b.bytes + b.size - page, page, &present) == 0 && (present & 1) != 0;
}

// Puts the pages of the block's next step in place, when the system can.
void populate_next(Block* b) {
  const size_t n = std::min(kPopulateStep, b->size - b->populated);
#ifdef MADV_POPULATE_WRITE
  // Refused by older kernels: the pages then come with the first writes.
  const bool first = b->populated == 0;
  const bool placed = madvise(b->bytes + b->populated, n, MADV_POPULATE_WRITE) == 0;
  // A block in a huge page had the whole page put in place by its first
  // step: the steps after it would each be a system call that finds its
  // pages there already.
  if (first && placed && b->huge && last_page_present(*b)) {
    b->populated = b->size;
    return;
  }
#endif
  b->populated += n;
}

// The arena's next block: the first of its kind from the cache, or a new
// one.  Throws std::bad_alloc when there is none.
Block next_block(bool huge) {
  std::vector<Block>& cached = huge ? block_cache().huge : block_cache().first;
  if (!cached.empty()) {
    const Block b = cached.back();
    cached.pop_back();
    return b;
  }
  const size_t size = huge ? kHugeBlock : kFirstBlock;
  void* bytes = std::aligned_alloc(size, size);
  if (bytes == nullptr) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  if (huge) madvise(bytes, size, MADV_HUGEPAGE);
#endif
  return Block{static_cast<char*>(bytes), size, 0, huge};
}

}  // namespace

void NodeArena::poison(const void* p, size_t size) {
#if defined(ASAN_POISON_MEMORY_REGION)
  ASAN_POISON_MEMORY_REGION(p, size);
#else
  (void)p;
  (void)size;
#endif
}

void NodeArena::unpoison(const void* p, size_t size) {
#if defined(ASAN_UNPOISON_MEMORY_REGION)
  ASAN_UNPOISON_MEMORY_REGION(p, size);
#else
  (void)p;
  (void)size;
#endif
}

NodeArena::~NodeArena() {
  BlockCache& cache = block_cache();
  // Given back the last first, so that the next arena carves its blocks
  // in the order this one did.
  for (auto b = blocks_.rbegin(); b != blocks_.rend(); ++b) {
    poison(b->bytes, b->size);
    if (!b->huge) {
      cache.first.push_back(*b);
    } else if (cache.huge.size() < kCachedHugeMax) {
      cache.huge.push_back(*b);
    } else {
      unpoison(b->bytes, b->size);
      std::free(b->bytes);
    }
  }
}

// A node carved where the pages of the block being carved are not in
// place yet, or past its end.
void* NodeArena::take_slow(size_t size) {
  if (size > kMaxNode) throw std::bad_alloc();
  if (blocks_.empty() || carved_ + size > blocks_.back().size) {
    blocks_.reserve(blocks_.size() + 1);
    blocks_.push_back(next_block(!blocks_.empty()));
    carved_ = 0;
  }
  Block& b = blocks_.back();
  while (carved_ + size > b.populated) populate_next(&b);
  bytes_ = b.bytes;
  ready_ = b.populated;
  void* p = bytes_ + carved_;
  carved_ += size;
  unpoison(p, size);
  return p;
}

}  // namespace vorn
