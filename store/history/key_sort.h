// A stable sort of entries by a 64-bit key, in a few linear passes rather
// than n log n comparisons: for the long lists whose order a comparison
// sort would spend most of its time finding.
#pragma once

#include <cstdint>
#include <vector>

namespace vorn {

// An entry to sort: its key, and where the thing it stands for lies.
struct KeyedIndex {
  uint64_t key;
  uint32_t at;
};

// Sorts the entries by key, ascending; entries of equal keys keep the order
// they had.  Uses scratch memory of the entries' size.
void sort_by_key(std::vector<KeyedIndex>* entries);

}  // namespace vorn
