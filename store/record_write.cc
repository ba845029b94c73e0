// Appending records to rfiles, checking the appended area, and the writers'
// lock.

#include "store/record_write.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs.h"

namespace vorn {

int append_to_rfile(const char* path, const void* bytes, size_t n) {
  if (path == nullptr || (bytes == nullptr && n != 0)) return -1;
  // Only a regular file is appended to; a FIFO put at the path must not
  // make the open wait.
  const int fd = plat::open_regular(path, O_WRONLY | O_APPEND);
  if (fd < 0) return -1;

  const ssize_t written = plat::fs::write(fd, bytes, n);

  bool whole = written >= 0 && static_cast<size_t>(written) == n;
  if (!whole && written > 0) {
    // In append mode the descriptor ends up behind our bytes, which start
    // `written` bytes before; a second write to finish them could land
    // behind another writer's record, so they are cut off instead.
    const off_t end = plat::fs::lseek(fd, 0, SEEK_CUR);
    if (end >= written) plat::fs::ftruncate(fd, end - written);
  }
  if (plat::fs::close(fd) != 0) whole = false;
  return whole ? 0 : -1;
}

bool appended_area_is_whole(plat::Stream* s, const RfileHeader& header) {
  int64_t size = plat::kqsize(s);
  const int64_t start = header.append_offset();
  if (size < 0 || start < 0 || start > size) return false;
  if (plat::kqseek(s, start, 0) != start) return false;
  VersionRecord buffer;
  for (;;) {
    const int64_t at = plat::kqtell(s);
    if (at < 0) return false;
    if (at >= size) {
      // A writer that does not take the lock may have appended meanwhile;
      // its records count as long as they are whole.
      size = plat::kqsize(s);
      if (size < 0) return false;
      if (at == size) return true;
    }
    if (read_record(s, &buffer) == nullptr) return false;
    // read_record lets a record whose data runs past the end stand and
    // ends the area behind it; an append would become that data.
    if (buffer.is(VR_INLINE)) {
      const int64_t data_end = int64_t{buffer.data_offset()} + buffer.data_size();
      if (data_end > size) size = plat::kqsize(s);
      if (data_end > size) return false;
    }
  }
}

RfileLock::RfileLock(const char* path) {
  if (path == nullptr) return;
  // The lock is taken on a regular file only; the open cannot wait.
  fd_ = plat::open_regular(path, O_RDONLY);
  if (fd_ < 0) return;
  if (plat::fs::flock(fd_, LOCK_EX) != 0) {
    plat::fs::close(fd_);
    fd_ = -1;
  }
}

RfileLock::~RfileLock() {
  // Closing the descriptor lets the lock go.
  if (fd_ >= 0) plat::fs::close(fd_);
}

}  // namespace vorn
