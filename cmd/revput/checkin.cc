// Putting new rfiles in place.
#include "cmd/revput/checkin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace vorn {

namespace {

// Writes all of bytes to fd, going on after short writes.
bool write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The permission bits a new file gets from this process's umask.
mode_t new_file_mode() {
  mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// Creates the directory that holds the rfile when it does not exist.
bool ensure_dir(const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (errno != ENOENT) return false;
  return mkdir(dir.c_str(), 0777) == 0 || errno == EEXIST;
}

}  // namespace

std::string parent_dir(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

int place_new_rfile(const std::string& rfile_path, const std::string& bytes) {
  const std::string dir = parent_dir(rfile_path);
  if (!ensure_dir(dir)) return -1;

  std::string temp = dir + "/.revput.XXXXXX";
  int fd = mkstemp(temp.data());
  if (fd < 0) return -1;
  bool ok = fchmod(fd, new_file_mode()) == 0 && write_all(fd, bytes) && fsync(fd) == 0;
  if (close(fd) != 0) ok = false;
  if (!ok) {
    unlink(temp.c_str());
    return -1;
  }

  // link() refuses to replace a file that another writer put there in the
  // meantime, which rename() would silently throw away.
  int result = 0;
  if (link(temp.c_str(), rfile_path.c_str()) != 0) {
    if (errno == EEXIST) {
      result = 1;
    } else if (errno == EPERM || errno == ENOTSUP || errno == EOPNOTSUPP || errno == ENOSYS) {
      // A file system without hard links: fall back to renaming, after a
      // last look for a file of that name.
      struct stat st;
      if (lstat(rfile_path.c_str(), &st) == 0) {
        result = 1;
      } else if (rename(temp.c_str(), rfile_path.c_str()) != 0) {
        result = -1;
      }
    } else {
      result = -1;
    }
  }
  unlink(temp.c_str());
  return result;
}

}  // namespace vorn
