#include "store/history/rfile_rebase.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "delta/encode.h"
#include "store/rfile/checksum.h"
#include "store/rfile/coding.h"
#include "store/rfile/record_walk.h"
#include "store/rfile/rfile_write.h"
#include "store/history/version_text.h"

namespace vorn {

namespace {

// The magic a current-format delta stream begins with.
constexpr char kCurrentDeltaMagic[] = "kz02";
// A delta this small that still rebuilds its version from the new base is
// kept as it is: a few instructions, which encoding anew could not shrink
// by much.
constexpr int64_t kKeepDeltaUpTo = 64;

// Texts up to this many bytes in all are kept from the first rebuild for
// the encoding; past it each version is rebuilt again when it is encoded.
constexpr int64_t kKeepTexts = int64_t{256} << 20;

// The names that selection reads as the base version.
constexpr const char* kBaseNames[] = {"BASE", "base"};

// One record of the old file, as walked.
struct OldRecord {
  std::string raw;       // its stored bytes
  VersionRecord read;    // as the record reader gives it (data_offset of inline data set)
  bool table = false;
  bool text = false;     // a version record
  int64_t text_size = 0;
  uint32_t text_crc = 0;
  std::string kept;      // its text, when kept
  bool has_kept = false;
};

bool read_exactly(plat::Stream* s, int64_t at, int64_t n, std::string* out) {
  out->resize(static_cast<size_t>(n));
  return n == 0 || plat::kqpread(s, out->data(), static_cast<size_t>(n), at) == n;
}

// Walks the area from `from`; in the table area up to the record that
// starts at or past `end`, in the appended area to the end of the file.
// False when a record cannot be read or fails its record checksum, or the
// walk does not end where the area does.
bool walk_area(plat::Stream* s, int64_t from, int64_t end, int64_t size, bool table, std::vector<OldRecord>* out) {
  RecordWalk walk;
  start_record_walk(&walk, s, from, size);
  int64_t at = from;
  OldRecord r;
  while (at < end && next_record(&walk, &r.read) != nullptr) {
    if (!read_exactly(s, at, r.read.length(), &r.raw) ||
        !record_checksum_ok(reinterpret_cast<const uint8_t*>(r.raw.data()), r.read.length()))
      return false;
    r.table = table;
    r.text = holds_text(r.read);
    // Aliases and markers stay byte for byte: they must have no data that
    // the new file would not hold.
    if (r.read.data_size() < 0 || (!r.text && r.read.data_size() != 0)) return false;
    out->push_back(r);
    at = walk.offset;
  }
  return at == end;
}

// The lines of text, each with its newline (the last one without, when
// the text does not end in one).
template <class Visit>
void for_each_line(std::string_view text, Visit visit) {
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    end = end == std::string_view::npos ? text.size() : end + 1;
    visit(text.substr(at, end - at));
    at = end;
  }
}

// Rebuilds the text of r from the old file into text (its bytes in
// text->bytes).  False when it fails.
bool rebuild(plat::Stream* s, const RfileHeader& header, const OldRecord& r, VersionText* text) {
  RfileHandle h;
  h.rfile_stream = s;
  h.header = header;
  return rebuild_version(h, r.read, text) == 0;
}

std::string_view view_of(const VersionText& t) {
  return std::string_view(reinterpret_cast<const char*>(t.bytes), static_cast<size_t>(t.size));
}

// The text of r: kept, or rebuilt into scratch.
bool text_of(plat::Stream* s, const RfileHeader& header, const OldRecord& r, VersionText* scratch,
             std::string_view* out) {
  if (r.has_kept) {
    *out = r.kept;
    return true;
  }
  if (!rebuild(s, header, r, scratch)) return false;
  *out = view_of(*scratch);
  return scratch->size == r.text_size && crc32c(0, scratch->bytes, static_cast<size_t>(scratch->size)) == r.text_crc;
}

}  // namespace

int64_t rebased_delta_total(const RfileHeader& header) {
  const int32_t v = decode_i32(header.raw + kRebaseWordAt);
  return v > 0 ? v : 0;
}

int64_t rebased_text_total(const RfileHeader& header) {
  const int32_t v = decode_i32(header.raw + kRebaseTextWordAt);
  return v > 0 ? v : 0;
}

bool rebase_checkpoint(int64_t versions) {
  if (versions < 1) return false;
  // A multiple of a quarter of the highest power of two in it: 4, 5, 6, 7,
  // 8, 10, 12, 14, 16, 20, ...
  int64_t high = 1;
  while (high <= versions / 2) high *= 2;
  return high < 4 || versions % (high / 4) == 0;
}

bool rebase_wanted(int64_t delta_total, int64_t newest_size, int64_t rebased_total, int64_t text_total,
                   int64_t rebased_text) {
  const int64_t since = std::max(rebased_total, newest_size);
  if (rebased_text >= INT32_MAX) return false;  // the word saturated: no more re-bases
  return delta_total >= kRebaseFrom && delta_total * 10 > since * kRebaseGrowthTenths &&
         2 * text_total >= 3 * rebased_text;
}

bool rebase_extends_wanted(int64_t versions, int64_t delta_total, int64_t rebased_total, int64_t file_size) {
  const int64_t added = delta_total - rebased_total;
  return versions >= 1 && versions % std::max<int64_t>(1, versions / 8) == 0 && added >= kRebaseFrom &&
         3 * added >= file_size;
}

bool rebase_pays(int64_t old_size, int64_t new_size) { return new_size * 16 <= old_size * 15; }

namespace {

// Reads the header of the rfile on s into header. False when s holds no
// rfile's header, its size is past what offsets address, or its areas do
// not lie within it.
bool read_plain_header(plat::Stream* s, int64_t size, RfileHeader* header) {
  if (s == nullptr || size < kHeaderSize || size > kRfileMax ||
      plat::kqpread(s, header->raw, kHeaderSize, 0) != kHeaderSize || std::memcmp(header->raw, "VORN", 4) != 0)
    return false;
  const int64_t append = header->append_offset();
  if (append < kHeaderSize || append > size || header->table_offset() < kHeaderSize ||
      header->table_end() < header->table_offset() || header->table_end() > size)
    return false;
  return true;
}

// The version records of the old file.
struct OldVersions {
  std::vector<size_t> at;                  // their places in the old records, in file order
  int bases = 0;                           // how many are marked VR_BASE
  const OldRecord* base_record = nullptr;  // the last one so marked
};

// Rebuilds (and so checks) every version of old from the old file, once:
// each text's size and CRC-32C are noted, and the texts kept while they
// fit in kKeepTexts.  False when a version fails to rebuild.
bool rebuild_versions(plat::Stream* s, const RfileHeader& header, std::vector<OldRecord>* old, OldVersions* out) {
  int64_t kept = 0;
  for (size_t i = 0; i < old->size(); ++i) {
    OldRecord& r = (*old)[i];
    if (!r.text) continue;
    if (r.read.is(VR_BASE)) {
      ++out->bases;
      out->base_record = &r;
    }
    VersionText t;
    if (!rebuild(s, header, r, &t)) return false;
    r.text_size = t.size;
    r.text_crc = crc32c(0, t.bytes, static_cast<size_t>(t.size));
    if (kept + t.size <= kKeepTexts) {
      r.kept.assign(view_of(t));
      r.has_kept = true;
      kept += t.size;
    }
    out->at.push_back(i);
  }
  return true;
}

// The versions newest first: by check-in time, a later record before an
// earlier one of the same time.
std::vector<size_t> newest_first(const std::vector<OldRecord>& old, const std::vector<size_t>& versions) {
  std::vector<size_t> order(versions.rbegin(), versions.rend());
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return old[a].read.st_ctime() > old[b].read.st_ctime(); });
  return order;
}

// The base text: the newest text, then lines of the older versions that
// it lacks, while the base stays within its limit (extra_limit bytes past
// the newest text, or when negative six times the newest text's size
// plus 16 KB).
// A line earns its place by the number of versions that hold it: one held
// by a single version costs the base what it saves that version's delta,
// so only lines of two versions or more are candidates, the most widely
// held first; those taken go in the order first met, newest versions
// first, so that lines that stood together stay together.  On relnotes
// (bench/store_size.sh) this gave 4.8 MB of base and deltas where taking
// each older version's missing lines in turn, newest first, gave 5.4 MB,
// for the same limit.  Lines are told apart by a 64-bit hash: a collision
// only leaves a line out, which costs bytes, never a text.  False when a
// text cannot be had or the base would pass kRfileMax.
bool build_base_text(plat::Stream* s, const RfileHeader& header, const std::vector<OldRecord>& old,
                     const std::vector<size_t>& order, int64_t extra_limit, std::string* out) {
  std::string& base = *out;
  std::hash<std::string_view> line_hash;
  if (order.empty()) return true;
  {
    VersionText scratch;
    std::string_view text;
    if (!text_of(s, header, old[order[0]], &scratch, &text)) return false;
    base.assign(text);
  }
  const int64_t extra = extra_limit >= 0 ? extra_limit : 6 * static_cast<int64_t>(base.size()) + (int64_t{16} << 10);
  const int64_t base_limit = std::min<int64_t>(kRfileMax, static_cast<int64_t>(base.size()) + extra);

  // The newest text's lines, and for every other line the versions that
  // hold it.  The candidates' bytes are collected up to a bound, past which
  // lines first met later are only left out.
  constexpr size_t kCandidateBytes = size_t{32} << 20;
  std::unordered_set<uint64_t> in_newest;
  for_each_line(base, [&](std::string_view line) { in_newest.insert(line_hash(line)); });
  struct Candidate {
    std::string line;
    int64_t versions = 0;
  };
  std::vector<Candidate> candidates;  // in the order first met
  std::unordered_map<uint64_t, size_t> candidate_of;
  size_t candidate_bytes = 0;
  std::unordered_set<uint64_t> in_version;
  for (size_t k = 1; k < order.size(); ++k) {
    VersionText scratch;
    std::string_view text;
    if (!text_of(s, header, old[order[k]], &scratch, &text)) return false;
    in_version.clear();
    for_each_line(text, [&](std::string_view line) {
      const uint64_t h = line_hash(line);
      if (in_newest.count(h) != 0 || !in_version.insert(h).second) return;
      auto it = candidate_of.find(h);
      if (it != candidate_of.end()) {
        ++candidates[it->second].versions;
      } else if (candidate_bytes + line.size() <= kCandidateBytes) {
        candidate_of.emplace(h, candidates.size());
        candidates.push_back(Candidate{std::string(line), 1});
        candidate_bytes += line.size();
      }
    });
  }

  // The most widely held first, those of equal count in the order first met.
  std::vector<size_t> rank;
  for (size_t i = 0; i < candidates.size(); ++i)
    if (candidates[i].versions >= 2) rank.push_back(i);
  std::stable_sort(rank.begin(), rank.end(),
                   [&](size_t a, size_t b) { return candidates[a].versions > candidates[b].versions; });
  std::vector<bool> taken(candidates.size(), false);
  int64_t size = static_cast<int64_t>(base.size());
  for (size_t i : rank) {
    const int64_t line = static_cast<int64_t>(candidates[i].line.size()) + 1;  // a newline may be needed
    if (size + line > base_limit) continue;
    taken[i] = true;
    size += line;
  }
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (!taken[i]) continue;
    if (!base.empty() && base.back() != '\n') base.push_back('\n');
    base += candidates[i].line;
  }
  return base.size() <= static_cast<size_t>(kRfileMax);
}

// The aliases that keep BASE and base where the VR_BASE record goes: the
// names (NAME>target) that no record of old holds yet, and the domains of
// old's records, in the order first met.
void base_alias_names(const std::vector<OldRecord>& old, const OldRecord& base_record,
                      std::vector<std::string>* alias_names, std::vector<int32_t>* domains) {
  for (const OldRecord& r : old) {
    if (std::find(domains->begin(), domains->end(), r.read.domain()) == domains->end())
      domains->push_back(r.read.domain());
  }
  for (const char* name : kBaseNames) {
    bool named = false;
    for (const OldRecord& r : old) {
      const char* n = r.read.name();
      const size_t len = std::strlen(name);
      // An alias's stored name reads NAME>target.
      if (std::strncmp(n, name, len) == 0 && (n[len] == '\0' || (r.read.is(VR_ALIAS) && n[len] == '>'))) named = true;
    }
    if (!named) alias_names->push_back(std::string(name) + ">" + base_record.read.name());
  }
}

// The LATEST aliases that no reader can see: those that a later one of
// the same domain supersedes.  The version list keeps one record of a name
// and domain, the one with the latest check-in time (the one read last
// among equal times; the appended area is read before the table area), so
// the others never reach a listing, a selection or a check-out, and a
// LATEST alias never clears a marker (a marker's name sorts after its
// text, the only name that clears it, so no insertion of LATEST passes
// one).  Every check-in leaves one, about 120 bytes: on a history of
// 1,000 versions 120 KB of a 660 KB file.  A domain's LATEST records are
// dropped only when every one of them is an alias with a target and a
// record checksum (a record without one, or one that is no alias, as
// readers may treat it otherwise, keeps them all), and only when the
// domains' LATEST nodes keep their order: nodes of one name stand in the
// order their first records were read, so when the first records would
// change that order, none is dropped.
std::vector<bool> superseded_latest(const std::vector<OldRecord>& old, size_t table_count) {
  std::vector<bool> drop(old.size(), false);
  // The records in the order the version list reads them.
  std::vector<size_t> read_order;
  for (size_t i = table_count; i < old.size(); ++i) read_order.push_back(i);
  for (size_t i = 0; i < table_count; ++i) read_order.push_back(i);
  struct Group {
    int32_t domain = 0;
    size_t first = 0;     // place in read order of its first record
    size_t survivor = 0;  // and of the one the list keeps
    bool droppable = true;
    std::vector<size_t> members;  // indices into old
  };
  std::vector<Group> groups;
  for (size_t place = 0; place < read_order.size(); ++place) {
    const OldRecord& r = old[read_order[place]];
    const char* name = r.read.name();
    const char* gt = r.read.is(VR_ALIAS) ? std::strrchr(name, '>') : nullptr;
    const std::string_view listed = gt != nullptr ? std::string_view(name, static_cast<size_t>(gt - name)) : name;
    if (listed != "LATEST") continue;
    auto g = std::find_if(groups.begin(), groups.end(), [&](const Group& x) { return x.domain == r.read.domain(); });
    if (g == groups.end()) {
      groups.push_back(Group{r.read.domain(), place, place, true, {}});
      g = groups.end() - 1;
    } else if (r.read.st_ctime() >= old[read_order[g->survivor]].read.st_ctime()) {
      g->survivor = place;
    }
    if (gt == nullptr || r.read.is(VR_MARKER) || !r.read.is(VR_RECORD_CHECKSUM)) g->droppable = false;
    g->members.push_back(place);
  }
  // The domains' order as read now, and as it would be read.
  std::vector<size_t> before(groups.size()), after(groups.size());
  for (size_t i = 0; i < groups.size(); ++i) before[i] = after[i] = i;
  std::sort(before.begin(), before.end(), [&](size_t a, size_t b) { return groups[a].first < groups[b].first; });
  auto kept_first = [&](const Group& g) { return g.droppable ? g.survivor : g.first; };
  std::sort(after.begin(), after.end(),
            [&](size_t a, size_t b) { return kept_first(groups[a]) < kept_first(groups[b]); });
  if (before != after) return drop;
  for (const Group& g : groups) {
    if (!g.droppable) continue;
    for (size_t place : g.members)
      if (place != g.survivor) drop[read_order[place]] = true;
  }
  return drop;
}

// The version r encoded as a delta against base, stored at *data_at: its
// record in out, no longer inline nor the base, pointing at the delta and
// sealed again as it was.  The delta goes onto deltas, *data_at past it,
// and both sizes into the plan's totals.  False when the text cannot be
// had or encoded, or the delta would pass kRfileMax.
bool rebase_version(plat::Stream* s, const RfileHeader& header, const std::string& base, bool base_extends,
                    const OldRecord& r, int64_t* data_at, std::string* deltas, RebasePlan* plan, RebasedRecord* out) {
  VersionText scratch;
  std::string_view text;
  std::string delta;
  if (!text_of(s, header, r, &scratch, &text)) return false;
  // A delta refers to the leading bytes of its source that its header
  // names, so where the new base begins with the old one, the old delta
  // rebuilds the same text from it: one that small is kept without
  // encoding the version again, and any other is kept when encoding anew
  // would not make it smaller.  A history that grows at its end (the
  // journal of bench/store_size.sh) so re-encodes only the versions checked
  // in since its last re-base.
  std::string kept;
  const bool keepable = base_extends && !r.read.is(VR_BASE) && r.read.data_size() >= 4 &&
                        read_exactly(s, r.read.data_offset(), r.read.data_size(), &kept) &&
                        kept.compare(0, 4, kCurrentDeltaMagic) == 0;
  if (keepable && static_cast<int64_t>(kept.size()) <= kKeepDeltaUpTo) {
    delta = std::move(kept);
  } else {
    if (!delta_encode(base, text, &delta)) return false;
    if (keepable && kept.size() <= delta.size()) delta = std::move(kept);
  }
  if (*data_at + static_cast<int64_t>(delta.size()) > kRfileMax) return false;
  VersionRecord rec(VersionRecord::Unfilled{});
  std::memset(rec.raw, 0, sizeof rec.raw);
  std::memcpy(rec.raw, r.raw.data(), r.raw.size());
  const bool sealed = rec.is(VR_RECORD_CHECKSUM);
  const bool was_base = rec.is(VR_BASE) || rec.is(VR_WAS_BASE);
  rec.set_flags((rec.flags() & ~(VR_INLINE | VR_BASE)) | (was_base ? VR_WAS_BASE : 0));
  rec.set_data_offset(static_cast<int32_t>(*data_at));
  rec.set_data_size(static_cast<int32_t>(delta.size()));
  if (rec.is(VR_CHECKSUM)) seal_version(&rec, text.data(), text.size(), delta.data(), delta.size());
  if (sealed) seal_record_bytes(rec.raw, rec.length());
  out->raw.assign(reinterpret_cast<const char*>(rec.raw), r.raw.size());
  *data_at += static_cast<int64_t>(delta.size());
  plan->delta_total += static_cast<int64_t>(delta.size());
  plan->text_total += static_cast<int64_t>(text.size());
  *deltas += delta;
  return true;
}

// The new records of old, in their order, into the plan, but for those
// drop marks: versions encoded against base with their deltas from
// *data_at on, the other records byte for byte.  Each kept text is let go once its record is done.  False when
// a version cannot be encoded.
bool rebase_records(plat::Stream* s, const RfileHeader& header, const std::string& base, bool base_extends,
                    std::vector<OldRecord>* old, const std::vector<bool>& drop, int64_t* data_at, std::string* deltas,
                    RebasePlan* plan) {
  for (size_t i = 0; i < old->size(); ++i) {
    if (drop[i]) continue;
    OldRecord& r = (*old)[i];
    RebasedRecord out;
    out.raw = r.raw;
    out.holds_text = r.text;
    out.text_size = r.text_size;
    out.text_crc = r.text_crc;
    if (r.text && !rebase_version(s, header, base, base_extends, r, data_at, deltas, plan, &out)) return false;
    r.kept.clear();
    r.kept.shrink_to_fit();
    r.has_kept = false;
    plan->records.push_back(std::move(out));
  }
  return true;
}

// The aliases of alias_names, one in each domain, after the plan's
// records.  False when a record cannot be built.
bool add_base_aliases(const std::vector<std::string>& alias_names, const std::vector<int32_t>& domains,
                      const OldRecord* base_record, RebasePlan* plan) {
  for (const std::string& name : alias_names) {
    for (int32_t domain : domains) {
      // The base version's stat block, checked in now, one second older:
      // in time order the alias stands just before the version, so that
      // offsets counted from the versions pass over it as before.
      StatBlock st = base_record->read.stat();
      if (st.st_mtime() > INT32_MIN) st.set(stat_off::st_mtime, st.st_mtime() - 1);
      VersionRecord alias;
      // VR_WAS_BASE marks it as the re-base's: selection and listings here
      // pass over it (is_base_alias), older readers read a plain alias.
      if (build_record(&alias, st, name.c_str(), 0, domain, VR_ALIAS | VR_WAS_BASE) < 0) return false;
      alias.set_domain(domain);
      VersionRecord sealed = sealed_record(alias);
      RebasedRecord out;
      out.raw.assign(reinterpret_cast<const char*>(sealed.raw), static_cast<size_t>(sealed.length()));
      plan->records.push_back(std::move(out));
    }
  }
  return true;
}

// The new file into plan->bytes: the header (areas moved, the re-base's
// totals noted), the base text, the deltas, then the table area's records
// (the first table_count) and the appended area's, from table_at on.
// False when it would pass kRfileMax or the delta total its 32-bit word.
bool assemble_file(const RfileHeader& header, const std::string& base, const std::string& deltas, int64_t table_at,
                   size_t table_count, int64_t size, RebasePlan* plan) {
  const int64_t base_at = kHeaderSize;
  int64_t table_bytes = 0, all_bytes = 0;
  for (size_t i = 0; i < plan->records.size(); ++i) {
    all_bytes += static_cast<int64_t>(plan->records[i].raw.size());
    if (i < table_count) table_bytes += static_cast<int64_t>(plan->records[i].raw.size());
  }
  if (table_at + all_bytes > kRfileMax || plan->delta_total > INT32_MAX) return false;
  RfileHeader h = header;
  h.set_table_offset(static_cast<int32_t>(table_at));
  h.set_table_end(static_cast<int32_t>(table_at + table_bytes));
  h.set_append_offset(static_cast<int32_t>(table_at + table_bytes));
  h.set_base_offset(static_cast<int32_t>(base_at));
  h.set_base_size(static_cast<int32_t>(base.size()));
  encode_i32(h.raw + kRebaseWordAt, static_cast<int32_t>(plan->delta_total));
  encode_i32(h.raw + kRebaseTextWordAt, static_cast<int32_t>(std::min<int64_t>(plan->text_total, INT32_MAX)));
  plan->bytes.reserve(static_cast<size_t>(table_at + all_bytes));
  plan->bytes.append(reinterpret_cast<const char*>(h.raw), kHeaderSize);
  plan->bytes += base;
  plan->bytes += deltas;
  for (const RebasedRecord& r : plan->records) plan->bytes += r.raw;
  plan->old_size = size;
  return true;
}

}  // namespace

bool plan_rebase(plat::Stream* s, int64_t size, RebasePlan* plan, int64_t extra_limit) {
  *plan = RebasePlan();
  RfileHeader header;
  if (!read_plain_header(s, size, &header)) return false;

  std::vector<OldRecord> old;
  if (!walk_area(s, header.table_offset(), header.table_end(), size, true, &old)) return false;
  const size_t table_count = old.size();
  if (!walk_area(s, header.append_offset(), size, size, false, &old)) return false;

  OldVersions versions;
  if (!rebuild_versions(s, header, &old, &versions)) return false;
  if (versions.at.empty() || versions.bases > 1) return false;

  std::string base;
  if (!build_base_text(s, header, old, newest_first(old, versions.at), extra_limit, &base)) return false;

  std::vector<std::string> alias_names;
  std::vector<int32_t> domains;
  if (versions.base_record != nullptr) base_alias_names(old, *versions.base_record, &alias_names, &domains);

  // The deltas follow the base text, and the records the deltas.
  int64_t data_at = kHeaderSize + static_cast<int64_t>(base.size());
  std::string deltas;
  const std::vector<bool> drop = superseded_latest(old, table_count);
  const size_t table_kept =
      static_cast<size_t>(std::count(drop.begin(), drop.begin() + static_cast<ptrdiff_t>(table_count), false));
  // Whether the new base begins with the old one.
  std::string old_base;
  const bool base_extends = header.base_size() > 0 && static_cast<size_t>(header.base_size()) <= base.size() &&
                            read_exactly(s, header.base_offset(), header.base_size(), &old_base) &&
                            base.compare(0, old_base.size(), old_base) == 0;
  if (!rebase_records(s, header, base, base_extends, &old, drop, &data_at, &deltas, plan)) return false;
  if (!add_base_aliases(alias_names, domains, versions.base_record, plan)) return false;
  plan->table_records = static_cast<int64_t>(table_kept);
  return assemble_file(header, base, deltas, data_at, table_kept, size, plan);
}

bool check_rebased(const RebasePlan& plan, plat::Stream* rebased) {
  const int64_t size = static_cast<int64_t>(plan.bytes.size());
  std::string got;
  if (rebased == nullptr || plat::kqsize(rebased) != size || !read_exactly(rebased, 0, size, &got) || got != plan.bytes)
    return false;
  RfileHeader header;
  std::memcpy(header.raw, got.data(), kHeaderSize);
  RfileHandle h;
  h.rfile_stream = rebased;
  h.header = header;

  // Both areas walked by the reader: the planned records, each version
  // rebuilt to the old text.
  size_t next = 0;
  auto walk = [&](int64_t from, int64_t end, size_t count) {
    RecordWalk w;
    start_record_walk(&w, rebased, from, size);
    VersionRecord r;
    int64_t at = from;
    for (size_t i = 0; i < count; ++i, ++next) {
      const RebasedRecord& want = plan.records[next];
      if (w.offset != at || next_record(&w, &r) == nullptr ||
          got.compare(static_cast<size_t>(at), want.raw.size(), want.raw) != 0 || holds_text(r) != want.holds_text)
        return false;
      if (want.holds_text) {
        VersionText t;
        if (rebuild_version(h, r, &t) != 0 || t.size != want.text_size ||
            crc32c(0, t.bytes, static_cast<size_t>(t.size)) != want.text_crc)
          return false;
      }
      at = w.offset;
    }
    return at == end;
  };
  const size_t table_count = static_cast<size_t>(plan.table_records);
  return walk(header.table_offset(), header.table_end(), table_count) &&
         walk(header.append_offset(), size, plan.records.size() - table_count);
}

}  // namespace vorn
