// The history of one file as another revision-control system keeps it, read
// through that system's own programs: an RCS ,v file's trunk, or the
// commits of a git repository that touched one path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vorn {

// One version of the source, as the source has it.
struct SourceVersion {
  std::string name;     // the RCS revision number, or the git commit's hash (whole)
  int64_t time = 0;     // check-in (commit) time, seconds since 1970 UTC
  std::string author;   // the RCS author login, or the git author's name
  std::string message;  // the log message, trailing newlines dropped
  std::string text;     // the file's bytes in that version
};

struct History {
  std::vector<SourceVersion> versions;  // oldest first
  std::vector<std::string> left_out;    // RCS revisions on branches, not imported
};

// Reads the trunk of rcs_file (a ,v file) with rlog and co -p -ko.  Answers
// 0, or -1 with why (a reason line's text).
int read_rcs_history(const std::string& rcs_file, History* out, std::string* why);

// Reads the commits of the repository git_dir (its top or any directory in
// it) that touched path (relative to the repository's top), renames
// followed, with git log and git cat-file.  Answers 0, or -1 with why.
int read_git_history(const std::string& git_dir, const std::string& path, History* out, std::string* why);

// Length of a git version's name: the commit hash's first digits, more
// where two imported commits share them.
constexpr size_t kShortHash = 7;

// Cuts each version's name (a commit hash) to its shortest prefix, of
// at_least characters or more, that no other version's name shares.
void shorten_hashes(std::vector<SourceVersion>* versions, size_t at_least);

// The first line of a program's standard error, or what is said instead
// when it wrote none.
std::string first_error_line(const std::string& err, const std::string& otherwise);

}  // namespace vorn
