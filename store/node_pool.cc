// The memory of version nodes: a list of a million records would
// otherwise cost a page fault for every ten nodes, and nodes scattered over
// the heap.
#include "store/node_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <new>
#include <vector>

#include "platform/sanitizer.h"
#include "store/version_list.h"

namespace vorn {

namespace {

// The node pool: blocks carved into nodes in order, and free lists of the
// nodes given back, one for each size (nodes are as long as their records,
// in steps of kNodeAlign bytes).  The first block, 512 KiB, keeps small
// pages, put in place a step at a time as far as nodes are carved: a huge
// page is cheap while the system has one at hand, but a process that
// starts after the machine has been idle was measured to wait milliseconds
// for one, and the lists of most histories fit in the first block.  The blocks after it,
// which only long lists reach, are 2 MiB each and asked for in huge pages,
// where one fault puts 2 MiB in place rather than one fault for every
// 4 KiB.  When the last live node goes, the blocks are carved
// again from the first, so that the nodes of the next list lie in the order
// they are made.  Single-threaded, like the programs; the pool holds on to
// its blocks until the process ends.
constexpr size_t kPoolBlock = size_t{2} << 20;
constexpr size_t kPoolFirstBlock = size_t{512} << 10;
constexpr size_t kNodeAlign = alignof(VersionNode);
// Sizes above this come from the heap: no node is as long.
constexpr size_t kPooledMax = 1024;

struct FreeNode {
  FreeNode* next;
};

struct PoolBlock {
  char* bytes;
  size_t size;
  size_t populated = 0;  // bytes from the start whose pages are in place
  bool huge = false;      // asked for in huge pages
};

// Fresh pages are asked of the system this many bytes at a time, before
// the nodes are carved from them, rather than one page fault at a time as
// the nodes are first written.
constexpr size_t kPopulateStep = size_t{64} << 10;

// Whether the page that ends the block is in place already.
bool last_page_present(const PoolBlock* b) {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  unsigned char present = 0;
  return b->size >= page && mincore(b->bytes + b->size - page, page, &present) == 0 && (present & 1) != 0;
}

// Puts the pages of the block's next step in place, when the system can.
void populate_next(PoolBlock* b) {
  const size_t n = std::min(kPopulateStep, b->size - b->populated);
#ifdef MADV_POPULATE_WRITE
  // Refused by older kernels: the pages then come with the first writes.
  const bool first = b->populated == 0;
  const bool placed = madvise(b->bytes + b->populated, n, MADV_POPULATE_WRITE) == 0;
  // A block in a huge page had the whole page put in place by its first
  // step: the steps after it would each be a system call that finds its
  // pages there already.
  if (first && placed && b->huge && last_page_present(b)) {
    b->populated = b->size;
    return;
  }
#endif
  b->populated += n;
}

struct NodePool {
  std::vector<PoolBlock> blocks;
  size_t block = 0;    // the block being carved
  size_t carved = 0;   // bytes of it handed out
  // The block being carved and the bytes of it populated, kept beside
  // carved, so that a node carved where pages are in place asks for
  // nothing else: null and 0 before the first block.
  char* bytes = nullptr;
  size_t ready = 0;
  size_t live = 0;     // nodes handed out and not given back
  FreeNode* free_nodes[kPooledMax / kNodeAlign + 1] = {};  // by size / kNodeAlign
};

[[gnu::always_inline]] inline NodePool& node_pool() {
  static NodePool& pool = *new NodePool;  // never destroyed: lists may outlive static destructors
  return pool;
}

// Under the address sanitizer every node is its own allocation, so that a
// use after free is still caught.
constexpr bool kPooled = !plat::kAddressSanitizer;

// With no node live, the blocks are carved again from the first.
void start_over(NodePool* pool) {
  std::fill(std::begin(pool->free_nodes), std::end(pool->free_nodes), nullptr);
  pool->block = 0;
  pool->carved = 0;
  pool->bytes = pool->blocks.empty() ? nullptr : pool->blocks[0].bytes;
  pool->ready = pool->blocks.empty() ? 0 : pool->blocks[0].populated;
}

bool pooled(size_t size) { return kPooled && size % kNodeAlign == 0 && size != 0 && size <= kPooledMax; }

// A node carved where the pages of the block being carved are not in
// place yet, or past its end.
[[gnu::noinline]] void* carve_node(NodePool& pool, size_t size) {
  if (pool.block < pool.blocks.size() && pool.carved + size > pool.blocks[pool.block].size) {
    ++pool.block;
    pool.carved = 0;
    pool.bytes = nullptr;
    pool.ready = 0;
  }
  if (pool.block == pool.blocks.size()) {
    const bool huge = !pool.blocks.empty();
    const size_t bytes = huge ? kPoolBlock : kPoolFirstBlock;
    void* block = std::aligned_alloc(bytes, bytes);
    if (block == nullptr) {
      // Taken from the heap and counted as a pooled node; once given back
      // it joins the free list.
      void* p = ::operator new(size);  // throws as new does
      ++pool.live;
      return p;
    }
#ifdef MADV_HUGEPAGE
    if (huge) madvise(block, bytes, MADV_HUGEPAGE);
#endif
    pool.blocks.push_back({static_cast<char*>(block), bytes, 0, huge});
    pool.carved = 0;
  }
  PoolBlock& b = pool.blocks[pool.block];
  while (pool.carved + size > b.populated) populate_next(&b);
  pool.bytes = b.bytes;
  pool.ready = b.populated;
  void* p = b.bytes + pool.carved;
  pool.carved += size;
  ++pool.live;
  return p;
}

}  // namespace

void* take_node_memory(size_t size) {
  if (!pooled(size)) return ::operator new(size);
  NodePool& pool = node_pool();
  FreeNode*& free_nodes = pool.free_nodes[size / kNodeAlign];
  if (free_nodes != nullptr) {
    FreeNode* node = free_nodes;
    free_nodes = node->next;
    ++pool.live;
    return node;
  }
  if (pool.carved + size > pool.ready) return carve_node(pool, size);
  void* p = pool.bytes + pool.carved;
  pool.carved += size;
  ++pool.live;
  return p;
}

void give_node_memory(void* p, size_t size) {
  if (p == nullptr) return;
  if (!pooled(size)) {
    ::operator delete(p);
    return;
  }
  NodePool& pool = node_pool();
  auto* node = static_cast<FreeNode*>(p);
  node->next = pool.free_nodes[size / kNodeAlign];
  pool.free_nodes[size / kNodeAlign] = node;
  if (--pool.live == 0) start_over(&pool);
}

bool give_all_node_memory(size_t nodes) {
  if (!kPooled) return false;
  NodePool& pool = node_pool();
  if (nodes == 0 || pool.live != nodes) return false;
  pool.live = 0;
  start_over(&pool);
  return true;
}

}  // namespace vorn
