// A private scratch directory for the fuzz targets that need files: made
// with mkdtemp under $TMPDIR (or /tmp) on first use, removed with
// everything in it when the process exits.  Nothing outside it is touched.
#pragma once

#include <ftw.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace vorn::fuzzing {

inline std::string& scratch_path() {
  static std::string path;
  return path;
}

inline int remove_entry(const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }

inline void remove_scratch() {
  if (!scratch_path().empty()) ::nftw(scratch_path().c_str(), &remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// The directory; aborts when it cannot be made.
inline const std::string& scratch_dir() {
  if (scratch_path().empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vorn-fuzz-XXXXXX";
    if (!::mkdtemp(pattern.data())) std::abort();
    scratch_path() = pattern;
    std::atexit(&remove_scratch);
  }
  return scratch_path();
}

// Standard output sent to a file in the scratch directory, so that a
// target can read back what the code under test printed.
struct CapturedStdout {
  std::string file;

  void start() {
    if (file.empty()) {
      file = scratch_dir() + "/stdout";
      if (!std::freopen(file.c_str(), "w+", stdout)) std::abort();
    }
    std::fflush(stdout);
    if (::ftruncate(fileno(stdout), 0) != 0) std::abort();
    std::rewind(stdout);
  }

  // What was printed since start().
  std::string text() {
    std::fflush(stdout);
    std::string out;
    char buf[4096];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(fileno(stdout), buf, sizeof buf, at);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      at += n;
    }
    return out;
  }
};

// How many lines of out begin with prefix.
inline size_t count_lines_starting(const std::string& out, const char* prefix) {
  size_t n = 0;
  for (size_t at = 0; at < out.size();) {
    if (out.compare(at, std::strlen(prefix), prefix) == 0) ++n;
    const size_t nl = out.find('\n', at);
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return n;
}

}  // namespace vorn::fuzzing
