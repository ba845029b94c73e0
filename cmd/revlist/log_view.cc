/*
 * Turns an rfile's version list into readable log text. log_rfile has log_entries collect the
 * versions, sort them and attach the aliases and markers that lead to each, then settles an
 * optional selection and prints what format_log_entry makes of the chosen entries. Entries hold
 * pointers to the list's records instead of copies, so the list must outlive them, and the same
 * pointers serve to match aliases, markers and the selection to their entries.
 */
#include "cmd/revlist/log_view.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <unordered_map>

#include "platform/format.h"
#include "platform/ids.h"
#include "platform/timefmt.h"
#include "store/history/marker.h"
#include "store/history/select.h"

namespace vorn {

namespace {

constexpr int kFollow = kSelectFollowAlias | kSelectSkipMarkers;

// The text with control characters but the tab shown as backslash and
// three octal digits, so that a message cannot move the terminal about.
std::string shown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // The unsigned value keeps bytes from 0x80 up out of the first test, so UTF-8 text passes
    // unchanged. An escape byte, 0x1b, becomes \033.
    if ((u < 0x20 && u != '\t') || u == 0x7f) {
      char octal[5];
      std::snprintf(octal, sizeof octal, "\\%03o", u);
      out += octal;
    } else {
      out += c;
    }
  }
  return out;
}

bool is_version(const VersionRecord& r) { return !r.is(VR_ALIAS) && !r.is(VR_MARKER); }

void add_once(std::vector<std::string>* names, const std::string& name) {
  if (std::find(names->begin(), names->end(), name) == names->end()) names->push_back(name);
}

}  // namespace

std::string log_date(int32_t t, bool iso) {
  char buffer[64];
  const time_t when = t;
  struct tm local;
  // A time that cannot be converted or formatted is shown as its plain number of seconds.
  if (localtime_r(&when, &local) == nullptr) return std::to_string(t);
  const size_t n = std::strftime(buffer, sizeof buffer, iso ? "%Y-%m-%d %H:%M:%S %z" : "%a %b %e %H:%M:%S %Y %z",
                                 &local);
  return n == 0 ? std::to_string(t) : std::string(buffer, n);
}

std::vector<LogEntry> log_entries(const VersionNode* list, bool iso) {
  std::vector<LogEntry> entries;
  for (const VersionNode* n = list; n != nullptr; n = n->next) {
    if (!is_version(n->record)) continue;
    LogEntry e;
    e.version = &n->record;
    e.note = read_note(n->record);
    entries.push_back(std::move(e));
  }
  // List order is name order; the reverse of it among equal times puts
  // the later name first.
  std::reverse(entries.begin(), entries.end());
  // The sort must be stable to keep the reversed order among equal times: A at 10, B at 20 and C
  // at 10 are reversed to C, B, A and end as B, C, A.
  std::stable_sort(entries.begin(), entries.end(), [](const LogEntry& a, const LogEntry& b) {
    return a.version->st_ctime() > b.version->st_ctime();
  });
  // The map points into entries, so it is filled only after the sorting, and entries must not grow
  // or be reordered while it is in use.
  std::unordered_map<const VersionRecord*, LogEntry*> by_record;
  for (LogEntry& e : entries) by_record.emplace(e.version, &e);
  auto entry_of = [&](const VersionRecord* r) -> LogEntry* {
    const auto it = by_record.find(r);
    return it == by_record.end() ? nullptr : it->second;
  };
  for (const VersionNode* n = list; n != nullptr; n = n->next) {
    const VersionRecord& r = n->record;
    if (r.is(VR_ALIAS)) {
      // A re-base's BASE and base aliases are there for older readers.
      if (!n->alias || is_base_alias(r)) continue;
      const VersionRecord* to = resolve_alias(list, n->alias.c_str(), kFollow, 1);
      if (LogEntry* e = to != nullptr ? entry_of(to) : nullptr) add_once(&e->aliases, r.name());
    } else if (r.is(VR_MARKER)) {
      // A marker whose name yields no version part is left out of the log, as is one whose version
      // does not resolve to an entry.
      const MarkerParts parts = split_marker_name(r.name());
      if (parts.version.empty()) continue;
      const VersionRecord* on = resolve_alias(list, parts.version.c_str(), kFollow, 0);
      if (LogEntry* e = on != nullptr ? entry_of(on) : nullptr)
        e->markers.push_back(parts.text + " by " + plat::fmtuid(r.st_uid()) + " until " +
                             log_date(r.st_mtime(), iso));
    }
  }
  return entries;
}

std::string format_log_entry(const LogEntry& entry, bool iso) {
  const VersionRecord& v = *entry.version;
  std::string out = "version " + shown(v.name()) + "\n";
  out += "Date:         " + log_date(v.st_ctime(), iso) + "\n";
  out += "Version time: " + log_date(v.st_mtime(), iso) + "\n";
  const std::string author = author_text(entry.note.author);
  out += "Author:       " + (author.empty() ? std::string("(not recorded)") : shown(author)) + "\n";
  out += "Size:         " + std::to_string(v.st_size()) + "\n";
  if (!entry.aliases.empty()) {
    out += "Aliases:      ";
    for (size_t i = 0; i < entry.aliases.size(); ++i) out += (i ? ", " : "") + shown(entry.aliases[i]);
    out += "\n";
  }
  for (const std::string& m : entry.markers) out += "Marked:       " + shown(m) + "\n";
  if (!entry.note.message.empty()) {
    out += "\n";
    // The message is split before shown runs, which would otherwise turn its newlines into \012. A
    // message "a\n" gives two lines, the second of just four blanks.
    std::string_view rest = entry.note.message;
    for (;;) {
      const size_t nl = rest.find('\n');
      out += "    " + shown(rest.substr(0, nl)) + "\n";
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  out += "\n";
  return out;
}

int log_rfile(const char* path, const VersionNode* list, const char* expr, int domain, bool iso) {
  const std::vector<LogEntry> entries = log_entries(list, iso);
  const VersionRecord* chosen = nullptr;
  if (expr != nullptr) {
    if (list == nullptr) return -1;
    // As a check-out takes it: markers passed over, an alias followed.
    if (eval_selection(list, expr, domain, &chosen, kSelectSkipMarkers) != 0) chosen = nullptr;
    // The selection may still answer an alias, and entries exist only for versions, so it is
    // followed to its end before the test below.
    if (chosen != nullptr && chosen->is(VR_ALIAS)) chosen = resolve_alias(list, chosen->name(), kFollow, 0);
    if (chosen == nullptr || !is_version(*chosen)) {
      report_selection_problem(path);
      return -1;
    }
  }
  // A null chosen here means that no selection was asked for, since a failed one has already
  // returned.
  std::string out;
  for (const LogEntry& e : entries)
    if (chosen == nullptr || e.version == chosen) out += format_log_entry(e, iso);
  // Going through "%s" keeps percent signs in messages from being read as formats.
  plat::_stdprintf("%s", out.c_str());
  return 0;
}

}  // namespace vorn
