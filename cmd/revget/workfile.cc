#include "cmd/revget/workfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <utime.h>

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

bool same_file(const char* a, const char* b) {
  struct stat sa, sb;
  return plat::fs::lstat(a, &sa) == 0 && plat::fs::lstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

WorkStat stat_working(const char* path) {
  WorkStat w;
  struct stat st;
  if (plat::fs::stat(path, &st) != 0) return w;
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

Scratch::Scratch(const char* working_path) : working_(working_path) {
  const char* slash = std::strrchr(working_path, '/');
  if (slash != nullptr) prefix_.assign(working_path, static_cast<size_t>(slash - working_path + 1));
  name_ = slash != nullptr ? slash + 1 : working_path;
}

Scratch::~Scratch() {
  if (dir_.empty()) return;
  plat::fs::remove_file(fresh().c_str());
  // A staged backup that is still a second link of the working file goes;
  // one that is the only copy of its text stays for a later run.
  const std::string s = staged();
  // (A look that fails is taken once more.)
  if (same_file(s.c_str(), working_.c_str()) || same_file(s.c_str(), working_.c_str()))
    plat::fs::remove_file(s.c_str());
  plat::fs::remove_dir(dir_.c_str());
  if (fd_ >= 0) plat::fs::close(fd_);
}

bool Scratch::make() {
  if (!dir_.empty()) return true;
  const std::string templ = prefix_ + kLeftoverPrefix + "XXXXXX";
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (plat::fs::mkdtemp(buf.data()) == nullptr) return false;
    const int fd = plat::fs::open(buf.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    // Between mkdtemp and flock another run may have found it unlocked and
    // removed it: then make another.
    if (fd >= 0 && plat::fs::flock(fd, LOCK_EX) == 0 && plat::fs::fstat(fd, &st) == 0 && st.st_nlink > 0) {
      dir_ = buf.data();
      fd_ = fd;
      return true;
    }
    if (fd >= 0) {
      plat::fs::close(fd);
    }
    plat::fs::rmdir(buf.data());
  }
  return false;
}

bool move_aside(const char* path, Scratch& scratch, Backup* backup) {
  // A directory at the backup path could not be replaced once the new text
  // is in place: the check-out must not begin.
  struct stat earlier;
  if (plat::fs::lstat(backup->path.c_str(), &earlier) == 0 && S_ISDIR(earlier.st_mode)) return false;
  if (!scratch.make()) return false;
  backup->staged = scratch.staged();
  // No AT_SYMLINK_FOLLOW: a symbolic link is moved aside as itself, as
  // rename would move it.
  if (plat::fs::link(path, backup->staged.c_str()) == 0) {
    backup->moved = backup->still_at_path = true;
    return true;
  }
  if (plat::fs::rename(path, backup->staged.c_str()) == 0) {
    backup->moved = true;
    backup->still_at_path = false;
    return true;
  }
  return false;
}

bool finish_backup(const Backup& backup) {
  if (!backup.moved) return true;
  return plat::fs::rename(backup.staged.c_str(), backup.path.c_str()) == 0;
}

bool take_back(const char* path, const Backup& backup) {
  return backup.moved && plat::fs::rename(backup.staged.c_str(), path) == 0;
}

void put_back(const char* path, const Backup& backup) {
  if (!backup.moved) return;
  if (backup.still_at_path) {
    // The working path still holds the text: only the extra link goes.
    if (same_file(path, backup.staged.c_str())) plat::fs::remove_file(backup.staged.c_str());
  } else {
    plat::fs::rename(backup.staged.c_str(), path);
  }
}

namespace {

// Moves from to a path that holds nothing, never replacing a file: to, or
// when taken, to + ".N" for the first free N.  Answers where it went, or "".
std::string place_without_replacing(const std::string& from, const std::string& to) {
  for (int n = 0; n < 1000; ++n) {
    const std::string target = n == 0 ? to : to + "." + std::to_string(n);
    if (plat::fs::link(from.c_str(), target.c_str()) == 0) {
      plat::fs::unlink(from.c_str());
      return target;
    }
    if (errno != EEXIST) break;
  }
  // Without hard links: rename after a look for a file of that name.
  struct stat st;
  for (int n = 0; n < 1000; ++n) {
    const std::string target = n == 0 ? to : to + "." + std::to_string(n);
    if (plat::fs::lstat(target.c_str(), &st) == 0) continue;
    return plat::fs::rename(from.c_str(), target.c_str()) == 0 ? target : std::string();
  }
  return "";
}

// Empties one leftover scratch directory of a gone run and removes it.
void clear_leftover(const std::string& prefix, const std::string& dir) {
  DIR* d = plat::fs::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent* entry = plat::fs::readdir(d)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
  }
  plat::fs::closedir(d);
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    struct stat st;
    if (plat::fs::lstat(path.c_str(), &st) != 0) continue;
    const size_t n = name.size();
    if (name != "new" && n > 4 && name.compare(n - 4, 4, ".old") == 0) {
      const std::string working = prefix + name.substr(0, n - 4);
      struct stat at;
      const bool occupied = plat::fs::lstat(working.c_str(), &at) == 0;
      if (occupied && at.st_dev == st.st_dev && at.st_ino == st.st_ino) {
        // Only a second link of the working file.
        plat::fs::unlink(path.c_str());
        continue;
      }
      const std::string placed = place_without_replacing(path, occupied ? working + ".old" : working);
      if (!placed.empty()) diag_log(0, "<RESTORED> %s from an interrupted check-out", placed.c_str());
      continue;
    }
    // The new text of a check-out that did not finish, or a second link of
    // a file that lives on elsewhere.
    if (name == "new" || st.st_nlink > 1) plat::fs::unlink(path.c_str());
  }
  plat::fs::rmdir(dir.c_str());
}

// The directories remove_leftovers has looked at in this run.
std::set<std::string>& looked_at() {
  static std::set<std::string> dirs;
  return dirs;
}

}  // namespace

void forget_leftover_dirs() { looked_at().clear(); }

void remove_leftovers(const char* working_path) {
  const char* slash = std::strrchr(working_path, '/');
  const std::string prefix = slash != nullptr ? std::string(working_path, static_cast<size_t>(slash - working_path + 1)) : "";
  if (!looked_at().insert(prefix.empty() ? "." : prefix).second) return;
  DIR* d = plat::fs::opendir(prefix.empty() ? "." : prefix.c_str());
  if (d == nullptr) return;
  std::vector<std::string> leftovers;
  while (dirent* entry = plat::fs::readdir(d)) {
    if (std::strncmp(entry->d_name, kLeftoverPrefix, sizeof kLeftoverPrefix - 1) == 0)
      leftovers.push_back(entry->d_name);
  }
  plat::fs::closedir(d);
  for (const std::string& name : leftovers) {
    const std::string dir = prefix + name;
    const int fd = plat::fs::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    // Its run holds the flock while it lives; a directory of someone else
    // is not ours to empty.
    if (plat::fs::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && plat::fs::flock(fd, LOCK_EX | LOCK_NB) == 0)
      clear_leftover(prefix, dir);
    plat::fs::close(fd);
  }
}

bool sync_file(const char* path) {
  const int fd = plat::fs::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = plat::fs::fsync(fd) == 0;
  ok = plat::fs::close(fd) == 0 && ok;
  return ok;
}

bool set_times(const char* path, int64_t atime, int64_t mtime) {
  struct utimbuf times;
  times.actime = static_cast<time_t>(atime);
  times.modtime = static_cast<time_t>(mtime);
  return plat::fs::utime(path, &times) == 0;
}

bool set_mode(const char* path, uint32_t permission_bits) {
  return plat::fs::chmod(path, static_cast<mode_t>(permission_bits & 07777)) == 0;
}

bool set_owner(const char* path, int64_t uid, int64_t gid) {
  return plat::fs::chown(path, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) == 0;
}

bool set_group(const char* path, int64_t gid) { return set_owner(path, -1, gid); }

uint32_t current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return static_cast<uint32_t>(mask);
}

}  // namespace vorn
