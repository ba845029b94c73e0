// The revdiff program: shows the differences between two versions of a
// working file, or between a version and the working file, with the
// system's diff.
#pragma once

#include <cstdint>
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
  int32_t domain = 0;                      // -o
  std::vector<const char*> versions;       // -v, at most two
  std::vector<std::string> diff_options;   // handed to diff as they stand
};

// Takes the diff options out of argv: every word before "--" that begins
// with '-' and is none of revdiff's own (-D, -r, -o, -v with their values,
// in the same word or the next, and --help).  Answers the rest of argv, in
// order and null-terminated, for the option loop; the diff options go to
// *diff_options in the order given.  A diff option that takes a value must
// carry it in the same word (-U5, --label=x).
std::vector<char*> split_diff_options(char** argv, std::vector<std::string>* diff_options);

// Compares one working file as the settings ask, diff's output on out_fd.
// Answers the exit status for that file: diff's, or kDiffTrouble after a
// message on standard output (which the program sends to standard error).
int diff_file(const DiffSettings& set, const char* path, int out_fd);

// The whole program: answers the exit status, the highest of the files'.
int revdiff_main(int argc, char** argv);

}  // namespace vorn
