// Putting new rfiles in place.
#include "cmd/revput/checkin.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/fs.h"
#include "platform/path.h"

namespace vorn {

namespace {

constexpr char kTempPrefix[] = ".revput.";

// The permission bits a new file gets from this process's umask.
mode_t new_file_mode() {
  mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// Creates the directory that holds the rfile when it does not exist.
bool ensure_dir(const std::string& dir) {
  struct stat st;
  if (plat::fs::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (errno != ENOENT) return false;
  return plat::fs::mkdir(dir.c_str(), 0777) == 0 || errno == EEXIST;
}

}  // namespace

std::string parent_dir(const std::string& path) { return plat::path_dir(path.c_str()); }

int make_temp(const std::string& dir, std::string* path) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    *path = dir + "/" + kTempPrefix + "XXXXXX";
    const int fd = plat::fs::mkstemp(path->data());
    if (fd < 0) return -1;
    // Between mkstemp and flock another run may have found the file
    // unlocked and removed it: then make another.
    struct stat st;
    if (plat::fs::flock(fd, LOCK_EX) == 0 && plat::fs::fstat(fd, &st) == 0 && st.st_nlink > 0) return fd;
    plat::fs::remove_file(path->c_str());
    plat::fs::close(fd);
  }
  return -1;
}

int remove_dead_temps(const std::string& dir) {
  DIR* d = plat::fs::opendir(dir.c_str());
  if (d == nullptr) return 0;
  int removed = 0;
  while (dirent* entry = plat::fs::readdir(d)) {
    if (std::strncmp(entry->d_name, kTempPrefix, sizeof kTempPrefix - 1) != 0) continue;
    const std::string path = dir + "/" + entry->d_name;
    const int fd = plat::fs::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat opened, now;
    // Its writer holds the flock while it lives.
    if (plat::fs::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
        plat::fs::flock(fd, LOCK_EX | LOCK_NB) == 0 && plat::fs::lstat(path.c_str(), &now) == 0 &&
        plat::fs::same_file(opened, now) &&
        plat::fs::unlink(path.c_str()) == 0)
      ++removed;
    plat::fs::close(fd);
  }
  plat::fs::closedir(d);
  return removed;
}

int place_new_rfile(const std::string& rfile_path, const std::string& bytes) {
  const std::string dir = parent_dir(rfile_path);
  if (!ensure_dir(dir)) return -1;
  remove_dead_temps(dir);

  std::string temp;
  const int fd = make_temp(dir, &temp);
  if (fd < 0) return -1;
  bool ok = plat::fs::fchmod(fd, new_file_mode()) == 0 &&
            plat::fs::write_all(fd, bytes.data(), bytes.size()) == 0 && plat::fs::fsync(fd) == 0;
  // The temporary file stays locked until it is gone.
  auto finish = [&](int result) {
    plat::fs::remove_file(temp.c_str());
    plat::fs::close(fd);
    return result;
  };
  if (!ok) return finish(-1);

  // link() refuses to replace a file that another writer put there in the
  // meantime, which rename() would silently throw away.
  if (plat::fs::link(temp.c_str(), rfile_path.c_str()) == 0) return finish(0);
  if (errno == EEXIST) return finish(1);
  if (errno == EPERM || errno == ENOTSUP || errno == EOPNOTSUPP || errno == ENOSYS) {
    // A file system without hard links: fall back to renaming, after a
    // last look for a file of that name.
    struct stat st;
    if (plat::fs::lstat(rfile_path.c_str(), &st) == 0) return finish(1);
    if (plat::fs::rename(temp.c_str(), rfile_path.c_str()) == 0) {
      plat::fs::close(fd);
      return 0;
    }
  }
  return finish(-1);
}

}  // namespace vorn
