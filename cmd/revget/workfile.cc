#include "cmd/revget/workfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/path.h"
#include "store/diag.h"

namespace vorn {

namespace {

constexpr char kLeftoverPrefix[] = ".revget-";

}  // namespace

WorkStat stat_working(const char* path) {
  WorkStat w;
  struct stat st;
  if (plat::fs::stat(path, &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) w.error = errno;
    return w;
  }
  w.exists = true;
  w.is_dir = S_ISDIR(st.st_mode);
  w.is_regular = S_ISREG(st.st_mode);
  w.size = static_cast<int64_t>(st.st_size);
  w.mtime = static_cast<int64_t>(st.st_mtime);
  w.mode = static_cast<uint32_t>(st.st_mode & 07777);
  w.gid = static_cast<int64_t>(st.st_gid);
  return w;
}

bool may_write(const char* path) { return plat::fs::access(path, W_OK) == 0; }

bool may_create_beside(const char* path) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return plat::fs::access(".", W_OK | X_OK) == 0;
  const std::string dir(path, static_cast<size_t>(slash - path + 1));
  return plat::fs::access(dir.c_str(), W_OK | X_OK) == 0;
}

WorkDir::WorkDir(const char* working_path) {
  const char* slash = std::strrchr(working_path, '/');
  if (slash != nullptr) prefix.assign(working_path, static_cast<size_t>(slash - working_path + 1));
  name = slash != nullptr ? slash + 1 : working_path;
  const char* at = prefix.empty() ? "." : prefix.c_str();
  fd = plat::fs::open(at, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A directory this user may enter and write but not list still takes
  // the calls relative to it (only its sweep and sync need more).
  if (fd < 0 && errno == EACCES) fd = plat::fs::open(at, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) open_errno = errno;
}

WorkDir::WorkDir(const WorkDir& dir, const char* working_path)
    : fd(dir.fd), open_errno(dir.open_errno), prefix(dir.prefix), owns_fd_(false) {
  const char* slash = std::strrchr(working_path, '/');
  name = slash != nullptr ? slash + 1 : working_path;
}

WorkDir::~WorkDir() {
  if (fd >= 0 && owns_fd_) plat::fs::close(fd);
}

namespace {

bool stat_at(int dirfd, const std::string& name, struct stat* st) {
  return plat::fs::fstatat(dirfd, name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool same_at(int afd, const std::string& a, int bfd, const std::string& b) {
  struct stat sa, sb;
  return stat_at(afd, a, &sa) && stat_at(bfd, b, &sb) && plat::fs::same_file(sa, sb);
}

// Moves from (in fromfd) to the name to (in tofd), never replacing what is
// there: EEXIST when to is taken.  Where the system cannot promise that, a
// second link is made (which fails on a taken name) and the first removed,
// but only while it is still the file just linked.
int move_noreplace(int fromfd, const std::string& from, int tofd, const std::string& to) {
  if (plat::fs::renameat_noreplace(fromfd, from.c_str(), tofd, to.c_str()) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (plat::fs::linkat(fromfd, from.c_str(), tofd, to.c_str(), 0) != 0) return -1;
  if (same_at(fromfd, from, tofd, to)) plat::fs::unlinkat(fromfd, from.c_str(), 0);
  return 0;
}

// Moves from to the name base (when first is 0), or when that is taken to
// base + ".N" for the first free N.  Answers the name it took, or "" (errno
// set).
std::string place_first_free(int fromfd, const std::string& from, int tofd, const std::string& base,
                             int first = 0) {
  for (int n = first; n < 1000; ++n) {
    const std::string target = n == 0 ? base : base + "." + std::to_string(n);
    if (move_noreplace(fromfd, from, tofd, target) == 0) return target;
    if (errno != EEXIST) return "";
  }
  errno = EEXIST;
  return "";
}

// Whether an earlier backup may be moved on: a regular file of this user
// (not a directory, a link or someone else's file, which are left alone).
bool movable_backup(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_uid == ::geteuid(); }

}  // namespace

Scratch::Scratch(const WorkDir& dir) : dir_(dir) {}

Scratch::~Scratch() {
  if (fd_ < 0) return;
  for (const std::string& name : names_) {
    plat::fs::unlinkat(fd_, fresh(name).c_str(), 0);
    // A staged backup that is still a second link of the working file goes;
    // one that is the only copy of its text stays for a later run.
    const std::string s = staged(name);
    // (A look that fails is taken once more.)
    if (same_at(fd_, s, dir_.fd, name) || same_at(fd_, s, dir_.fd, name)) plat::fs::unlinkat(fd_, s.c_str(), 0);
  }
  // Only an empty directory goes, and a link in its place is not followed.
  if (plat::fs::unlinkat(dir_.fd, dir_name_.c_str(), AT_REMOVEDIR) != 0 && errno != ENOTEMPTY)
    plat::fs::unlinkat(dir_.fd, dir_name_.c_str(), AT_REMOVEDIR);
  plat::fs::close(fd_);
}

bool Scratch::make() {
  if (fd_ >= 0) return true;
  if (dir_.fd < 0) {
    errno = dir_.open_errno;
    return false;
  }
  const std::string templ = dir_.prefix + kLeftoverPrefix + "XXXXXX";
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (plat::fs::mkdtemp(buf.data()) == nullptr) return false;
    const std::string name = buf.data() + dir_.prefix.size();
    const int fd = plat::fs::openat(dir_.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    // Between mkdtemp and flock another run may have found it unlocked and
    // removed it: then make another.  Reached through the working file's
    // directory, it must be the private directory just made.
    if (fd >= 0 && plat::fs::flock(fd, LOCK_EX) == 0 && plat::fs::fstat(fd, &st) == 0 && st.st_nlink > 0 &&
        st.st_uid == ::geteuid() && (st.st_mode & 077) == 0) {
      dir_name_ = name;
      fd_ = fd;
      return true;
    }
    const int error_number = errno;
    if (fd >= 0) plat::fs::close(fd);
    plat::fs::unlinkat(dir_.fd, name.c_str(), AT_REMOVEDIR);
    errno = error_number;
  }
  return false;
}

void Scratch::uses(const std::string& name) {
  if (std::find(names_.begin(), names_.end(), name) == names_.end()) names_.push_back(name);
}

void Scratch::forget(const std::string& name) {
  const auto at = std::find(names_.begin(), names_.end(), name);
  if (at != names_.end()) names_.erase(at);
}

int Scratch::create_new(const std::string& name) {
  uses(name);
  return plat::fs::openat(fd_, fresh(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

bool move_aside(const WorkDir& dir, Scratch& scratch, Backup* backup) {
  if (!scratch.make()) return false;
  scratch.uses(dir.name);
  const std::string staged = Scratch::staged(dir.name);
  // No AT_SYMLINK_FOLLOW: a symbolic link is moved aside as itself, as
  // rename would move it.
  if (plat::fs::linkat(dir.fd, dir.name.c_str(), scratch.fd(), staged.c_str(), 0) == 0) {
    backup->moved = backup->still_at_path = true;
    return true;
  }
  if (plat::fs::renameat(dir.fd, dir.name.c_str(), scratch.fd(), staged.c_str()) == 0) {
    backup->moved = true;
    backup->still_at_path = false;
    return true;
  }
  return false;
}

EarlierBackup earlier_backup(const WorkDir& dir, int* first_free_n) {
  const std::string old = dir.name + ".old";
  struct stat st;
  if (dir.fd < 0 || !stat_at(dir.fd, old, &st)) return EarlierBackup::kNone;
  for (int n = 1; n < 1000; ++n) {
    struct stat taken;
    if (!stat_at(dir.fd, old + "." + std::to_string(n), &taken) && errno == ENOENT) {
      *first_free_n = n;
      return movable_backup(st) ? EarlierBackup::kMovable : EarlierBackup::kStays;
    }
  }
  return EarlierBackup::kStays;
}

bool finish_backup(const WorkDir& dir, Scratch& scratch, Backup* backup) {
  if (!backup->moved) return true;
  const std::string old = dir.name + ".old";
  struct stat st;
  if (stat_at(dir.fd, old, &st) && movable_backup(st)) {
    // An earlier backup moves on to the first free "<name>.old.N", so that
    // the new one can take its place.  Should that fail, the new one goes
    // to a free "<name>.old.N" itself below.
    const std::string to = place_first_free(dir.fd, old, dir.fd, old, 1);
    if (!to.empty()) {
      backup->earlier_from = dir.prefix + old;
      backup->earlier_to = dir.prefix + to;
    }
  }
  const std::string placed = place_first_free(scratch.fd(), Scratch::staged(dir.name), dir.fd, old);
  if (placed.empty()) return false;
  backup->placed = dir.prefix + placed;
  backup->moved = false;
  return true;
}

bool take_back(const WorkDir& dir, Scratch& scratch, const Backup& backup) {
  return backup.moved && plat::fs::renameat(scratch.fd(), Scratch::staged(dir.name).c_str(), dir.fd, dir.name.c_str()) == 0;
}

void put_back(const WorkDir& dir, Scratch& scratch, const Backup& backup) {
  if (!backup.moved) return;
  const std::string staged = Scratch::staged(dir.name);
  if (backup.still_at_path) {
    // The working path still holds the text: only the extra link goes.
    if (same_at(dir.fd, dir.name, scratch.fd(), staged)) plat::fs::unlinkat(scratch.fd(), staged.c_str(), 0);
  } else {
    plat::fs::renameat(scratch.fd(), staged.c_str(), dir.fd, dir.name.c_str());
  }
}

namespace {

// The names in the directory open on fd, but "." and "..", that keep(name)
// accepts.  fd stays open.
template <class Keep>
std::vector<std::string> names_in(int fd, Keep keep) {
  std::vector<std::string> names;
  const int list_fd = plat::fs::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return names;
  DIR* d = plat::fs::fdopendir(list_fd);
  if (d == nullptr) {
    plat::fs::close(list_fd);
    return names;
  }
  while (dirent* entry = plat::fs::readdir(d)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0 && keep(entry->d_name))
      names.push_back(entry->d_name);
  }
  plat::fs::closedir(d);
  return names;
}

// Empties one leftover scratch directory of a gone run, open (checked and
// flocked) on fd, and removes it.  Everything in it is reached through fd,
// never by path.
void clear_leftover(const WorkDir& work, int fd, const std::string& dir_name) {
  for (const std::string& name : names_in(fd, [](const char*) { return true; })) {
    struct stat st;
    if (!stat_at(fd, name, &st)) continue;
    const size_t n = name.size();
    const bool new_text = name == "new" || (n > 4 && name.compare(n - 4, 4, ".new") == 0);
    if (!new_text && n > 4 && name.compare(n - 4, 4, ".old") == 0) {
      const std::string working = name.substr(0, n - 4);
      struct stat at;
      const bool occupied = stat_at(work.fd, working, &at);
      if (occupied && plat::fs::same_file(at, st)) {
        // Only a second link of the working file.
        plat::fs::unlinkat(fd, name.c_str(), 0);
        continue;
      }
      const std::string placed = place_first_free(fd, name, work.fd, occupied ? working + ".old" : working);
      if (!placed.empty())
        diag_log(0, "<RESTORED> %s from an interrupted check-out", (work.prefix + placed).c_str());
      continue;
    }
    // The new text of a check-out that did not finish ("<name>.new", or
    // "new" from an older run), or a second link of a file that lives on
    // elsewhere.
    if (new_text || st.st_nlink > 1) plat::fs::unlinkat(fd, name.c_str(), 0);
  }
  // Only an empty directory goes, and a link in its place is not followed.
  plat::fs::unlinkat(work.fd, dir_name.c_str(), AT_REMOVEDIR);
}

// The directories remove_leftovers has looked at in this run.
std::set<std::string>& looked_at() {
  static std::set<std::string> dirs;
  return dirs;
}

}  // namespace

void forget_leftover_dirs() { looked_at().clear(); }

void remove_leftovers(const WorkDir& work) {
  if (work.fd < 0) return;
  if (!looked_at().insert(work.prefix.empty() ? "." : work.prefix).second) return;
  const auto leftover = [](const char* name) {
    return std::strncmp(name, kLeftoverPrefix, sizeof kLeftoverPrefix - 1) == 0;
  };
  for (const std::string& name : names_in(work.fd, leftover)) {
    const int fd =
        plat::fs::openat(work.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    // Its run holds the flock while it lives; a directory of someone else
    // is not ours to empty.  From here on only fd is used.
    if (plat::fs::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && plat::fs::flock(fd, LOCK_EX | LOCK_NB) == 0)
      clear_leftover(work, fd, name);
    plat::fs::close(fd);
  }
}

int rename_if_free(int fromfd, const char* from, int tofd, const char* to) {
  if (plat::fs::renameat_noreplace(fromfd, from, tofd, to) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  return plat::fs::renameat(fromfd, from, tofd, to);
}

bool set_times_fd(int fd, int64_t atime, int64_t mtime) {
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(atime);
  times[0].tv_nsec = 0;
  times[1].tv_sec = static_cast<time_t>(mtime);
  times[1].tv_nsec = 0;
  return plat::fs::futimens(fd, times) == 0;
}

bool set_mode_fd(int fd, uint32_t permission_bits) {
  return plat::fs::fchmod(fd, static_cast<mode_t>(permission_bits & 07777)) == 0;
}

bool set_owner_fd(int fd, int64_t uid, int64_t gid) {
  return plat::fs::fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) == 0;
}

bool set_mode(const char* path, uint32_t permission_bits) {
  return plat::fs::chmod(path, static_cast<mode_t>(permission_bits & 07777)) == 0;
}

uint32_t current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return static_cast<uint32_t>(mask);
}

}  // namespace vorn
