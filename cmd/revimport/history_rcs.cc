// Reading an RCS file through rlog and co.
#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "cmd/revimport/history.h"
#include "platform/run_capture.h"

namespace vorn {

namespace {

constexpr std::string_view kEntryRule = "----------------------------";
constexpr std::string_view kEndRule =
    "=============================================================================";
constexpr std::string_view kEmptyLog = "*** empty log message ***";

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The components of a revision number ("1.12" gives 1, 12); empty when it
// is none.
std::vector<long> revision_parts(std::string_view rev) {
  std::vector<long> parts;
  long value = 0;
  bool digits = false;
  for (char c : rev) {
    if (c >= '0' && c <= '9') {
      value = value * 10 + (c - '0');
      digits = true;
      if (value > 1000000000) return {};
    } else if (c == '.' && digits) {
      parts.push_back(value);
      value = 0;
      digits = false;
    } else {
      return {};
    }
  }
  if (!digits) return {};
  parts.push_back(value);
  return parts;
}

// An entry of rlog's output begins with the rule, the revision line and the
// date line.
bool entry_starts(const std::vector<std::string_view>& lines, size_t i) {
  return i + 2 < lines.size() && lines[i] == kEntryRule && starts_with(lines[i + 1], "revision ") &&
         starts_with(lines[i + 2], "date: ");
}

// "date: 2001-05-29 12:09:47+00;  author: ann;  state: Exp; ..." as rlog
// -zUTC writes it; without -z rlog writes "2001/05/29 12:09:47" (UTC too).
// A zone of another offset is taken off.
bool parse_date_line(std::string_view line, int64_t* time, std::string* author) {
  int y, mo, d, h, mi, s, used = 0;
  char sep1, sep2;
  const std::string copy(line);
  if (std::sscanf(copy.c_str(), "date: %d%c%d%c%d %d:%d:%d%n", &y, &sep1, &mo, &sep2, &d, &h, &mi, &s, &used) != 8 ||
      sep1 != sep2 || (sep1 != '/' && sep1 != '-'))
    return false;
  int64_t offset = 0;
  const char* zone = copy.c_str() + used;
  if (*zone == '+' || *zone == '-') {
    int zh = 0, zm = 0;
    if (std::sscanf(zone + 1, "%2d:%2d", &zh, &zm) < 1 && std::sscanf(zone + 1, "%2d%2d", &zh, &zm) < 1)
      return false;
    offset = (*zone == '+' ? 1 : -1) * (zh * 3600 + zm * 60);
  }
  std::tm tm{};
  tm.tm_year = (y < 100 ? y + 1900 : y) - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  *time = static_cast<int64_t>(::timegm(&tm)) - offset;
  const size_t at = line.find("author: ");
  if (at == std::string_view::npos) return false;
  const size_t from = at + 8;
  const size_t end = line.find(';', from);
  if (end == std::string_view::npos) return false;
  author->assign(line.substr(from, end - from));
  return true;
}

}  // namespace

std::string first_error_line(const std::string& err, const std::string& otherwise) {
  const size_t end = err.find('\n');
  std::string line = err.substr(0, end);
  return line.empty() ? otherwise : line;
}

namespace {

// rlog's count of selected revisions and the line after its "description:"
// line, where the entries begin (the description itself is passed over).
// False when rlog's output has neither.
bool read_rlog_head(const std::vector<std::string_view>& lines, long* selected, size_t* first) {
  *selected = -1;
  *first = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (starts_with(lines[i], "total revisions: ")) {
      const std::string_view rest = lines[i];
      const size_t sel = rest.find("selected revisions: ");
      const std::string count(sel == std::string_view::npos ? rest.substr(17) : rest.substr(sel + 20));
      *selected = std::strtol(count.c_str(), nullptr, 10);
    }
    if (starts_with(lines[i], "description:")) {
      *first = i + 1;
      break;
    }
  }
  if (*selected < 0 || *first == lines.size()) return false;
  while (*first < lines.size() && !entry_starts(lines, *first) && lines[*first] != kEndRule) ++*first;
  return true;
}

// The log message of the entry whose message begins at line *j: up to the
// next entry, or the closing rule that ends the output; *j is left there.
std::string read_entry_message(const std::vector<std::string_view>& lines, size_t* j) {
  std::string message;
  for (size_t k = *j;
       *j < lines.size() && !entry_starts(lines, *j) && !(lines[*j] == kEndRule && *j + 1 == lines.size()); ++*j) {
    if (*j > k) message += '\n';
    message.append(lines[*j]);
  }
  while (!message.empty() && message.back() == '\n') message.pop_back();
  if (message == kEmptyLog) message.clear();
  return message;
}

struct Entry {
  std::vector<long> parts;
  SourceVersion version;
};

// The text of every trunk revision, in revision order, by co.
int read_trunk_texts(const std::string& file, std::vector<Entry>* trunk, History* out, std::string* why) {
  std::sort(trunk->begin(), trunk->end(), [](const Entry& a, const Entry& b) { return a.parts < b.parts; });
  for (Entry& e : *trunk) {
    const std::string rev = "-r" + e.version.name;
    // -ko: the text as it was checked in, keywords left as they stood.
    const char* co_argv[] = {"co", "-q", "-p", "-ko", rev.c_str(), file.c_str(), nullptr};
    plat::CaptureResult co;
    if (plat::run_capture(co_argv, &co) != 0) {
      *why = "co cannot be run (is RCS installed?)";
      return -1;
    }
    if (co.status != 0) {
      *why = "revision " + e.version.name + ": " + first_error_line(co.err, "co failed");
      return -1;
    }
    e.version.text = std::move(co.out);
    out->versions.push_back(std::move(e.version));
  }
  return 0;
}

}  // namespace

int read_rcs_history(const std::string& rcs_file, History* out, std::string* why) {
  // A name that begins with '-' would be taken for an option.
  const std::string file = rcs_file[0] == '-' ? "./" + rcs_file : rcs_file;
  // -zUTC: dates in UTC, whatever RCSINIT asks for.
  const char* rlog_argv[] = {"rlog", "-zUTC", file.c_str(), nullptr};
  plat::CaptureResult rlog;
  if (plat::run_capture(rlog_argv, &rlog) != 0) {
    *why = "rlog cannot be run (is RCS installed?)";
    return -1;
  }
  if (rlog.status != 0) {
    *why = first_error_line(rlog.err, "rlog failed");
    return -1;
  }
  const std::vector<std::string_view> lines = split_lines(rlog.out);
  long selected = -1;
  size_t first = 0;
  if (!read_rlog_head(lines, &selected, &first)) {
    *why = "rlog's output has no revision count or description";
    return -1;
  }

  std::vector<Entry> trunk;
  long found = 0;
  for (size_t i = first; i < lines.size() && entry_starts(lines, i);) {
    ++found;
    Entry e;
    std::string_view rev = lines[i + 1].substr(9);
    rev = rev.substr(0, rev.find_first_of(" \t"));
    e.parts = revision_parts(rev);
    e.version.name.assign(rev);
    if (e.parts.empty() || !parse_date_line(lines[i + 2], &e.version.time, &e.version.author)) {
      *why = "rlog's entry of revision " + e.version.name + " cannot be read";
      return -1;
    }
    size_t j = i + 3;
    if (j < lines.size() && starts_with(lines[j], "branches:")) ++j;
    e.version.message = read_entry_message(lines, &j);
    if (e.parts.size() == 2)
      trunk.push_back(std::move(e));
    else
      out->left_out.push_back(e.version.name);
    i = j;
  }
  if (found != selected) {
    *why = "rlog lists " + std::to_string(selected) + " revisions, " + std::to_string(found) +
           " could be told apart (a log message that looks like an entry?)";
    return -1;
  }
  return read_trunk_texts(file, &trunk, out, why);
}

}  // namespace vorn
