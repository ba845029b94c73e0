// The file-system side of a check-out: examining the working file, moving
// it aside, and preparing the new text in a private directory beside it
// before it takes the working path.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
  int error = 0;  // errno when stat failed for another reason than no file
};
WorkStat stat_working(const char* path);

// True when the real user may write the file at path.
bool may_write(const char* path);
// True when the real user may create files in the directory of path.
bool may_create_beside(const char* path);

// The directory that holds a working path, opened once: every step of a
// check-out after it works relative to this descriptor and never by path
// again, so a directory swapped for a link in between is not followed.
struct WorkDir {
  explicit WorkDir(const char* working_path);
  // Another working file in the same directory: dir's descriptor is shared
  // (dir must outlive this one), nothing is opened.
  WorkDir(const WorkDir& dir, const char* working_path);
  ~WorkDir();
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;

  int fd = -1;         // the directory, or -1 when it cannot be opened
  int open_errno = 0;  // why it could not
  std::string prefix;  // the working path's directory, with its '/', or ""
  std::string name;    // the working path's last component

 private:
  bool owns_fd_ = true;
};

// A private directory (mode 0700, unpredictable name ".revget-XXXXXX") in
// the directory of a working path, made on first use, and shared by every
// working file of that directory that one batch checks out.  While it lives, the
// run holds an flock on it, so that a later run can tell a directory whose
// owner is gone (remove_leftovers).  When it goes, the new text left in it
// goes too, and the directory with it unless it still holds a backup that
// is the only copy of a text (see Backup).  Everything in it is reached
// through its descriptor.
class Scratch {
 public:
  explicit Scratch(const WorkDir& dir);
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  bool make();
  int fd() const { return fd_; }
  // The new text of the working file name, created in the directory: a
  // descriptor open for writing, or -1 (errno set).
  int create_new(const std::string& name);
  // Names inside the directory for the working file name: its new text,
  // and where its old text waits until the new text is in place.
  static std::string fresh(const std::string& name) { return name + ".new"; }
  static std::string staged(const std::string& name) { return name + ".old"; }
  // Notes that name has something in the directory, for the clean-up, and
  // that it has no more (its check-out is done).
  void uses(const std::string& name);
  void forget(const std::string& name);
  // The directory's path, for messages.
  std::string path() const { return dir_.prefix + dir_name_; }

 private:
  const WorkDir& dir_;
  std::string dir_name_;
  int fd_ = -1;  // the directory, flocked
  std::vector<std::string> names_;  // the working files it served
};

// A working file whose text is in no version, on its way to
// "<working path>.old".  Its text stays at the working path, or in the
// scratch directory, until the new version has taken the working path;
// only then does it take the backup path.  An earlier backup there is
// first moved to the first free "<path>.old.N"; one that is not this
// user's regular file is left alone, and the text goes to the first free
// "<path>.old.N" instead.  Nothing is replaced on the way.
struct Backup {
  bool moved = false;          // the text is at the staged name in the scratch directory
  bool still_at_path = false;  // ... and, as a second link, still at the working path
  std::string placed;          // where finish_backup put it, as a path
  std::string earlier_from;    // an earlier backup finish_backup moved away ...
  std::string earlier_to;      // ... and where to (both empty when none)
};

// Prepares moving the working file aside: a second link of it in the
// scratch directory (so the working path holds its text until the new
// version replaces it), or where no link can be made the file itself
// renamed there.  False (errno set) when neither works; the working file is
// then where it was.
bool move_aside(const WorkDir& dir, Scratch& scratch, Backup* backup);

// What is at "<path>.old" when a moved-aside text is to take it.
enum class EarlierBackup {
  kNone,     // nothing
  kMovable,  // a regular file of this user: it moves on to "<path>.old.N"
  kStays,    // anything else (a directory, a link, another user's file)
};

// What is at "<path>.old" now, as finish_backup would judge it, and in
// *first_free_n the first free "<path>.old.N" (N from 1).  kNone also when
// the directory could not be opened; kStays also when no N up to 999 is
// free.
EarlierBackup earlier_backup(const WorkDir& dir, int* first_free_n);

// Once the new version has taken the working path: the staged text takes
// "<path>.old" (or the first free "<path>.old.N"), after an earlier backup
// at "<path>.old" has moved on (backup->earlier_*).  False (errno set) when
// it could not be placed (the text then stays in the scratch directory).
bool finish_backup(const WorkDir& dir, Scratch& scratch, Backup* backup);

// When finish_backup failed: the staged text takes the working path back
// from the new version, so the check-out is undone whole.  False when that
// fails too (the text then stays in the scratch directory).
bool take_back(const WorkDir& dir, Scratch& scratch, const Backup& backup);

// Undoes move_aside after a failed check-out.  A failure is not reported.
void put_back(const WorkDir& dir, Scratch& scratch, const Backup& backup);

// Goes through the ".revget-XXXXXX" directories in dir whose run is gone
// (nobody holds their flock) and that belong to this user: a text waiting
// there that is no longer at its working path is put back (at the working
// path when that is empty, else at "<path>.old", or when that exists at the
// first free "<path>.old.N"), with the line "<RESTORED> %s from an
// interrupted check-out" naming where it went; the rest is removed.  Every
// step after the directory is checked goes through its descriptor.  Each
// directory is looked at once per run (until forget_leftover_dirs).
void remove_leftovers(const WorkDir& dir);
void forget_leftover_dirs();

// renameat that replaces nothing where the system can promise that
// (EEXIST when to is taken), and a plain renameat where it cannot.
int rename_if_free(int fromfd, const char* from, int tofd, const char* to);

// The new text's attributes, set through its descriptor.
bool set_times_fd(int fd, int64_t atime, int64_t mtime);
bool set_mode_fd(int fd, uint32_t permission_bits);
bool set_owner_fd(int fd, int64_t uid, int64_t gid);  // -1 keeps one

bool set_mode(const char* path, uint32_t permission_bits);

// The process's file-creation mask.
uint32_t current_umask();

}  // namespace vorn
