// The ordering and linking of a version list's nodes at the end of a
// build: the chains merged and the nodes out of place linked into them, or
// the nodes sorted by name and linked again whole.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "store/key_sort.h"
#include "store/version_list_build_internal.h"

namespace vorn {
namespace list_build {
namespace {

bool name_less(const Made& a, const Made& b) { return name_cmp(a, b) < 0; }

// Orders list entries by name, and among equal names by their making.
bool made_before(const Made& a, const Made& b) {
  const int c = name_cmp(a, b);
  return c != 0 ? c < 0 : a.made < b.made;
}

// Sorts the nodes outright and links them: by their first eight name bytes
// in a few linear passes, which keep the order of making among equal
// words; then each stretch of equal words that is not in list order by the
// whole names is sorted.  Answers the first node.
VersionNode* sort_and_link(const MadeList& made) {
  const size_t n = made.size();
  std::vector<KeyedIndex> order;
  order.reserve(n);
  for (size_t i = 0; i < n; ++i) order.push_back({made[i].word[0], static_cast<uint32_t>(i)});
  sort_by_key(&order);
  // The entries of made are visited in the order of the sort, each far
  // from the last, and asked of memory this many ahead; so are the nodes,
  // once their addresses are listed in that order.
  constexpr size_t kAhead = 32;
  const std::unique_ptr<VersionNode*[]> nodes(new VersionNode*[n]);
  const auto before = [&](const KeyedIndex& x, const KeyedIndex& y) { return made_before(made[x.at], made[y.at]); };
  // A stretch of equal words is in list order unless one of its names
  // sorts before the one in front of it; one that is not is sorted.  A
  // word whose last byte is zero holds the whole name: those names are
  // equal.
  const auto put_in_order = [&](size_t lo, size_t hi) {
    std::sort(order.begin() + static_cast<ptrdiff_t>(lo), order.begin() + static_cast<ptrdiff_t>(hi), before);
    for (size_t i = lo; i < hi; ++i) nodes[i] = made[order[i].at].node;
  };
  size_t lo = 0;  // where the stretch of equal words began
  bool in_order = true;
  for (size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) __builtin_prefetch(&made[order[i + kAhead].at]);
    const Made& m = made[order[i].at];
    nodes[i] = m.node;
    if (i > 0 && order[i].key == order[lo].key) {
      if (in_order && (order[i].key & 0xff) != 0 && name_cmp(made[order[i - 1].at], m) > 0) in_order = false;
      continue;
    }
    if (!in_order) put_in_order(lo, i);
    lo = i;
    in_order = true;
  }
  if (!in_order) put_in_order(lo, n);
  for (size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) __builtin_prefetch(&nodes[i + kAhead]->next, 1);
    nodes[i]->next = i + 1 < n ? nodes[i + 1] : nullptr;
  }
  return n == 0 ? nullptr : nodes[0];
}

}  // namespace

// Links the nodes in the order of made, and answers the first.
VersionNode* link_in_order(const MadeList& made) {
  constexpr size_t kAhead = 8;  // nodes whose link is asked of memory ahead
  for (size_t i = 0; i < made.size(); ++i) {
    if (i + kAhead < made.size()) __builtin_prefetch(&made[i + kAhead].node->next, 1);
    made[i].node->next = i + 1 < made.size() ? made[i + 1].node : nullptr;
  }
  return made.empty() ? nullptr : made.front().node;
}

// Sorts the nodes by name, keeping the order of making among equal names,
// and links them.  The records of each area mostly come in name order: a
// few runs that are already in order are merged, two at a time; many are
// sorted outright.  Answers the first node.
constexpr size_t kMergedRunsMax = 16;

VersionNode* sort_by_name(MadeList* keys) {
  // The runs are looked for only as long as there may be few.
  std::vector<size_t> runs = {0};
  for (size_t i = 1; i < keys->size(); ++i)
    if (name_less((*keys)[i], (*keys)[i - 1])) {
      if (runs.size() == kMergedRunsMax) return sort_and_link(*keys);
      runs.push_back(i);
    }
  runs.push_back(keys->size());

  MadeList merged(keys->size());
  while (runs.size() > 2) {
    std::vector<size_t> next = {0};
    for (size_t r = 0; r + 1 < runs.size(); r += 2) {
      const size_t lo = runs[r], mid = runs[r + 1];
      const size_t hi = r + 2 < runs.size() ? runs[r + 2] : mid;
      // std::merge takes from the earlier run first among equal names.
      std::merge(keys->begin() + lo, keys->begin() + mid, keys->begin() + mid, keys->begin() + hi, merged.begin() + lo,
                 name_less);
      next.push_back(hi);
    }
    keys->swap(merged);
    runs.swap(next);
  }
  return link_in_order(*keys);
}

// Links the nodes out of place into the chain of the others (in list
// order, linked): each goes in front of the first chain node whose name
// sorts after its own, or was made after it among equal names.  Answers
// the first node.
VersionNode* link_into_chain(const std::vector<const Made*>& chain, const MadeList& made,
                             const std::vector<size_t>& out_of_place) {
  std::vector<const Made*> placed;
  placed.reserve(out_of_place.size());
  for (size_t i : out_of_place) placed.push_back(&made[i]);
  std::sort(placed.begin(), placed.end(), [](const Made* a, const Made* b) { return made_before(*a, *b); });

  VersionNode* first = chain.empty() ? nullptr : chain.front()->node;
  for (size_t i = 0; i < placed.size();) {
    // The run of placed nodes that go in front of the same chain node.
    const auto at = std::upper_bound(chain.begin(), chain.end(), placed[i],
                                     [](const Made* x, const Made* c) { return made_before(*x, *c); });
    size_t end = i + 1;
    while (end < placed.size() && (at == chain.end() || made_before(*placed[end], **at))) ++end;
    VersionNode** link = at == chain.begin() ? &first : &(*(at - 1))->node->next;
    *link = placed[i]->node;
    for (size_t j = i; j + 1 < end; ++j) placed[j]->node->next = placed[j + 1]->node;
    placed[end - 1]->node->next = at == chain.end() ? nullptr : (*at)->node;
    i = end;
  }
  return first;
}

// The chains merged in list order, their links made good: a node's link
// changes only where the node after it in the list comes from another
// chain.  The chains are taken in runs: the chain whose first node comes
// first gives every node up to the first node of the other chains, found
// by a search that widens from the run's start, so that a long chain
// beside short ones is passed over without a comparison per node.
std::vector<const Made*> merge_chains(const std::vector<std::vector<uint32_t>*>& chains, const MadeList& made) {
  std::vector<const Made*> merged;
  size_t total = 0;
  for (const auto* c : chains) total += c->size();
  merged.reserve(total);
  std::vector<size_t> at(chains.size(), 0);
  const auto head = [&](size_t c) -> const Made& { return made[(*chains[c])[at[c]]]; };
  for (;;) {
    // The chain whose first node comes first, and the chain of the node
    // that comes next among the other chains' first nodes.
    size_t best = SIZE_MAX, next = SIZE_MAX;
    for (size_t c = 0; c < chains.size(); ++c) {
      if (at[c] == chains[c]->size()) continue;
      if (best == SIZE_MAX || made_before(head(c), head(best))) {
        next = best;
        best = c;
      } else if (next == SIZE_MAX || made_before(head(c), head(next))) {
        next = c;
      }
    }
    if (best == SIZE_MAX) break;
    const std::vector<uint32_t>& chain = *chains[best];
    size_t end = chain.size();
    if (next != SIZE_MAX) {
      const Made& bound = head(next);
      const auto comes_first = [&](uint32_t i) { return made_before(made[i], bound); };
      // Every node before lo comes before bound; the node at hi, if any,
      // after it.
      size_t lo = at[best] + 1, hi = lo;
      for (size_t step = 1; hi < chain.size() && comes_first(chain[hi]); step *= 2) {
        lo = hi + 1;
        hi = lo + step;
      }
      hi = std::min(hi, chain.size());
      end = static_cast<size_t>(
          std::partition_point(chain.begin() + static_cast<ptrdiff_t>(lo), chain.begin() + static_cast<ptrdiff_t>(hi),
                               comes_first) -
          chain.begin());
    }
    // A run always follows one of another chain.
    if (!merged.empty()) merged.back()->node->next = made[chain[at[best]]].node;
    for (size_t i = at[best]; i < end; ++i) merged.push_back(&made[chain[i]]);
    at[best] = end;
  }
  return merged;
}

}  // namespace list_build
}  // namespace vorn
