// The revdiff program: shows the differences between two versions of a
// working file, or between a version and the working file, with the
// system's diff.
#pragma once

#include <string>
#include <vector>

namespace vorn {

// Exit statuses, as diff's.
constexpr int kDiffSame = 0;      // no differences
constexpr int kDiffDiffers = 1;   // differences found
constexpr int kDiffTrouble = 2;   // a usage error, or a file that could not be compared

// The command line of one run.
struct DiffSettings {
  const char* vorn_dir = nullptr;          // -D: rfiles are dir/name
  const char* rfile = nullptr;             // -r: the one rfile
  int domain = 0;                          // -o
  std::vector<const char*> versions;       // -v, at most two
  std::vector<std::string> diff_options;   // handed to diff as they stand
  std::vector<const char*> files;          // working files
  bool help = false;                       // --help
};

// Reads argv into *set.  Answers 0, or -1 with *error saying what is wrong
// (the usage line is then due).  Options and file names may come in any
// order; "--" ends the options.  -D, -r, -o and -v take their value in the
// same word or the next; every other word that begins with '-' is a diff
// option and must carry its value in the same word (-U5, --label=x).
int parse_diff_args(char** argv, DiffSettings* set, std::string* error);

// Compares one working file as the settings ask, diff's output on out_fd.
// Answers the exit status for that file: diff's, or kDiffTrouble after a
// message on standard output (which the program sends to standard error).
int diff_file(const DiffSettings& set, const char* path, int out_fd);

// The whole program: answers the exit status, the highest of the files'.
int revdiff_main(int argc, char** argv);

}  // namespace vorn
