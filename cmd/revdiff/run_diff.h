// Running the system's diff on texts rebuilt from an rfile: a private
// directory for the rebuilt texts, and diff started through an argument
// vector (no shell), its standard output on a descriptor of our choice.
#pragma once

#include <string>
#include <vector>

namespace vorn {

// A directory of our own (mode 0700, unpredictable name) under $TMPDIR or
// /tmp, removed with the files made in it when the holder goes.
class PrivateDir {
 public:
  PrivateDir() = default;
  ~PrivateDir();
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;

  // Makes the directory; false (errno set) when that fails.
  bool make();
  // The path of a new file name in the directory; the file is removed with
  // the directory once it exists.
  std::string file(const char* name);

 private:
  std::string path_;
  std::vector<std::string> files_;
};

// Runs diff (looked up on PATH) with args after the program name, its
// standard output on out_fd (its standard error and input are ours), and
// waits for it.  The child lets through the signals that plat::HoldSignals
// holds, so that an interrupt stops diff at once while we, still holding
// it, remove our private files first.  Answers diff's exit status, or -1
// when it could not be started or did not exit normally (killed by a
// signal).
int run_diff(const std::vector<std::string>& args, int out_fd);

}  // namespace vorn
