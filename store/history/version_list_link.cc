// The linking of a version list's nodes at the end of a build: in the
// order they were made, a few runs in list order merged, or after one
// stable sort of the entries by name.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "store/history/key_sort.h"
#include "store/history/version_list_build_internal.h"

namespace vorn {
namespace list_build {
namespace {

// Orders list entries by name, and among equal names by their making.
bool made_before(const Made& a, const Made& b) {
  const int c = name_cmp(a, b);
  return c != 0 ? c < 0 : a.made < b.made;
}

// Links the nodes in the order of made, and answers the first.
VersionNode* link_as_made(const MadeList& made) {
  constexpr size_t kAhead = 8;  // nodes whose link is asked of memory ahead
  for (size_t i = 0; i < made.size(); ++i) {
    if (i + kAhead < made.size()) __builtin_prefetch(&made[i + kAhead].node->next, 1);
    made[i].node->next = i + 1 < made.size() ? made[i + 1].node : nullptr;
  }
  return made.empty() ? nullptr : made.front().node;
}

// Links the nodes made[lo, hi) each to the next; the last is left as it is.
void link_range(const MadeList& made, size_t lo, size_t hi) {
  constexpr size_t kAhead = 8;  // nodes whose link is asked of memory ahead
  for (size_t i = lo; i + 1 < hi; ++i) {
    if (i + kAhead < hi) __builtin_prefetch(&made[i + kAhead].node->next, 1);
    made[i].node->next = made[i + 1].node;
  }
}

// The end of the stretch of made[lo, hi) from lo on whose nodes come
// before bound, lo's node being one of them.
size_t stretch_end(const MadeList& made, size_t lo, size_t hi, const Made& bound) {
  const auto comes_first = [&](const Made& m) { return made_before(m, bound); };
  // Every node before from comes before bound; the node at to, if any,
  // after it.
  size_t from = lo + 1, to = from;
  for (size_t step = 1; to < hi && comes_first(made[to]); step *= 2) {
    from = to + 1;
    to = from + step;
  }
  to = std::min(to, hi);
  while (from < to) {
    const size_t mid = from + (to - from) / 2;
    if (comes_first(made[mid]))
      from = mid + 1;
    else
      to = mid;
  }
  return from;
}

// The entries in list order, as places in made: by their first eight name
// bytes in a few linear passes, which keep the order of the entries among
// equal words; then each stretch of equal words that is not in list order
// (by the whole names, and among equal names by their making: the entries
// of the strays lie behind the others) is sorted.
std::vector<KeyedIndex> sorted_order(const MadeList& made) {
  const size_t n = made.size();
  std::vector<KeyedIndex> order;
  order.reserve(n);
  for (size_t i = 0; i < n; ++i) order.push_back({made[i].word[0], static_cast<uint32_t>(i)});
  sort_by_key(&order);
  const auto before = [&](const KeyedIndex& x, const KeyedIndex& y) { return made_before(made[x.at], made[y.at]); };
  // The entries of made are visited in the order of the sort, each far
  // from the last, and asked of memory this many ahead.
  constexpr size_t kAhead = 32;
  size_t lo = 0;  // where the stretch of equal words began
  bool in_order = true;
  for (size_t i = 1; i <= n; ++i) {
    if (i + kAhead < n) __builtin_prefetch(&made[order[i + kAhead].at]);
    if (i < n && order[i].key == order[lo].key) {
      if (in_order && made_before(made[order[i].at], made[order[i - 1].at])) in_order = false;
      continue;
    }
    if (!in_order)
      std::sort(order.begin() + static_cast<ptrdiff_t>(lo), order.begin() + static_cast<ptrdiff_t>(i), before);
    lo = i;
    in_order = true;
  }
  return order;
}

// The entries in list order, as places in made, from the runs that begin
// at run_begins (each in list order): merged two by two, the runs of a
// pass lying side by side, until one is left.  A merge takes the earlier
// run's entry among equal ones, so entries of equal names keep the order
// of their making.  n log(runs) comparisons: for histories whose names
// come in many runs, such as revput's date names (a run ends at every
// new year and at "mm.dd.yy:10"), where the sort by the first eight name
// bytes ties on every name of one day.
std::vector<KeyedIndex> merged_order(const MadeList& made, const std::vector<size_t>& run_begins) {
  const size_t n = made.size();
  std::vector<uint32_t> from(n), to(n);
  for (size_t i = 0; i < n; ++i) from[i] = static_cast<uint32_t>(i);
  std::vector<size_t> begins(run_begins);
  begins.push_back(n);
  const auto before = [&](uint32_t x, uint32_t y) { return made_before(made[x], made[y]); };
  while (begins.size() > 2) {
    std::vector<size_t> next;
    next.reserve(begins.size() / 2 + 2);
    size_t r = 0;
    for (; r + 2 < begins.size(); r += 2) {
      next.push_back(begins[r]);
      std::merge(from.begin() + static_cast<ptrdiff_t>(begins[r]), from.begin() + static_cast<ptrdiff_t>(begins[r + 1]),
                 from.begin() + static_cast<ptrdiff_t>(begins[r + 1]), from.begin() + static_cast<ptrdiff_t>(begins[r + 2]),
                 to.begin() + static_cast<ptrdiff_t>(begins[r]), before);
    }
    if (r + 1 < begins.size()) {
      // An odd run out: copied as it is.
      next.push_back(begins[r]);
      std::copy(from.begin() + static_cast<ptrdiff_t>(begins[r]), from.begin() + static_cast<ptrdiff_t>(begins[r + 1]),
                to.begin() + static_cast<ptrdiff_t>(begins[r]));
    }
    next.push_back(n);
    begins.swap(next);
    from.swap(to);
  }
  std::vector<KeyedIndex> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = {0, from[i]};
  return order;
}

// Links the nodes in the order given, and answers the first.
VersionNode* link_sorted(const MadeList& made, const std::vector<KeyedIndex>& order) {
  const size_t n = order.size();
  // The nodes are visited far from each other: their addresses are listed
  // in order first, and each asked of memory this many ahead.
  constexpr size_t kAhead = 32;
  const std::unique_ptr<VersionNode*[]> nodes(new VersionNode*[n]);
  for (size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) __builtin_prefetch(&made[order[i + kAhead].at]);
    nodes[i] = made[order[i].at].node;
  }
  for (size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) __builtin_prefetch(&nodes[i + kAhead]->next, 1);
    nodes[i]->next = i + 1 < n ? nodes[i + 1] : nullptr;
  }
  return n == 0 ? nullptr : nodes[0];
}


// The runs merged in list order and linked, taken a stretch at a time: the
// run whose first node comes first gives every node up to the first node
// of the other runs, found by a search that widens from the stretch's
// start, so that a long run beside short ones is passed over without a
// comparison per node, and its nodes are linked as they were made.
VersionNode* link_runs(const MadeList& made, const std::vector<size_t>& run_begins) {
  const size_t runs = run_begins.size();
  std::vector<size_t> at(run_begins), end(runs);
  for (size_t r = 0; r < runs; ++r) end[r] = r + 1 < runs ? run_begins[r + 1] : made.size();
  VersionNode* first = nullptr;
  VersionNode** link = &first;
  for (;;) {
    // The run whose first node comes first, and the run of the node that
    // comes next among the other runs' first nodes.
    size_t best = SIZE_MAX, next = SIZE_MAX;
    for (size_t r = 0; r < runs; ++r) {
      if (at[r] == end[r]) continue;
      if (best == SIZE_MAX || made_before(made[at[r]], made[at[best]])) {
        next = best;
        best = r;
      } else if (next == SIZE_MAX || made_before(made[at[r]], made[at[next]])) {
        next = r;
      }
    }
    if (best == SIZE_MAX) break;
    const size_t stop = next == SIZE_MAX ? end[best] : stretch_end(made, at[best], end[best], made[at[next]]);
    *link = made[at[best]].node;
    link_range(made, at[best], stop);
    link = &made[stop - 1].node->next;
    at[best] = stop;
  }
  *link = nullptr;
  return first;
}

}  // namespace

// The entries mostly come as a few runs in list order: each area's records
// in name order, a name checked in late, an alias such as LATEST moved
// after every check-in.  Up to kLinkedRunsMax runs are merged; more are
// merged or sorted.  Measured with revget -p on a history of 2,634 check-ins (each
// a version and LATEST, three runs): the sort cost 0.3 ms of 1.4.
//
// More runs than that, up to one in kEntriesPerMergedRun entries, are
// merged two by two (merged_order); more still, as records in no order
// at all, are sorted.  Measured with revget -n on that history checked in
// with revput's date names (25 runs), by callgrind: the link took 748,000
// instructions sorted, 390,000 merged, of 3.7 million.
VersionNode* link_in_list_order(const MadeList& made) {
  constexpr size_t kLinkedRunsMax = 16;
  constexpr size_t kEntriesPerMergedRun = 16;
  const size_t merged_runs_max = std::max<size_t>(kLinkedRunsMax, made.size() / kEntriesPerMergedRun);
  std::vector<size_t> run_begins = {0};
  for (size_t i = 1; i < made.size(); ++i) {
    if (!made_before(made[i], made[i - 1])) continue;
    if (run_begins.size() == merged_runs_max) return link_sorted(made, sorted_order(made));
    run_begins.push_back(i);
  }
  if (run_begins.size() == 1) return link_as_made(made);
  if (run_begins.size() <= kLinkedRunsMax) return link_runs(made, run_begins);
  return link_sorted(made, merged_order(made, run_begins));
}

}  // namespace list_build
}  // namespace vorn
