// Runs a built program for end-to-end tests, and scratch directories that
// clean up after themselves.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vorn::testing {

struct RunResult {
  int status;  // exit status; 128 + signal number when killed; -1 when it could not start
  std::string out, err;
};

// Starts exe with args (no shell in between) in cwd (the current directory
// when empty), captures its standard output and error, and waits for it.
// Standard input is /dev/null.  When as_uid is given and we run as root, the
// child drops to that uid (and its primary gid, or the same number as gid when
// the uid has no passwd entry) before exec.  That user may not be able to
// reach exe (a checkout under /root, mode 0700): the child then runs a copy
// of exe in a directory under /tmp that anyone can enter (see
// reachable_program).
RunResult run_program(const std::string& exe, const std::vector<std::string>& args,
                      const std::string& cwd = "", uid_t as_uid = (uid_t)-1);

// What else a run may set up, beyond run_program's uid.
struct RunOptions {
  uid_t as_uid = (uid_t)-1;
  // A limit on the size of the files the child writes (RLIMIT_FSIZE), and
  // what SIGXFSZ does in it: SIG_DFL lets a write past the limit kill the
  // child, SIG_IGN makes that write fail.  Left as inherited when
  // file_size_limit is RLIM_INFINITY.
  rlim_t file_size_limit = RLIM_INFINITY;
  void (*on_xfsz)(int) = nullptr;
  // Called with all of standard output read so far, each time more comes:
  // a test can act on what the child has said while it still runs.
  std::function<void(const std::string& out)> on_output;
};

RunResult run_program(const std::string& exe, const std::vector<std::string>& args, const std::string& cwd,
                      const RunOptions& options);

// Argument words as a main function takes them: argv() points at the words,
// ended by a null pointer, and stays valid (and in the order an option
// parser may leave it in) as long as this object lives.
class ArgWords {
 public:
  explicit ArgWords(std::vector<std::string> words) : words_(std::move(words)) {
    for (std::string& w : words_) pointers_.push_back(w.data());
    pointers_.push_back(nullptr);
  }
  ArgWords(const ArgWords&) = delete;
  ArgWords& operator=(const ArgWords&) = delete;

  int argc() const { return static_cast<int>(words_.size()); }
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> words_;
  std::vector<char*> pointers_;
};

// A path from which any user can run the program exe: a copy (mode 0755) in
// a directory under /tmp (mode 0755) made for this process, one copy per
// program, removed when the process exits.  exe itself when no copy can be
// made.
std::string reachable_program(const std::string& exe);

// VORN_BINARY_DIR "/" program.  Callers are compiled with VORN_BINARY_DIR;
// the lookup lives in this header so the support library needs no setting.
#ifdef VORN_BINARY_DIR
inline std::string bin_path(const char* program) {
  return std::string(VORN_BINARY_DIR) + "/" + program;
}
#endif

// A fresh directory under /tmp, removed with everything in it on
// destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + rel.
  std::string file(const std::string& rel) const;
  // Writes text to rel (parent directories created); true on success.
  bool write_file(const std::string& rel, const std::string& text) const;
  // The same, then gives the file mtime as its access and modification time.
  bool write_file(const std::string& rel, const std::string& text, int64_t mtime) const;
  // The contents of rel, or "" when it cannot be read.
  std::string read_file(const std::string& rel) const;

 private:
  std::string path_;
};

// Whether anything (a dangling link too) stands at path.
bool exists(const std::string& path);

// Writes text to rel in dir with t as its access and modification time,
// failing the test when it cannot.
inline void put_file(const TempDir& dir, const std::string& rel, const std::string& text, int64_t t) {
  ASSERT_TRUE(dir.write_file(rel, text, t));
}

#ifdef VORN_BINARY_DIR
// The built program run in dir, for end-to-end tests.
inline RunResult run_built(const char* program, const TempDir& dir, const std::vector<std::string>& args) {
  return run_program(bin_path(program), args, dir.path());
}
#endif

}  // namespace vorn::testing
