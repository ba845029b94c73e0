#include "cmd/revget/workfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <utime.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace vorn {

namespace {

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

Scratch::Scratch(const char* working_path) {
  const char* slash = std::strrchr(working_path, '/');
  if (slash != nullptr) prefix_.assign(working_path, static_cast<size_t>(slash - working_path + 1));
}

Scratch::~Scratch() {
  if (dir_.empty()) return;
  plat::fs::unlink(fresh().c_str());
  plat::fs::unlink(spare().c_str());
  plat::fs::unlink(former().c_str());
  plat::fs::rmdir(dir_.c_str());
}

bool Scratch::make() {
  if (!dir_.empty()) return true;
  const std::string templ = prefix_ + ".revget-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (plat::fs::mkdtemp(buf.data()) == nullptr) return false;
  dir_ = buf.data();
  return true;
}

bool move_aside(const char* path, Scratch& scratch, Backup* backup) {
  backup->former.clear();
  struct stat earlier;
  if (plat::fs::lstat(backup->path.c_str(), &earlier) == 0 && scratch.make() &&
      plat::fs::link(backup->path.c_str(), scratch.former().c_str()) == 0)
    backup->former = scratch.former();
  if (scratch.make()) {
    const std::string link = scratch.spare();
    // No AT_SYMLINK_FOLLOW: a symbolic link is moved aside as itself, as
    // rename would move it.
    if (plat::fs::link(path, link.c_str()) == 0) {
      if (plat::fs::rename(link.c_str(), backup->path.c_str()) == 0) {
        backup->moved = backup->still_at_path = true;
        return true;
      }
      plat::fs::unlink(link.c_str());
    }
  }
  if (plat::fs::rename(path, backup->path.c_str()) == 0) {
    backup->moved = true;
    backup->still_at_path = false;
    return true;
  }
  if (!backup->former.empty()) plat::fs::unlink(backup->former.c_str());
  backup->former.clear();
  return false;
}

void put_back(const char* path, const Backup& backup) {
  if (!backup.moved) return;
  if (backup.still_at_path) {
    // The working path still holds the text: only the extra link goes.
    if (same_file(path, backup.path.c_str())) plat::fs::unlink(backup.path.c_str());
  } else {
    plat::fs::rename(backup.path.c_str(), path);
  }
  if (!backup.former.empty()) plat::fs::rename(backup.former.c_str(), backup.path.c_str());
}

bool sync_file(const char* path) {
  const int fd = plat::fs::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = plat::fs::fsync(fd) == 0;
  ok = plat::fs::close(fd) == 0 && ok;
  return ok;
}

bool sync_directory_of(const char* path) {
  const char* slash = std::strrchr(path, '/');
  std::string dir = slash == nullptr ? std::string(".") : std::string(path, static_cast<size_t>(slash - path));
  if (dir.empty()) dir = "/";
  const int fd = plat::fs::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
