// Signals around the writes that must not be cut off.
#pragma once

#include <signal.h>

namespace plat {

// Holds SIGINT, SIGTERM and SIGHUP back while it lives, so that Ctrl-C, a
// hang-up or a plain kill cannot stop the process in the middle of a write
// that must be whole (an append and its cut-back).  A signal that comes
// meanwhile is delivered when the object dies.
class HoldSignals {
 public:
  HoldSignals();
  ~HoldSignals();
  HoldSignals(const HoldSignals&) = delete;
  HoldSignals& operator=(const HoldSignals&) = delete;

 private:
  sigset_t old_;
  bool held_ = false;
};

// Ignores SIGXFSZ, so that a write past the file-size limit fails with
// EFBIG and the error paths report it, instead of the process dying.
void ignore_file_size_signal();

}  // namespace plat
