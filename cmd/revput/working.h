// Reading a working file for check-in.
#pragma once

#include <string>

#include "store/rfile/rfile.h"

namespace vorn {

// A working file as it is checked in: its stat block and its whole text.
struct WorkingFile {
  StatBlock stat;
  std::string text;
  // Why read_working answered kOpen: the failed call's error number.
  int error = 0;
};

enum class ReadResult {
  kOk,
  kOpen,      // missing, or cannot be read
  kNotFile,   // not a regular file
  kTooLarge,  // its rfile would not fit 32-bit offsets
  kChanged,   // it changed while it was read
  kTimeRange, // its modification time does not fit the 32-bit version time
};

// Reads the whole working file at path and its stat block.  The text read
// must still have the size and modification time of the stat block.  A
// modification time before Dec 13 1901 or after Jan 19 2038 cannot be the
// version time (it would be stored wrapped): such a file is not read.
ReadResult read_working(const char* path, WorkingFile* out);

}  // namespace vorn
