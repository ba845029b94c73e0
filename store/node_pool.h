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
// When nodes is the number of pooled objects taken and not given back, and
// they are to be given back, takes them all back at once, without a visit
// to any, and answers true; otherwise answers false and changes nothing.
bool give_all_node_memory(size_t nodes);

}  // namespace vorn
