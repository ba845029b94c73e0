// Packing an rfile after a check-in: the rfile rewritten whole with its
// appended area packed (store/rfile/rfile_pack.h) and put in place of the old
// one by rename.
#pragma once

#include <sys/stat.h>

#include <string>

#include "store/rfile/record_write.h"

namespace vorn {

enum class PackOutcome {
  kNotWanted,  // the rule does not want it yet
  kRefused,    // the file is not plain enough to be rewritten safely
  kFailed,     // the new file could not be made, checked or put in place
  kPacked,
};

// Packs the rfile at rpath when pack_wanted says so, for a writer that
// holds lock on it and whose records are on disk.  The packed bytes go to
// a new temporary file beside the rfile (a dead writer's is removed as
// any other), given the rfile's mode, owner and group, forced to disk and
// walked again against the rfile; only then does it take the rfile's name,
// and the directory is forced to disk.  A kill at any moment leaves the old
// file or the new one at the path, both whole.  Refused, without a change,
// for anything but a plain file: not a regular file, a link, more than one
// name, past the size limit, not the locked file, carrying extended
// attributes (an access control list, say) that a new file would not get,
// carrying inode flags (chattr's) other than the new file gets, or not
// plain as plan_pack sees it.  The new file's access control is the old
// one's exactly: its permission bits, and no access control list (one
// that the directory's default list gave it is removed).  Prints nothing.
PackOutcome pack_rfile(const std::string& rpath, const RfileLock& lock);

// The safeguards of a writer that puts a new file in place of an rfile
// (packing, re-basing), for its checks before and after it writes:
// The inode flags (chattr's) of the file open on fd that a user sees, in
// *flags: 0 where the file system keeps none.  False when they cannot be
// read.
bool inode_flags(int fd, int* flags);
// Gives the temporary file open on fd (at temp) the owner, group and
// permission bits of st, without an access control list, and makes sure
// it has them.
bool take_attributes(int fd, const std::string& temp, const struct stat& st);
// Whether the file open on fd carries extended attributes that a new file
// would not get (an access control list, say).
bool carries_attributes(int fd);

// Renames the checked temporary file temp over the rfile at path, which the
// writer holds locked (lock; locked, the path's status when the lock was
// taken), only while the path still names that file and the file has
// grown by nothing since (expected_size); then forces the directory to
// disk.  False, with nothing renamed, otherwise.
bool replace_locked_rfile(const std::string& temp, const char* path, const RfileLock& lock, const struct stat& locked,
                          int64_t expected_size);

}  // namespace vorn
