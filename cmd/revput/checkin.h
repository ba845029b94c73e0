// Putting a new rfile on disk so that no rfile is ever left half-written.
#pragma once

#include <string>

namespace vorn {

// Removes the temporary files (".revput.XXXXXX") in dir whose writer is
// gone: each live writer holds an flock on its own.  Answers the count.
int remove_dead_temps(const std::string& dir);

// A fresh temporary file (".revput.XXXXXX") in dir, locked (flock) for as
// long as its descriptor is open, so that remove_dead_temps can tell it from
// one whose writer died.  Answers the descriptor (path set), or -1.
int make_temp(const std::string& dir, std::string* path);

// The directory part of a path ("." when it has no '/', "/" for "/name").
std::string parent_dir(const std::string& path);

// Writes bytes as a new rfile at rfile_path: into a fresh temporary file
// beside it first, which is then linked into place only if no file of that
// name exists by then.  The repository directory is created when missing.
// Answers 0 when the rfile is in place, 1 when a file of that name exists
// (nothing changed), -1 on failure (nothing left behind).  Temporary files
// that killed writers left in that directory are removed first.
int place_new_rfile(const std::string& rfile_path, const std::string& bytes);

}  // namespace vorn
