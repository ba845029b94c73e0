// Putting a new rfile on disk so that no rfile is ever left half-written.
#pragma once

#include <sys/types.h>

#include <map>
#include <set>
#include <string>

namespace vorn {

// What a run has done once per repository directory, so that it is done
// only once however many files go into the directory.
struct RunDirs {
  std::set<std::string> swept;   // dead temporary files removed
  std::set<std::string> synced;  // the directory's own entry forced to disk
  std::set<std::string> made;    // found or made as a directory
  // Whether the directory holds a replica directory (an entry REPLICA of
  // any kind), looked up once.
  std::map<std::string, bool> replicas;
  int umask_bits = -1;  // the process's umask, once read
  // Whether new rfiles are written as unnamed files (O_TMPFILE) linked
  // into place through /proc/self/fd: -1 not yet known.
  int unnamed = -1;
};

// Removes the temporary files (".revput.XXXXXX") in dir whose writer is
// gone: each live writer holds an flock on its own.  Every step after the
// directory is opened works through its descriptor, so a directory put in
// its place meanwhile is not touched.  Answers the count.
int remove_dead_temps(const std::string& dir);

// remove_dead_temps, once per directory and run (every time without run).
void sweep_once(RunDirs* run, const std::string& dir);

// A fresh temporary file (".revput.XXXXXX") in dir, locked (flock) for as
// long as its descriptor is open, so that remove_dead_temps can tell it from
// one whose writer died.  Answers the descriptor (path set), or -1.
int make_temp(const std::string& dir, std::string* path);

// The directory part of a path ("." when it has no '/', "/" for "/name").
std::string parent_dir(const std::string& path);

// The permission bits of a new rfile for a working file of mode
// working_mode, under the umask: the owner (the writer) may read and write
// it as the umask allows, group and others get at most what the working
// file gives them.
mode_t new_rfile_mode(mode_t working_mode, mode_t umask_bits);

// Why place_new_rfile failed: the path the failing step worked on and the
// text of the reason, for the reason line.
struct PlaceFailure {
  std::string path;
  std::string reason;
};

// Writes bytes as a new rfile at rfile_path: into a fresh temporary file
// beside it first, which is then linked into place only if no file of that
// name exists by then.  The repository directory is created when missing.
// The rfile gets new_rfile_mode(working_mode, umask).  Before it answers 0
// the new directory entry is on disk: the repository directory is forced
// to disk, and so (once per run) is the directory that holds it.  Answers
// 0 when the rfile is in place, 1 when a file of that name exists (nothing
// changed), -1 on failure (why in *failure; nothing left behind, except an
// rfile whose directory could not be forced to disk).  Temporary files
// that killed writers left in that directory are removed first (once per
// run).
int place_new_rfile(const std::string& rfile_path, const std::string& bytes, mode_t working_mode, RunDirs* run,
                    PlaceFailure* failure = nullptr);

// A new rfile written to its temporary file, waiting to be linked into
// place with the others of its directory (place_new_rfiles).  While it
// waits the temporary file stays open and locked.  Where the file system
// makes unnamed files, the temporary file has no name at all: a run
// killed before the link leaves nothing behind, and the link is the one
// change of the directory.
struct PendingRfile {
  std::string rfile_path;
  std::string temp;  // "" once the temporary file is gone, or for an unnamed one
  int fd = -1;
  bool unnamed = false;  // fd is an unnamed file (O_TMPFILE)
  // After place_new_rfiles: 0 in place, 1 a file of that name existed
  // (nothing changed), -1 failed (why in failure).
  int result = -1;
  PlaceFailure failure;

  PendingRfile() = default;
  PendingRfile(const PendingRfile&) = delete;
  PendingRfile& operator=(const PendingRfile&) = delete;
  ~PendingRfile();  // a temporary file still there goes
};

// The first half of place_new_rfile: the repository directory made when
// missing and swept (once per run), bytes written to a fresh temporary file
// beside rfile_path with the new rfile's mode.  Nothing is synced yet.
// 0, or -1 (why in *failure, nothing left behind).
int write_new_rfile(const std::string& rfile_path, const std::string& bytes, mode_t working_mode, RunDirs* run,
                    PendingRfile* out, PlaceFailure* failure);

// The second half, for many new rfiles of one directory at once: every
// temporary file is synced, then each is linked into place (never over a
// file of that name), the temporaries are removed, and the directory is
// forced to disk once (and once per run the directory that holds it).
// Each item's result says how it went; a directory that cannot be forced
// to disk fails every item placed in it.
void place_new_rfiles(PendingRfile* const* items, size_t count, RunDirs* run);

}  // namespace vorn
