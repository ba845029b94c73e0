// Why an rfile could not be opened for reading, or is no rfile: the
// system's error text, or which check it failed, for the reason line that
// follows a program's failure line.
#pragma once

#include <string>

#include "platform/stream.h"
#include "store/rfile/rfile.h"

namespace vorn {

// What went wrong with one path.  opened: something stands at the path and
// could be opened (or is a directory, FIFO or device), so the failure is
// that it is no rfile rather than that it is missing or out of reach.
struct OpenReason {
  bool opened = false;
  std::string text;  // empty while nothing failed
};

// Opens path for reading without waiting on it, refuses anything but a
// regular file, and checks the header.  Answers the stream with *header
// read, or null with *why saying why: the system's error text; "no VORN
// directory here" when the directory that should hold the rfile is
// missing; "is a directory"; "not a regular file"; "not an rfile: short
// header"; "not an rfile: bad magic".
plat::StreamPtr open_rfile_for_reading(const char* path, RfileHeader* header, OpenReason* why);

// Whether the directory part of the rfile path path is a VORN directory
// that is missing ("no VORN directory here").
bool repository_dir_missing(const char* path);

// The reason line "PROGRAM: PATH: REASON" on standard error for why; none
// when why holds no text.
void report_open_reason(const char* path, const OpenReason& why);

// The kind of a file that is not a regular one ("is a directory", "not a
// regular file"), from a stat of path; the system's text when the stat
// fails.
std::string not_regular_reason(const char* path);

}  // namespace vorn
