// Reading one file's history from a git repository through git log and
// git cat-file.
#include <algorithm>
#include <cstdlib>

#include "cmd/revimport/history.h"
#include "platform/run_capture.h"

namespace vorn {

namespace {

// Runs git with argv (after "git"); its standard output in *out.  -1 with
// why when it cannot be run or fails.
int run_git(std::vector<const char*> argv, std::string* out, std::string* why) {
  argv.insert(argv.begin(), "git");
  argv.push_back(nullptr);
  plat::CaptureResult r;
  if (plat::run_capture(argv.data(), &r) != 0) {
    *why = "git cannot be run (is git installed?)";
    return -1;
  }
  if (r.status != 0) {
    *why = first_error_line(r.err, "git failed");
    return -1;
  }
  *out = std::move(r.out);
  return 0;
}

// The field that starts at *at and ends at the next NUL (or the end);
// *at moves behind the NUL.
std::string take_field(const std::string& s, size_t* at) {
  size_t end = s.find('\0', *at);
  if (end == std::string::npos) end = s.size();
  std::string field = s.substr(*at, end - *at);
  *at = end < s.size() ? end + 1 : end;
  return field;
}

}  // namespace

int read_git_history(const std::string& git_dir, const std::string& path, History* out, std::string* why) {
  std::string top;
  if (run_git({"-C", git_dir.c_str(), "rev-parse", "--show-toplevel"}, &top, why) != 0) return -1;
  while (!top.empty() && top.back() == '\n') top.pop_back();
  if (top.empty()) {
    *why = "not inside a git work tree";
    return -1;
  }
  // Each commit: \x01, hash, author, commit time and message, each ended
  // by a NUL; then (after a newline) the file's name in that commit, ended
  // by a NUL.  Deletions are left out: the file has no text there.
  std::string log;
  if (run_git({"--literal-pathspecs", "-C", top.c_str(), "log", "--follow", "--diff-filter=d", "--name-only",
               "-z", "--no-color", "--format=%x01%H%x00%an%x00%ct%x00%B", "--", path.c_str()},
              &log, why) != 0)
    return -1;
  struct Commit {
    SourceVersion version;
    std::string path;  // empty: the same as the next newer commit's
  };
  std::vector<Commit> commits;
  size_t at = 0;
  while (at < log.size()) {
    if (log[at] != '\x01') {
      *why = "git log's output cannot be read";
      return -1;
    }
    ++at;
    Commit c;
    c.version.name = take_field(log, &at);
    c.version.author = take_field(log, &at);
    const std::string time = take_field(log, &at);
    char* end = nullptr;
    c.version.time = std::strtoll(time.c_str(), &end, 10);
    if (c.version.name.empty() || time.empty() || *end != '\0') {
      *why = "git log's output cannot be read";
      return -1;
    }
    c.version.message = take_field(log, &at);
    while (!c.version.message.empty() && c.version.message.back() == '\n') c.version.message.pop_back();
    if (at < log.size() && log[at] == '\n') ++at;
    // The names of this commit, up to the next commit.
    while (at < log.size() && log[at] != '\x01') {
      std::string name = take_field(log, &at);
      if (c.path.empty()) c.path = std::move(name);
    }
    commits.push_back(std::move(c));
  }
  if (commits.empty()) {
    *why = "no commit of the repository at " + top + " holds " + path;
    return -1;
  }
  std::string current = path;
  for (Commit& c : commits) {
    if (!c.path.empty()) current = c.path;
    const std::string object = c.version.name + ":" + current;
    if (run_git({"-C", top.c_str(), "cat-file", "blob", object.c_str()}, &c.version.text, why) != 0) {
      *why = "commit " + c.version.name + ": " + *why;
      return -1;
    }
  }
  std::reverse(commits.begin(), commits.end());
  for (Commit& c : commits) out->versions.push_back(std::move(c.version));
  return 0;
}

void shorten_hashes(std::vector<SourceVersion>* versions, size_t at_least) {
  std::vector<size_t> keep(versions->size(), at_least);
  for (size_t i = 0; i < versions->size(); ++i) {
    const std::string& name = (*versions)[i].name;
    for (size_t j = 0; j < versions->size(); ++j) {
      if (j == i) continue;
      const std::string& other = (*versions)[j].name;
      size_t common = 0;
      while (common < name.size() && common < other.size() && name[common] == other[common]) ++common;
      keep[i] = std::max(keep[i], common + 1);
    }
  }
  for (size_t i = 0; i < versions->size(); ++i) {
    std::string& name = (*versions)[i].name;
    name.resize(std::min(keep[i], name.size()));
  }
}

}  // namespace vorn
