// Selection expressions over a version list.
#include "store/history/select.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/format.h"
#include "platform/timefmt.h"
#include "store/diag.h"
#include "store/history/marker.h"

namespace vorn {

namespace {

constexpr int kTbufSize = 128;

// What the last selection found wrong with a time window; see
// last_selection_problem.
std::string selection_problem;

// The forms a window's date is read in, for the reason line.
constexpr char kDateForms[] =
    "write \"Jun 30 2026 10:20\", \"Jun 30 10:20\", \"Jun 30 2026 10:20:59\" or \"Jun 30 10:20:59\"";

// A text quoted for a reason line; a long one is cut.
std::string quoted(const std::string& text) {
  constexpr size_t kShown = 64;
  if (text.size() <= kShown) return "\"" + text + "\"";
  return "\"" + text.substr(0, kShown) + "...\"";
}

// The reason for an alternative whose window is no date.  typed is the
// alternative as given, before its offset was cut off at cut (npos when it
// has none); date_fault what the date reader found wrong with a date that
// fits a form, or empty.
std::string window_problem(const std::string& typed, size_t cut, const std::string& date_fault) {
  const size_t open = typed.find_first_of("<[");
  const size_t close = typed.find_first_of(">]", open + 1);
  if (close == std::string::npos)
    return quoted(typed.substr(open)) + " has no closing bracket: end the window with ']' or '>'";
  const std::string content = typed.substr(open + 1, close - open - 1);
  // A '-' or '+' inside the brackets started an offset and cut the window.
  if (cut != std::string::npos && cut > open && cut < close)
    return quoted(content) + " is not a date: " + kDateForms + "; a '-' or '+' starts an offset";
  if (!date_fault.empty()) return quoted(content) + " is not a date (" + date_fault + "): " + kDateForms;
  return quoted(content) + " is not a date: " + kDateForms;
}

// Keeps the first problem of a selection.
void note_selection_problem(std::string problem) {
  if (selection_problem.empty()) selection_problem = std::move(problem);
}

// Whether a record takes part in a selection made with these flags.
bool counts(const VersionRecord& r, int flags) {
  // The aliases BASE and base of a re-based rfile are there for older
  // readers; here the version flagged VR_WAS_BASE stands for BASE itself.
  if (r.is(VR_ALIAS) && is_base_alias(r)) return false;
  return (flags & kSelectSkipMarkers) == 0 || !r.is(VR_MARKER);
}

// How far ahead in memory a walk asks for nodes.  The builder makes a
// list's nodes one after the other from the pool's blocks, so that they
// mostly lie in memory in list order: the bytes a few nodes on are then
// the ones the walk needs next, and asking for them while a node is looked
// at keeps it from waiting on each link in turn (a walk over 10^5 nodes
// just built: about 1.4 -> 0.9 ms here).  Where the guess is wrong it costs
// the asking only; a prefetch never faults.  Further ahead does worse.
constexpr size_t kWalkAhead = 2048;

inline void ask_ahead(const VersionNode* n) {
  __builtin_prefetch(reinterpret_cast<const char*>(n) + kWalkAhead);
}

// Every kSampleStride-th candidate is kept for the name search.
constexpr size_t kSampleStride = 32;

// What one walk over a list gathers for a selection made with some flags.
// The records that take part (the candidates) stand in list order, which
// is ascending name order (unsigned bytes, a prefix first): a name is found
// by a binary search over every kSampleStride-th of them and a walk of at
// most that many from the sample before it.  Beside them: their number,
// the first and the last, the first VR_BASE one, and every marker of the
// list in list order whatever the flags, for the marker lookup of the
// chosen version.  A list of 10^5 records is then walked once, and keeps
// no array of all its nodes unless an alternative needs them by time.
struct ListIndex {
  int flags = 0;
  size_t count = 0;
  const VersionNode* first = nullptr;
  const VersionNode* last = nullptr;
  const VersionNode* first_base = nullptr;
  std::vector<const VersionNode*> samples;  // candidates 0, kSampleStride, 2 * kSampleStride, ...
  std::vector<const VersionNode*> markers;
};

// One walk over the list; hint is its number of nodes when known, or 0.
ListIndex index_list(const VersionNode* list, int flags, size_t hint) {
  ListIndex index;
  index.flags = flags;
  index.samples.reserve(hint / kSampleStride + 1);
  const bool skip_markers = (flags & kSelectSkipMarkers) != 0;
  size_t count = 0;
  const VersionNode* last = nullptr;
  for (const VersionNode* n = list; n != nullptr; n = n->next) {
    ask_ahead(n);
    const uint32_t f = n->record.flags();
    if ((f & VR_MARKER) != 0) {
      index.markers.push_back(n);
      if (skip_markers) continue;
    }
    if ((f & VR_ALIAS) != 0 && is_base_alias(n->record)) continue;  // as counts() says
    if (count % kSampleStride == 0) index.samples.push_back(n);
    if ((f & (VR_BASE | VR_WAS_BASE)) != 0 && index.first_base == nullptr) index.first_base = n;
    last = n;
    ++count;
  }
  index.count = count;
  index.first = index.samples.empty() ? nullptr : index.samples.front();
  index.last = last;
  return index;
}

// Every candidate in list order, for an alternative that needs them sorted.
std::vector<const VersionNode*> every_candidate(const ListIndex& index) {
  std::vector<const VersionNode*> cands;
  cands.reserve(index.count);
  for (const VersionNode* n = index.first; n != nullptr; n = n->next) {
    ask_ahead(n);
    if (counts(n->record, index.flags)) cands.push_back(n);
  }
  return cands;
}

// The first candidate whose name does not sort before name, or null.
const VersionNode* first_not_below(const ListIndex& index, const char* name) {
  size_t lo = 0, hi = index.samples.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (std::strcmp(index.samples[mid]->record.name(), name) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // samples[lo - 1] sorts before name and samples[lo] does not: the walk
  // passes at most kSampleStride candidates.
  const VersionNode* n = lo > 0 ? index.samples[lo - 1] : index.first;
  for (; n != nullptr; n = n->next) {
    if (counts(n->record, index.flags) && std::strcmp(n->record.name(), name) >= 0) return n;
  }
  return nullptr;
}

// Calls visit for each candidate named name, in list order, until it
// answers false.  Nodes of one name stand together, one per domain.
template <typename Visit>
void for_each_named(const ListIndex& index, const char* name, Visit visit) {
  for (const VersionNode* n = first_not_below(index, name); n != nullptr; n = n->next) {
    if (std::strcmp(n->record.name(), name) != 0) return;
    if (counts(n->record, index.flags) && !visit(n)) return;
  }
}

// The answer for a name no candidate has: BASE (or base) falls back to the
// first VR_BASE candidate, which first_base() finds, and says so when there
// is none; LATEST to the last candidate; other names find none.  Both
// lookups, over the candidates in an array and over an index, answer
// through it.
template <typename Found, typename FirstBase>
Found name_fallback(const char* name, FirstBase first_base, Found last, Found none) {
  if (std::strcmp(name, "BASE") == 0 || std::strcmp(name, "base") == 0) {
    const Found base = first_base();
    if (base == none) diag_log(0, "can find the base");
    return base;
  }
  if (std::strcmp(name, "LATEST") == 0) return last;
  return none;
}

// find_name_index's answer when no record of the name matched.
int name_fallback(const VersionNode* const* cands, int count, const char* name) {
  auto first_base = [&] {
    for (int i = 0; i < count; ++i) {
      if (cands[i]->record.is(VR_BASE) || cands[i]->record.is(VR_WAS_BASE)) return i;
    }
    return -1;
  };
  return name_fallback(name, first_base, count > 0 ? count - 1 : -1, -1);
}

// The record of the name itself among the candidates in list order: the
// first of the name in the domain, or with domain 0 the last of the name;
// null, and no fallback, when there is none.
const VersionNode* find_named(const ListIndex& index, const char* name, int domain) {
  const VersionNode* found = nullptr;
  for_each_named(index, name, [&](const VersionNode* n) {
    if (domain == 0 || n->record.domain() == domain) found = n;
    return domain == 0 || found == nullptr;
  });
  return found;
}

// find_name_index over the candidates in list order, answering the node:
// find_named's, then the same fallbacks, from what the index walk noted.
const VersionNode* find_in_name_order(const ListIndex& index, const char* name, int domain) {
  if (name == nullptr || *name == '\0') name = "LATEST";
  if (const VersionNode* found = find_named(index, name, domain)) return found;
  return name_fallback(name, [&] { return index.first_base; }, index.last,
                       static_cast<const VersionNode*>(nullptr));
}

// resolve_alias over the candidates of an index made with the same
// kSelectSkipMarkers bit.
const VersionRecord* resolve_in(const ListIndex& index, const char* name, int flags, int depth) {
  if (depth > kAliasDepthMax || name == nullptr) return nullptr;
  const VersionNode* node = nullptr;
  for_each_named(index, name, [&](const VersionNode* n) {
    node = n;
    return false;
  });
  if (node == nullptr) return nullptr;
  if (node->record.is(VR_ALIAS) && (flags & kSelectFollowAlias) != 0) {
    if (!node->alias) return nullptr;  // an alias without a target stands for nothing
    return resolve_in(index, node->alias->c_str(), flags, depth + 1);
  }
  return &node->record;
}

// select_latest over an index's candidates.
const VersionRecord* latest_in(const ListIndex& index, int domain) {
  const VersionRecord* chosen = nullptr;
  for_each_named(index, "LATEST", [&](const VersionNode* n) {
    const VersionRecord& r = n->record;
    if (domain != 0) {
      if (r.domain() != domain) return true;
      chosen = &r;
      return false;
    }
    if (chosen == nullptr || r.st_mtime() > chosen->st_mtime()) chosen = &r;
    return true;
  });
  if (chosen != nullptr) return chosen;
  for (const VersionNode* n = index.first; n != nullptr; n = n->next) {
    ask_ahead(n);
    const VersionRecord& r = n->record;
    if (counts(r, index.flags) && (chosen == nullptr || r.st_mtime() > chosen->st_mtime())) chosen = &r;
  }
  return chosen;
}

// Sorts the candidates by ascending version time.  Equal times keep list
// order, so a selection over equal times is reproducible.  What is sorted
// is one number per candidate, its time (offset to order as unsigned) above
// its place in the list: the sort then stays in one array instead of
// reaching into every node at each comparison, and equal times stay in
// list order.
void sort_by_version_time(std::vector<const VersionNode*>* cands) {
  std::vector<uint64_t> keys(cands->size());
  for (size_t i = 0; i < keys.size(); ++i) {
    const uint32_t t = static_cast<uint32_t>((*cands)[i]->record.st_mtime()) ^ 0x80000000u;
    keys[i] = (static_cast<uint64_t>(t) << 32) | static_cast<uint32_t>(i);
  }
  std::sort(keys.begin(), keys.end());
  std::vector<const VersionNode*> sorted(cands->size());
  for (size_t i = 0; i < keys.size(); ++i) sorted[i] = (*cands)[keys[i] & 0xffffffffu];
  cands->swap(sorted);
}

// The offset count after the sign: leading blanks, an optional sign, digits;
// no digits give 0.  Saturates instead of overflowing.
long long read_count(const char* p) {
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '-' || *p == '+') negative = (*p++ == '-');
  long long v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (v < INT_MAX) v = v * 10 + (*p - '0');
  }
  if (v > INT_MAX) v = INT_MAX;
  return negative ? -v : v;
}

// Length of the first blank-delimited word of text.
size_t first_word_length(const char* text) {
  while (std::isspace(static_cast<unsigned char>(*text))) ++text;
  size_t n = 0;
  while (text[n] != '\0' && !std::isspace(static_cast<unsigned char>(text[n]))) ++n;
  return n;
}

int32_t clamp_time(time_t t) {
  if (t > INT32_MAX) return INT32_MAX;
  if (t < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(t);
}

// Rebuilds a date from its fields and answers what tmdate makes of it; a
// date it cannot read leaves its reason in *fault (when that is still
// empty).  The answer is used all the same.
int32_t bound_time(const char* which, const char* month, int day, int year, int hour, int minute,
                   int second, std::string* fault) {
  char tbuf[kTbufSize];
  if (year != 0) {
    plat::kqsprintf(tbuf, sizeof tbuf, "%s %d %d %d:%d:%d", month, day, year, hour, minute, second);
  } else {
    plat::kqsprintf(tbuf, sizeof tbuf, "%s %d %d:%d:%d", month, day, hour, minute, second);
  }
  diag_log(3, "tbuf [%s] %s", which, tbuf);
  std::string why;
  const time_t t = plat::tmdate(tbuf, nullptr, 0, &why);
  if (!why.empty() && fault->empty()) *fault = why;
  return clamp_time(t);
}

// pattern2time; *fault receives what the date reader found wrong with a
// date that fits one of the forms (the window then still counts as read).
int read_window(const char* alt, int32_t* lower, int32_t* upper, std::string* fault) {
  diag_log(5, "pattern2time ++ [%s]", alt);
  const char* open = std::strpbrk(alt, "<[");
  if (open == nullptr) return -1;
  const bool from = (*open == '[');

  const char* start = open + 1;
  const char* close = std::strpbrk(start, ">]");
  if (close == nullptr) return -1;  // the alternative ends before the bracket closes
  const bool to = (*close == ']');
  const size_t len = static_cast<size_t>(close - start);
  if (len > static_cast<size_t>(kWindowMax)) {
    diag_log(5, "can't scan --");
    return -1;
  }
  char content[kWindowMax + 1];
  std::memcpy(content, start, len);
  content[len] = '\0';
  diag_log(5, "parsing s<%s> from<%d> to <%d>", content, from ? 1 : 0, to ? 1 : 0);

  // The month word lands in a 12-byte buffer; a longer word is unreadable
  // rather than cut (a cut word could leave digits that read as the day).
  if (first_word_length(content) > static_cast<size_t>(kMonthMax)) {
    diag_log(5, "can't scan --");
    return -1;
  }

  char month[kMonthMax + 1];
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  auto reset = [&] {
    month[0] = '\0';
    day = year = hour = minute = second = 0;
  };
  bool scanned = false;
  reset();
  if (plat::kqsscanf(content, "%11s %d %d %d:%d:%d", month, &day, &year, &hour, &minute, &second) == 6) {
    scanned = true;
  }
  if (!scanned) {
    reset();
    scanned = plat::kqsscanf(content, "%11s %d %d:%d:%d", month, &day, &hour, &minute, &second) == 5;
  }
  if (!scanned) {
    reset();
    scanned = plat::kqsscanf(content, "%11s %d %d %d:%d", month, &day, &year, &hour, &minute) == 5;
  }
  if (!scanned) {
    reset();
    scanned = plat::kqsscanf(content, "%11s %d %d:%d", month, &day, &hour, &minute) == 4;
  }
  if (!scanned) {
    diag_log(5, "can't scan --");
    return -1;
  }

  *lower = from ? bound_time("from", month, day, year, hour, minute, second, fault) : 0;
  *upper = to ? bound_time("to", month, day, year, hour, minute, second == 0 ? 59 : second, fault)
              : kTimeMax;
  return from ? 1 : 0;
}

}  // namespace

int pattern2time(const char* alt, int32_t* lower, int32_t* upper) {
  std::string fault;
  return read_window(alt, lower, upper, &fault);
}

const char* last_selection_problem() { return selection_problem.c_str(); }

void report_selection_problem(const char* path) {
  if (selection_problem.empty()) return;
  diag_reason(path, "%s", selection_problem.c_str());
  selection_problem.clear();
}

int scan_window(const VersionNode* const* sorted, int count, int32_t lower, int32_t upper,
                int domain, int first) {
  int found = -1;
  for (int i = 0; i < count; ++i) {
    const VersionRecord& r = sorted[i]->record;
    if (r.st_mtime() > upper) break;
    if (r.st_mtime() < lower) continue;
    if (domain != 0 && r.domain() != domain) continue;
    if (first == 1) return i;
    found = i;
  }
  return found;
}

int find_name_index(const VersionNode* const* cands, int count, const char* name, int domain) {
  if (name == nullptr || *name == '\0') name = "LATEST";
  int last = -1;
  for (int i = 0; i < count; ++i) {
    const VersionRecord& r = cands[i]->record;
    // The first bytes differ for most records: no call for those.
    if (r.name()[0] != name[0] || std::strcmp(r.name(), name) != 0) continue;
    if (domain != 0) {
      if (r.domain() == domain) return i;
    } else {
      last = i;
    }
  }
  if (last >= 0) return last;
  return name_fallback(cands, count, name);
}

namespace {

// An alternative's offset: it starts at the first '-', or failing that the
// first '+', where the alternative's body is cut off.
struct Offset {
  char sign = 0;  // 0: none
  long long count = 0;
  size_t cut = std::string::npos;  // where it stood in the alternative
};

Offset cut_offset(char* body) {
  Offset offset;
  char* mark = std::strchr(body, '-');
  if (mark == nullptr) mark = std::strchr(body, '+');
  if (mark == nullptr) return offset;
  offset.sign = *mark;
  offset.cut = static_cast<size_t>(mark - body);
  *mark = '\0';
  offset.count = read_count(mark + 1);
  return offset;
}

// The place count steps from found through n candidates in time order, or
// -1 past either end.
int move_by(const Offset& offset, int found, int n) {
  if (offset.sign == 0 || offset.count == 0) return found;
  const long long moved = offset.sign == '+' ? found + offset.count : found - offset.count;
  return moved < 0 || moved >= n ? -1 : static_cast<int>(moved);
}

// eval_selection over an index's candidates; answers the chosen node or
// null.  Names are looked up in list order through the index until an
// alternative needs the candidates by version time: then they are gathered
// in one more walk and sorted, once.
const VersionNode* eval_in(const ListIndex& index, const char* expr, int domain) {
  selection_problem.clear();
  if (expr == nullptr) return nullptr;
  const size_t expr_len = std::strlen(expr);
  if (expr_len > static_cast<size_t>(kExprMax)) return nullptr;

  const int n = static_cast<int>(index.count);
  std::vector<const VersionNode*> by_time;
  bool sorted = false;
  auto ensure_sorted = [&] {
    if (!sorted) {
      by_time = every_candidate(index);
      sort_by_version_time(&by_time);
      sorted = true;
    }
  };

  char copy[kExprMax + 1];
  std::memcpy(copy, expr, expr_len + 1);
  char* alts[kMaxAlternatives];
  const int nalts = split_fields(copy, alts, kMaxAlternatives, '/');

  for (int a = 0; a < nalts; ++a) {
    char* body = alts[a];
    // A window keeps the alternative as typed, to say what is wrong with it.
    std::string typed;
    if (std::strpbrk(body, "<[") != nullptr) typed = body;

    const Offset offset = cut_offset(body);
    const size_t cut = offset.cut;
    if (offset.sign != 0) ensure_sorted();

    int index_found;
    if (std::strpbrk(body, "<[") != nullptr) {
      int32_t lower = 0, upper = 0;
      std::string fault;
      const int first = read_window(body, &lower, &upper, &fault);
      if (first < 0) {
        note_selection_problem(window_problem(typed, cut, fault));
        continue;
      }
      ensure_sorted();
      index_found = scan_window(by_time.data(), n, lower, upper, domain, first);
      if (index_found < 0 && !fault.empty()) note_selection_problem(window_problem(typed, cut, fault));
    } else if (sorted) {
      index_found = find_name_index(by_time.data(), n, body, domain);
    } else {
      // In list order, and without an offset: the node is the answer.
      if (const VersionNode* node = find_in_name_order(index, body, domain)) return node;
      continue;
    }
    if (index_found < 0) continue;
    index_found = move_by(offset, index_found, n);
    if (index_found < 0) continue;
    return by_time[static_cast<size_t>(index_found)];
  }
  return nullptr;
}

}  // namespace

const VersionNode* select_node(const VersionNode* list, const char* expr, int domain, int flags,
                               size_t nodes) {
  selection_problem.clear();
  if (expr == nullptr || std::strlen(expr) > static_cast<size_t>(kExprMax)) return nullptr;
  return eval_in(index_list(list, flags, nodes), expr, domain);
}

int eval_selection(const VersionNode* list, const char* expr, int domain,
                   const VersionRecord** out, int flags) {
  const VersionNode* node = select_node(list, expr, domain, flags);
  if (node == nullptr) return -1;
  if (out != nullptr) *out = &node->record;
  return 0;
}

int select_latest(const VersionNode* list, int domain, const VersionRecord** out, int flags) {
  const VersionRecord* chosen = latest_in(index_list(list, flags, 0), domain);
  if (chosen == nullptr) return -1;
  if (out != nullptr) *out = chosen;
  return 0;
}

const VersionRecord* resolve_alias(const VersionNode* list, const char* name, int flags,
                                   int depth) {
  if (depth > kAliasDepthMax || name == nullptr) return nullptr;
  // The list is in name order: past the name, no node has it.
  const VersionNode* node = list;
  for (; node != nullptr; node = node->next) {
    const int order = std::strcmp(node->record.name(), name);
    if (order > 0) return nullptr;
    if (order == 0 && counts(node->record, flags)) break;
  }
  if (node == nullptr) return nullptr;
  if (node->record.is(VR_ALIAS) && (flags & kSelectFollowAlias) != 0) {
    if (!node->alias) return nullptr;  // an alias without a target stands for nothing
    return resolve_alias(list, node->alias->c_str(), flags, depth + 1);
  }
  return &node->record;
}

namespace {

// Is expr one alternative that is a name, without an offset: the choice
// is then a record of that name, or a fallback over the whole list.
bool plain_name(const char* expr) {
  return expr != nullptr && *expr != '\0' && std::strlen(expr) <= static_cast<size_t>(kExprMax) &&
         std::strpbrk(expr, "/-+<[") == nullptr;
}

// How following an alias chain among the kept names ended.
enum class ChainEnd { kResolved, kFailed, kReadAgain };

// The record the narrowed list gives for the choice: expr's record by name
// (or the latest, without expr), when it is of the wanted name and in the
// domain; null otherwise.
inline const VersionRecord* choose_kept(const ListIndex& index, const char* expr, const char* wanted, int domain) {
  const VersionRecord* chosen = nullptr;
  if (expr != nullptr) {
    // No fallback here: one over a narrowed list would not be the whole
    // list's, and would say "can find the base" for a base it cannot see.
    const VersionNode* node = find_named(index, wanted, domain);
    if (node != nullptr) chosen = &node->record;
  } else {
    chosen = latest_in(index, domain);
  }
  if (chosen == nullptr) return nullptr;
  if (std::strcmp(chosen->name(), wanted) != 0 || (domain != 0 && chosen->domain() != domain)) return nullptr;
  return chosen;
}

// resolve_in from the alias *chosen, with each name checked to be kept: a
// name not yet kept is recalled from the records just passed over (the
// index then rebuilt), and when that cannot be, it is added to names and
// the list must be read again.  On kResolved *chosen is the record the
// chain ends at.
inline ChainEnd follow_kept_chain(NarrowedList* narrowed, ListIndex* index, std::vector<std::string>* names, int flags,
                                  const VersionRecord** chosen) {
  const char* name = (*chosen)->name();
  for (int depth = 0;; ++depth) {
    if (depth > kAliasDepthMax) return ChainEnd::kFailed;
    if (std::find(names->begin(), names->end(), name) == names->end()) {
      // Mostly the records just passed over hold the name's records;
      // else the list is read again with the name kept.
      const std::string next(name);
      names->push_back(next);
      if (!recall_name(narrowed, next)) return ChainEnd::kReadAgain;
      *index = index_list(narrowed->list.get(), flags, narrowed->list.get_deleter().nodes);
      name = names->back().c_str();
    }
    const VersionNode* node = nullptr;
    for_each_named(*index, name, [&](const VersionNode* n) {
      node = n;
      return false;
    });
    if (node == nullptr) return ChainEnd::kFailed;
    if (!node->record.is(VR_ALIAS)) {
      *chosen = &node->record;
      return ChainEnd::kResolved;
    }
    if (!node->alias) return ChainEnd::kFailed;
    name = node->alias->c_str();
  }
}

// Hands the choice to the caller who asked for the list: the record, its
// marker and the narrowed list itself.
inline void deliver_kept(NarrowedList* narrowed, const ListIndex& index, const VersionRecord* chosen,
                         const VersionRecord** out, VersionList* list_out, const VersionRecord** marker_out) {
  if (list_out == nullptr) return;
  if (out != nullptr) *out = chosen;
  if (marker_out != nullptr)
    *marker_out = find_marker_among(index.markers.data(), index.markers.size(), chosen->name());
  *list_out = std::move(narrowed->list);
}

// select_version over a list narrowed to the names the choice needs: the
// expression's name (or LATEST), then each name along the alias chain, a
// name not yet kept reading the list again with it.  Every node of a kept
// name is the whole list's, so a choice found among them by name is the
// whole list's choice.  False, with nothing delivered, when the choice
// would come from a fallback over the whole list (no record of the name
// in the domain), or fails: the caller then reads the whole list.
bool select_narrowed(plat::Stream* s, const RfileHeader& header, const char* expr, int domain,
                     const VersionRecord** out, int flags, VersionList* list_out,
                     const VersionRecord** marker_out) {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  const char* wanted = expr != nullptr ? expr : "LATEST";
  std::vector<std::string> names{wanted};
  // Each read adds one name of the chain, which has at most
  // kAliasDepthMax + 2 names.
  for (int reads = 0; reads < kAliasDepthMax + 3; ++reads) {
    NarrowedList narrowed = read_version_list_of(s, header, now, names);
    if (!narrowed.exact || narrowed.list.get() == nullptr) return false;
    ListIndex index = index_list(narrowed.list.get(), flags, narrowed.list.get_deleter().nodes);
    const VersionRecord* chosen = choose_kept(index, expr, wanted, domain);
    if (chosen == nullptr) return false;
    if (chosen->is(VR_ALIAS) && (flags & kSelectFollowAlias) != 0) {
      const ChainEnd end = follow_kept_chain(&narrowed, &index, &names, flags, &chosen);
      if (end == ChainEnd::kFailed) return false;
      if (end == ChainEnd::kReadAgain) continue;
    }
    deliver_kept(&narrowed, index, chosen, out, list_out, marker_out);
    return true;
  }
  return false;
}

}  // namespace

int select_version(plat::Stream* s, const RfileHeader& header, const char* expr, int domain,
                   const VersionRecord** out, int flags, VersionList* list_out,
                   const VersionRecord** marker_out) {
  if (out != nullptr) *out = nullptr;
  if (marker_out != nullptr) *marker_out = nullptr;
  selection_problem.clear();
  if ((flags & kSelectChosenOnly) != 0 && (expr == nullptr || plain_name(expr)) &&
      select_narrowed(s, header, expr, domain, out, flags, list_out, marker_out))
    return 0;
  VersionList local = read_version_list(s, header);
  const VersionNode* list = local.get();
  const size_t nodes = local.get_deleter().nodes;
  if (list_out != nullptr) *list_out = std::move(local);
  if (list == nullptr) return -1;

  const ListIndex index = index_list(list, flags, nodes);
  const VersionRecord* chosen = nullptr;
  if (expr != nullptr) {
    const VersionNode* node = eval_in(index, expr, domain);
    if (node != nullptr) chosen = &node->record;
  } else {
    chosen = latest_in(index, domain);
  }
  if (chosen == nullptr) return -1;

  if (chosen->is(VR_ALIAS) && (flags & kSelectFollowAlias) != 0) {
    chosen = resolve_in(index, chosen->name(), flags & (kSelectFollowAlias | kSelectSkipMarkers), 0);
    if (chosen == nullptr) return -1;
  }
  // Without list_out the list dies with this call, so nothing may point into it.
  if (list_out != nullptr) {
    if (out != nullptr) *out = chosen;
    if (marker_out != nullptr)
      *marker_out = find_marker_among(index.markers.data(), index.markers.size(), chosen->name());
  }
  return 0;
}

const VersionRecord* find_record(const VersionNode* list, const char* name) {
  if (name == nullptr) return nullptr;
  for (const VersionNode* node = list; node != nullptr; node = node->next) {
    const int order = std::strcmp(node->record.name(), name);
    if (order == 0) return &node->record;
    if (order > 0) break;  // in name order: no node further on has the name
  }
  return nullptr;
}

const VersionRecord* select_checkout_version(const RfileHandle& handle, const char* expr, int domain,
                                             const char* name, VersionList* list,
                                             const VersionRecord** marker, bool whole_list) {
  const VersionRecord* record = nullptr;
  const int selected =
      select_version(handle.rfile_stream, handle.header, expr, domain, &record,
                     kSelectFollowAlias | kSelectSkipMarkers | (whole_list ? 0 : kSelectChosenOnly), list, marker);
  if (list_damaged_records > 0) {
    // A damaged record may be a newer version, a LATEST alias or a marker
    // that the selection would have taken: no choice from this list holds.
    if (marker != nullptr) *marker = nullptr;
    diag_log(0, "<ERR> %s(%s) checkout ", handle.path, expr != nullptr ? expr : "LATEST");
    diag_reason(handle.path, "record checksum mismatch");
    return nullptr;
  }
  if (selected != 0 || record == nullptr) {
    diag_log(0, "<ERR> %s(%s) not existed", name, expr != nullptr ? expr : "LATEST");
    // The reason: a date that could not be read, or that nothing matches.
    if (*last_selection_problem() != '\0')
      report_selection_problem(name);
    else
      diag_reason(handle.path, "%s",
                  list == nullptr || list->get() == nullptr ? "holds no version" : "no version matches the selection");
    return nullptr;
  }
  return record;
}

}  // namespace vorn
