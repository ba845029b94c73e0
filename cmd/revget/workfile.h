// The file-system side of a check-out: examining the working file, moving
// it aside, and preparing the new text in a private directory beside it
// before it takes the working path.
#pragma once

#include <cstdint>
#include <string>

namespace vorn {

// What stat (following links) tells about a working path.
struct WorkStat {
  bool exists = false;
  bool is_dir = false;
  bool is_regular = false;
  int64_t size = 0;
  int64_t mtime = 0;
  uint32_t mode = 0;  // permission bits only
  int64_t gid = 0;
};
WorkStat stat_working(const char* path);

// True when the real user may write the file at path.
bool may_write(const char* path);
// True when the real user may create files in the directory of path.
bool may_create_beside(const char* path);

// A private directory (mode 0700, unpredictable name ".revget-XXXXXX") in
// the directory of a working path, made on first use.  While it lives, the
// run holds an flock on it, so that a later run can tell a directory whose
// owner is gone (remove_leftovers).  When it goes, the new text left in it
// goes too, and the directory with it unless it still holds a backup that
// is the only copy of a text (see Backup).
class Scratch {
 public:
  explicit Scratch(const char* working_path);
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  bool make();
  // Path of the new text inside the directory (valid once make() succeeded).
  std::string fresh() const { return dir_ + "/new"; }
  // Where the working file's text waits, as "<name>.old", until the new
  // text is in place.
  std::string staged() const { return dir_ + "/" + name_ + ".old"; }

 private:
  std::string prefix_;  // the working path's directory, with its '/'
  std::string name_;    // the working path's last component
  std::string working_;
  std::string dir_;
  int fd_ = -1;  // the directory, flocked
};

// A working file whose text is in no version, on its way to
// "<working path>.old".  Its text stays at the working path, or in the
// scratch directory, until the new version has taken the working path;
// only then does it replace an earlier backup.
struct Backup {
  std::string path;            // "<working path>.old"
  std::string staged;          // where the text waits in the scratch directory
  bool moved = false;          // the text is at staged
  bool still_at_path = false;  // ... and, as a second link, still at the working path
};

// Prepares moving the working file aside: a second link of it in the
// scratch directory (so the working path holds its text until the new
// version replaces it), or where no link can be made the file itself
// renamed there.  backup->path must be set; an earlier backup there is not
// touched.  False when neither works; the working file is then where it was.
bool move_aside(const char* path, Scratch& scratch, Backup* backup);

// Once the new version has taken the working path: the staged text takes
// the backup path, replacing an earlier backup.  False when it could not
// (the text then stays in the scratch directory, where a later run finds
// it).
bool finish_backup(const Backup& backup);

// When finish_backup failed: the staged text takes the working path back
// from the new version, so the check-out is undone whole.  False when that
// fails too (the text then stays in the scratch directory).
bool take_back(const char* path, const Backup& backup);

// Undoes move_aside after a failed check-out.  A failure is not reported.
void put_back(const char* path, const Backup& backup);

// Goes through the ".revget-XXXXXX" directories beside working_path whose
// run is gone (nobody holds their flock): a text waiting there that is no
// longer at its working path is put back (at the working path when that is
// empty, else at "<path>.old", or when that exists at the first free
// "<path>.old.N"), with the line "<RESTORED> %s from an interrupted
// check-out" naming where it went; the rest is removed.  Each directory is
// looked at once per run (until forget_leftover_dirs).
void remove_leftovers(const char* working_path);
void forget_leftover_dirs();

// Forces the file's bytes and attributes to the disk.
bool sync_file(const char* path);

bool set_times(const char* path, int64_t atime, int64_t mtime);
bool set_mode(const char* path, uint32_t permission_bits);
bool set_owner(const char* path, int64_t uid, int64_t gid);  // -1 keeps one
bool set_group(const char* path, int64_t gid);

// The process's file-creation mask.
uint32_t current_umask();

}  // namespace vorn
