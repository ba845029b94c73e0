// Putting new rfiles in place.
#include "cmd/revput/checkin.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/fs.h"
#include "platform/path.h"

namespace vorn {

namespace {

constexpr char kTempPrefix[] = ".revput.";

// The process's umask, read once per run (reading it takes two calls).
mode_t current_umask(RunDirs* run) {
  if (run != nullptr && run->umask_bits >= 0) return static_cast<mode_t>(run->umask_bits);
  const mode_t mask = umask(0);
  umask(mask);
  if (run != nullptr) run->umask_bits = static_cast<int>(mask);
  return mask;
}

// Creates the directory that holds the rfile when it does not exist.  0,
// or an errno.
int ensure_dir(const std::string& dir) {
  struct stat st;
  if (plat::fs::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (errno != ENOENT) return errno;
  if (plat::fs::mkdir(dir.c_str(), 0777) == 0 || errno == EEXIST) return 0;
  return errno;
}

// Forces the directory dir (its entries) to the disk.  0, or an errno.
int sync_dir(const std::string& dir) {
  const int fd = plat::fs::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int error = plat::fs::fsync(fd) == 0 ? 0 : errno;
  if (plat::fs::close(fd) != 0 && error == 0) error = errno;
  return error;
}

}  // namespace

std::string parent_dir(const std::string& path) { return plat::path_dir(path.c_str()); }

mode_t new_rfile_mode(mode_t working_mode, mode_t umask_bits) {
  return 0666 & ~umask_bits & ((working_mode & 0066) | 0600);
}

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
  // The directory is opened once; every later step names entries relative
  // to that descriptor, so that a directory (or a link to one) put at the
  // path after the check is never reached.
  const int dfd = plat::fs::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return 0;
  // The stream owns dfd from here; closedir closes it.
  DIR* d = plat::fs::fdopendir(dfd);
  if (d == nullptr) {
    plat::fs::close(dfd);
    return 0;
  }
  int removed = 0;
  while (dirent* entry = plat::fs::readdir(d)) {
    if (std::strncmp(entry->d_name, kTempPrefix, sizeof kTempPrefix - 1) != 0) continue;
    const int fd = plat::fs::openat(dfd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat opened, now;
    // Its writer holds the flock while it lives; the name must still be
    // the file that was opened and found unlocked.
    if (plat::fs::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
        plat::fs::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        plat::fs::fstatat(dfd, entry->d_name, &now, AT_SYMLINK_NOFOLLOW) == 0 && plat::fs::same_file(opened, now) &&
        plat::fs::unlinkat(dfd, entry->d_name, 0) == 0)
      ++removed;
    plat::fs::close(fd);
  }
  plat::fs::closedir(d);
  return removed;
}

void sweep_once(RunDirs* run, const std::string& dir) {
  if (run == nullptr || run->swept.insert(dir).second) remove_dead_temps(dir);
}

PendingRfile::~PendingRfile() {
  if (!temp.empty()) plat::fs::remove_file(temp.c_str());
  if (fd >= 0) plat::fs::close(fd);
}

namespace {

int set_failure(PlaceFailure* failure, const std::string& path, const std::string& what, int error) {
  if (failure != nullptr) {
    failure->path = path;
    failure->reason = what.empty() ? std::strerror(error) : what + ": " + std::strerror(error);
  }
  return -1;
}

// Whether new rfiles can be unnamed files linked into place through
// /proc/self/fd (looked at once per run).  A first check-in of 10,000 files
// then makes one directory entry per file instead of three (a temporary
// name made, the link, the temporary name removed): with the other savings
// of that run (one read of each working file, the umask and the replica
// directory looked up once), 1.81 s before and 1.63 s after in one
// hyperfine call on a loaded machine, its processor time from 1.69 s to
// 0.89 s (docs/performance.md).
bool use_unnamed(RunDirs* run) {
  if (run != nullptr && run->unnamed >= 0) return run->unnamed == 1;
  struct stat st;
  const bool yes = plat::fs::stat("/proc/self/fd", &st) == 0 && S_ISDIR(st.st_mode);
  if (run != nullptr) run->unnamed = yes ? 1 : 0;
  return yes;
}

// Whether open(O_TMPFILE) failed because the system or the file system
// cannot make unnamed files (then a named temporary file serves).
bool unnamed_unsupported(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

// A new file for a new rfile in dir: unnamed where it can be, else a
// temporary file (make_temp).  0, or -1 with errno set.
int open_new_file(const std::string& dir, RunDirs* run, PendingRfile* out) {
  if (use_unnamed(run)) {
    const int fd = plat::fs::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
      out->fd = fd;
      out->unnamed = true;
      return 0;
    }
    if (!unnamed_unsupported(errno)) return -1;
    if (run != nullptr) run->unnamed = 0;
  }
  out->fd = make_temp(dir, &out->temp);
  if (out->fd < 0) {
    const int error = errno;
    out->temp.clear();
    errno = error;
    return -1;
  }
  return 0;
}

// Links one synced temporary file into place: 0, 1 when a file of that name
// exists, -1 (why in item->failure).  The temporary file goes either way.
int link_in(PendingRfile* item) {
  auto finish = [&](int result) {
    if (!item->temp.empty()) plat::fs::remove_file(item->temp.c_str());
    item->temp.clear();
    plat::fs::close(item->fd);
    item->fd = -1;
    return result;
  };
  const std::string& rfile_path = item->rfile_path;
  if (item->unnamed) {
    // The unnamed file gets its first name; like link() this never
    // replaces a file that another writer put there in the meantime.
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", item->fd);
    if (plat::fs::linkat(AT_FDCWD, self, AT_FDCWD, rfile_path.c_str(), AT_SYMLINK_FOLLOW) == 0) return finish(0);
    if (errno == EEXIST) return finish(1);
    return finish(set_failure(&item->failure, rfile_path, "", errno));
  }
  // link() refuses to replace a file that another writer put there in the
  // meantime, which rename() would silently throw away.
  if (plat::fs::link(item->temp.c_str(), rfile_path.c_str()) == 0) return finish(0);
  if (errno == EEXIST) return finish(1);
  if (errno == EPERM || errno == ENOTSUP || errno == EOPNOTSUPP || errno == ENOSYS) {
    // A file system without hard links: fall back to renaming, after a
    // last look for a file of that name.
    struct stat st;
    if (plat::fs::lstat(rfile_path.c_str(), &st) == 0) return finish(1);
    if (plat::fs::rename(item->temp.c_str(), rfile_path.c_str()) != 0)
      return finish(set_failure(&item->failure, rfile_path, "", errno));
    item->temp.clear();
    return finish(0);
  }
  return finish(set_failure(&item->failure, rfile_path, "", errno));
}

}  // namespace

int write_new_rfile(const std::string& rfile_path, const std::string& bytes, mode_t working_mode, RunDirs* run,
                    PendingRfile* out, PlaceFailure* failure) {
  const std::string dir = parent_dir(rfile_path);
  // The directory is looked for once per run; should it be gone later, the
  // new file cannot be made there and it is looked for (and made) again.
  const bool known = run != nullptr && run->made.count(dir) != 0;
  if (!known) {
    if (const int error = ensure_dir(dir); error != 0)
      return set_failure(failure, dir, "cannot make the directory", error);
    if (run != nullptr) run->made.insert(dir);
  }
  sweep_once(run, dir);
  out->rfile_path = rfile_path;
  if (open_new_file(dir, run, out) != 0) {
    const int error = errno;
    if (known && error == ENOENT) {
      run->made.erase(dir);
      return write_new_rfile(rfile_path, bytes, working_mode, run, out, failure);
    }
    return set_failure(failure, dir, "cannot make a temporary file", error);
  }
  if (plat::fs::fchmod(out->fd, new_rfile_mode(working_mode, current_umask(run))) != 0 ||
      plat::fs::write_all(out->fd, bytes.data(), bytes.size()) != 0) {
    const int error = errno;
    // The temporary file stays locked until it is gone.
    if (!out->temp.empty()) plat::fs::remove_file(out->temp.c_str());
    out->temp.clear();
    plat::fs::close(out->fd);
    out->fd = -1;
    return set_failure(failure, rfile_path, "", error);
  }
  return 0;
}

void place_new_rfiles(PendingRfile* const* items, size_t count, RunDirs* run) {
  // Every text on disk before any name is: a kill after the first link
  // leaves only whole rfiles.  All the pages are set off first, then
  // waited for (see cmd/revget's batch for the figures).
  if (count > 1)
    for (size_t i = 0; i < count; ++i)
      if (items[i]->fd >= 0) plat::fs::start_writeback(items[i]->fd);
  for (size_t i = 0; i < count; ++i) {
    PendingRfile* item = items[i];
    item->result = item->fd >= 0 ? 0 : -1;
    if (item->result == 0 && plat::fs::fsync(item->fd) != 0)
      item->result = set_failure(&item->failure, item->rfile_path, "", errno);
  }
  std::vector<std::string> dirs;
  for (size_t i = 0; i < count; ++i) {
    PendingRfile* item = items[i];
    if (item->result != 0) {
      if (!item->temp.empty()) plat::fs::remove_file(item->temp.c_str());
      item->temp.clear();
      continue;
    }
    item->result = link_in(item);
    const std::string dir = parent_dir(item->rfile_path);
    if (item->result == 0 && std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
  }
  // The new names (and the temporaries' removal) on disk before the caller
  // reports the check-ins; and the repository directory's own entry, which
  // a run that made it, or an earlier run that died, may have left only in
  // memory.
  for (const std::string& dir : dirs) {
    PlaceFailure failed;
    if (const int e = sync_dir(dir); e != 0) {
      set_failure(&failed, dir, "cannot force the directory to disk", e);
    } else if (run == nullptr || run->synced.insert(dir).second) {
      if (const int e2 = sync_dir(parent_dir(dir)); e2 != 0) {
        if (run != nullptr) run->synced.erase(dir);
        set_failure(&failed, parent_dir(dir), "cannot force the directory to disk", e2);
      }
    }
    if (failed.path.empty()) continue;
    for (size_t i = 0; i < count; ++i) {
      if (items[i]->result == 0 && parent_dir(items[i]->rfile_path) == dir) {
        items[i]->result = -1;
        items[i]->failure = failed;
      }
    }
  }
}

int place_new_rfile(const std::string& rfile_path, const std::string& bytes, mode_t working_mode, RunDirs* run,
                    PlaceFailure* failure) {
  PendingRfile item;
  if (write_new_rfile(rfile_path, bytes, working_mode, run, &item, failure) != 0) return -1;
  PendingRfile* items[] = {&item};
  place_new_rfiles(items, 1, run);
  if (item.result == -1 && failure != nullptr) *failure = item.failure;
  return item.result;
}

}  // namespace vorn
