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

// A private directory (mode 0700, unpredictable name) in the directory of a
// working path, made on first use and removed with what is left in it when
// this goes.
class Scratch {
 public:
  explicit Scratch(const char* working_path);
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  bool make();
  // Path of the new text inside the directory (valid once make() succeeded).
  std::string fresh() const { return dir_ + "/new"; }
  std::string spare() const { return dir_ + "/old"; }
  // A link to an earlier backup that moving aside replaces.
  std::string former() const { return dir_ + "/former"; }

 private:
  std::string prefix_;
  std::string dir_;
};

// Where a working file whose text is in no version was moved.
struct Backup {
  std::string path;            // "<working path>.old"
  bool moved = false;          // the text is at path
  bool still_at_path = false;  // ... and, as a second link, still at the working path
  std::string former;          // a link to the backup this one replaced, or ""
};

// Moves the working file to backup->path (which must be set).  Preferably a
// second link is made in the scratch directory and renamed to the backup
// path, so the working path holds its text until the new version replaces
// it; where no link can be made the file itself is renamed.  An earlier
// backup at that path is kept as a link in the scratch directory until the
// check-out is over, so a failed check-out can put it back.  False when
// neither works; the working file is then where it was.
bool move_aside(const char* path, Scratch& scratch, Backup* backup);

// Undoes move_aside after a failed check-out, earlier backup included.  A
// failure is not reported.
void put_back(const char* path, const Backup& backup);

// Forces the file's bytes and attributes to the disk.
bool sync_file(const char* path);
// Forces the directory that holds path (its entries: a rename into it) to
// the disk.
bool sync_directory_of(const char* path);

bool set_times(const char* path, int64_t atime, int64_t mtime);
bool set_mode(const char* path, uint32_t permission_bits);
bool set_owner(const char* path, int64_t uid, int64_t gid);  // -1 keeps one
bool set_group(const char* path, int64_t gid);

// The process's file-creation mask.
uint32_t current_umask();

}  // namespace vorn
