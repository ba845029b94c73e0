#include "cmd/revget/workfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <utime.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vorn {

namespace {

bool same_file(const char* a, const char* b) {
  struct stat sa, sb;
  return ::lstat(a, &sa) == 0 && ::lstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

WorkStat stat_working(const char* path) {
  WorkStat w;
  struct stat st;
  if (::stat(path, &st) != 0) return w;
  w.exists = true;
  w.is_dir = S_ISDIR(st.st_mode);
  w.size = static_cast<int64_t>(st.st_size);
  w.mtime = static_cast<int64_t>(st.st_mtime);
  w.mode = static_cast<uint32_t>(st.st_mode & 07777);
  w.gid = static_cast<int64_t>(st.st_gid);
  return w;
}

bool may_write(const char* path) { return ::access(path, W_OK) == 0; }

Scratch::Scratch(const char* working_path) {
  const char* slash = std::strrchr(working_path, '/');
  if (slash != nullptr) prefix_.assign(working_path, static_cast<size_t>(slash - working_path + 1));
}

Scratch::~Scratch() {
  if (dir_.empty()) return;
  ::unlink(fresh().c_str());
  ::unlink(spare().c_str());
  ::unlink(former().c_str());
  ::rmdir(dir_.c_str());
}

bool Scratch::make() {
  if (!dir_.empty()) return true;
  const std::string templ = prefix_ + ".revget-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) return false;
  dir_ = buf.data();
  return true;
}

bool move_aside(const char* path, Scratch& scratch, Backup* backup) {
  backup->former.clear();
  struct stat earlier;
  if (::lstat(backup->path.c_str(), &earlier) == 0 && scratch.make() &&
      ::linkat(AT_FDCWD, backup->path.c_str(), AT_FDCWD, scratch.former().c_str(), 0) == 0)
    backup->former = scratch.former();
  if (scratch.make()) {
    const std::string link = scratch.spare();
    // No AT_SYMLINK_FOLLOW: a symbolic link is moved aside as itself, as
    // rename would move it.
    if (::linkat(AT_FDCWD, path, AT_FDCWD, link.c_str(), 0) == 0) {
      if (::rename(link.c_str(), backup->path.c_str()) == 0) {
        backup->moved = backup->still_at_path = true;
        return true;
      }
      ::unlink(link.c_str());
    }
  }
  if (::rename(path, backup->path.c_str()) == 0) {
    backup->moved = true;
    backup->still_at_path = false;
    return true;
  }
  if (!backup->former.empty()) ::unlink(backup->former.c_str());
  backup->former.clear();
  return false;
}

void put_back(const char* path, const Backup& backup) {
  if (!backup.moved) return;
  if (backup.still_at_path) {
    // The working path still holds the text: only the extra link goes.
    if (same_file(path, backup.path.c_str())) ::unlink(backup.path.c_str());
  } else {
    ::rename(backup.path.c_str(), path);
  }
  if (!backup.former.empty()) ::rename(backup.former.c_str(), backup.path.c_str());
}

bool sync_file(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  return ok;
}

bool set_times(const char* path, int64_t atime, int64_t mtime) {
  struct utimbuf times;
  times.actime = static_cast<time_t>(atime);
  times.modtime = static_cast<time_t>(mtime);
  return ::utime(path, &times) == 0;
}

bool set_mode(const char* path, uint32_t permission_bits) {
  return ::chmod(path, static_cast<mode_t>(permission_bits & 07777)) == 0;
}

bool set_owner(const char* path, int64_t uid, int64_t gid) {
  return ::chown(path, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) == 0;
}

bool set_group(const char* path, int64_t gid) { return set_owner(path, -1, gid); }

uint32_t current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return static_cast<uint32_t>(mask);
}

}  // namespace vorn
