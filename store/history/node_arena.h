// Memory for the nodes of one version list, owned by the list's handle and
// freed whole with it: the nodes of a list lie together in the order they
// were made, and long lists sit in huge pages where the system offers them.
// Single-threaded.
#pragma once

#include <cstddef>
#include <vector>

namespace vorn {

class NodeArena {
 public:
  NodeArena() = default;
  // Frees every node at once, without a visit to any.
  ~NodeArena();
  NodeArena(const NodeArena&) = delete;
  NodeArena& operator=(const NodeArena&) = delete;

  // Memory for one node of size bytes (a multiple of 8, at most kMaxNode);
  // throws std::bad_alloc, as new does, when none can be had.
  void* take(size_t size) {
    if (carved_ + size <= ready_) {
      void* p = bytes_ + carved_;
      carved_ += size;
      unpoison(p, size);
      return p;
    }
    return take_slow(size);
  }
  // A node taken from this arena that is no longer used: its memory stays
  // with the arena until the arena goes (and under the address sanitizer,
  // any use of it is caught).
  static void give(void* p, size_t size) { poison(p, size); }

  static constexpr size_t kMaxNode = 2048;

  // One block the arena carves: from the block cache, so that the pages
  // a list put in place serve the next list without a fault.
  struct Block {
    char* bytes;
    size_t size;
    size_t populated;  // bytes from the start whose pages are in place
    bool huge;         // asked for in huge pages
  };

 private:
  void* take_slow(size_t size);
  static void poison(const void* p, size_t size);
  static void unpoison(const void* p, size_t size);

  std::vector<Block> blocks_;  // the last is being carved
  char* bytes_ = nullptr;      // the block being carved
  size_t carved_ = 0;          // bytes of it handed out
  size_t ready_ = 0;           // bytes of it whose pages are in place, up to its end
};

}  // namespace vorn
