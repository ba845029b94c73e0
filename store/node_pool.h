// Memory for version nodes, from a pool of large blocks: the nodes of a
// list lie together in the order they were made, and long lists sit in huge
// pages where the system offers them.  Single-threaded.
#pragma once

#include <cstddef>

namespace vorn {

// Memory for one object of size bytes: from the pool when size is a
// multiple of a VersionNode's alignment up to a bound no node passes, from
// the heap otherwise.
void* take_node_memory(size_t size);
// Gives back what take_node_memory answered for the same size.
void give_node_memory(void* p, size_t size);

}  // namespace vorn
