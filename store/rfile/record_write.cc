// Appending records to rfiles, cutting back torn tails, and the writers'
// lock.

#include "store/rfile/record_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/fs.h"
#include "platform/signals.h"
#include "platform/stream.h"
#include "store/diag.h"
#include "store/rfile/record_walk.h"

namespace vorn {

namespace {

// Whether the n bytes from offset `at` of s are all zero (what a lost
// write of a power cut may leave).  False when they cannot be read.
bool all_zero(plat::Stream* s, int64_t at, int64_t n) {
  if (plat::kqseek(s, at, 0) != at) return false;
  char chunk[4096];
  while (n > 0) {
    const size_t want = n < static_cast<int64_t>(sizeof chunk) ? static_cast<size_t>(n) : sizeof chunk;
    const ptrdiff_t got = plat::kqread(s, chunk, want);
    if (got <= 0) return false;
    for (ptrdiff_t i = 0; i < got; ++i) {
      if (chunk[i] != 0) return false;
    }
    n -= got;
  }
  return true;
}

// Cuts the file at path back to length; signals held.
int cut_back(const char* path, int64_t length) {
  plat::HoldSignals hold;
  const int fd = plat::open_regular(path, O_WRONLY | O_NOFOLLOW);
  if (fd < 0) return -1;
  bool ok = plat::fs::ftruncate(fd, static_cast<off_t>(length)) == 0 && plat::fs::fsync(fd) == 0;
  if (plat::fs::close(fd) != 0) ok = false;
  return ok ? 0 : -1;
}

// Cuts off again the written bytes of an append that failed on fd.  In
// append mode the descriptor ends up behind our bytes, which start written
// bytes before; a second write to finish them could land behind another
// writer's record, so they are cut off instead.  before is the file's stat
// from before the write, or null when it could not be had.
void cut_back(int fd, ssize_t written, const struct stat* before) {
  off_t end = plat::fs::lseek(fd, 0, SEEK_CUR);
  if (end < written && before != nullptr) end = before->st_size + written;
  if (end >= written) plat::fs::ftruncate(fd, end - written);
}

}  // namespace

int append_to_rfile(const char* path, const void* bytes, size_t n) {
  if (path == nullptr || (bytes == nullptr && n != 0)) return -1;
  plat::HoldSignals hold;
  // Only a regular file is appended to; a FIFO put at the path must not
  // make the open wait.
  const int fd = plat::open_regular(path, O_WRONLY | O_APPEND);
  if (fd < 0) return -1;

  struct stat before;
  const bool sized = plat::fs::fstat(fd, &before) == 0;
  const ssize_t written = plat::fs::write(fd, bytes, n);
  // The errno of the first call that failed, for the caller's reason line.
  int error = 0;
  bool whole = written >= 0 && static_cast<size_t>(written) == n;
  if (!whole) error = written < 0 ? errno : plat::fs::short_write_error(fd);
  if (whole && plat::fs::fsync(fd) != 0) {
    whole = false;
    error = errno;
  }
  if (!whole && written > 0) cut_back(fd, written, sized ? &before : nullptr);
  if (plat::fs::close(fd) != 0 && whole) {
    whole = false;
    error = errno;
  }
  if (!whole) errno = error;
  return whole ? 0 : -1;
}

int append_unsynced(const char* path, const void* bytes, size_t n, UnsyncedAppend* out) {
  *out = UnsyncedAppend();
  if (path == nullptr || (bytes == nullptr && n != 0)) return -1;
  plat::HoldSignals hold;
  const int fd = plat::open_regular(path, O_WRONLY | O_APPEND);
  if (fd < 0) return -1;
  struct stat before;
  const bool sized = plat::fs::fstat(fd, &before) == 0;
  const ssize_t written = plat::fs::write(fd, bytes, n);
  if (written >= 0 && static_cast<size_t>(written) == n) {
    const off_t end = plat::fs::lseek(fd, 0, SEEK_CUR);
    if (end >= written) {
      out->fd = fd;
      out->start = end - written;
      return 0;
    }
    // Where the bytes lie is not known: they are not kept.
  }
  int error = written < 0 ? errno : written == static_cast<ssize_t>(n) ? EIO : plat::fs::short_write_error(fd);
  if (written > 0) cut_back(fd, written, sized ? &before : nullptr);
  plat::fs::close(fd);
  errno = error;
  return -1;
}

int finish_append(UnsyncedAppend* a) {
  if (a == nullptr || a->fd < 0) return -1;
  plat::HoldSignals hold;
  int error = 0;
  if (plat::fs::fsync(a->fd) != 0) {
    error = errno;
    plat::fs::ftruncate(a->fd, static_cast<off_t>(a->start));
  }
  if (plat::fs::close(a->fd) != 0 && error == 0) error = errno;
  a->fd = -1;
  if (error != 0) errno = error;
  return error == 0 ? 0 : -1;
}

// One walk of the appended area (read_appended_tail).
static int walk_tail(plat::Stream* s, const RfileHeader& header, AppendedTail* out) {
  *out = AppendedTail();
  const int64_t size = plat::kqsize(s);
  const int64_t start = header.append_offset();
  if (size < 0 || start < kHeaderSize || start > size) return -1;
  // The records are read in large blocks, not with a system call each.
  RecordWalk walk;
  start_record_walk(&walk, s, start);
  VersionRecord buffer;
  int64_t at = start;
  while (at < size && next_record(&walk, &buffer) != nullptr) at = walk.offset;
  out->whole_end = at;
  out->size = size;
  if (at >= size) return 0;
  // What follows the last whole record: the start of a record whose bytes
  // or data stop at the end of the file is what a cut-off append leaves;
  // so are zeros; anything else is damage.
  const int64_t rest = size - at;
  uint8_t head[kRecordHead] = {};
  const size_t want = static_cast<size_t>(std::min<int64_t>(rest, kRecordHead));
  if (plat::kqseek(s, at, 0) != at) return -1;
  if (want >= 4 && plat::kqread(s, head, want) != static_cast<ptrdiff_t>(want)) return -1;
  if (step_record(head, at, size).torn()) return 0;
  out->damaged = !all_zero(s, at, rest);
  return 0;
}

int read_appended_tail(plat::Stream* s, const RfileHeader& header, AppendedTail* out) {
  if (walk_tail(s, header, out) != 0) return -1;
  if (out->whole()) return 0;
  // A read that failed looks like the end of the records.  What is to be
  // cut back or refused must look the same a second time.
  AppendedTail again;
  if (walk_tail(s, header, &again) != 0 || again.whole_end != out->whole_end || again.size != out->size ||
      again.damaged != out->damaged)
    return -1;
  return 0;
}

bool appended_area_is_whole(plat::Stream* s, const RfileHeader& header) {
  AppendedTail tail;
  return read_appended_tail(s, header, &tail) == 0 && tail.whole();
}

int cut_torn_tail(const char* path, plat::Stream* s, const RfileHeader& header) {
  AppendedTail tail;
  if (path == nullptr || read_appended_tail(s, header, &tail) != 0) return -1;
  if (tail.whole()) return 0;
  if (!tail.torn()) return -1;
  if (cut_back(path, tail.whole_end) != 0) return -1;
  diag_log(0, "<CUT> %s torn tail of %lld bytes cut back", path,
           static_cast<long long>(tail.size - tail.whole_end));
  return 0;
}

namespace {

// Whether the descriptor is the file that path names now (device and
// inode), a link at path followed as the open followed it.
bool names_file(const char* path, int fd) {
  struct stat opened, now;
  return plat::fs::fstat(fd, &opened) == 0 && plat::fs::stat(path, &now) == 0 && plat::fs::same_file(opened, now);
}

}  // namespace

namespace {

int g_lock_wait_ms = kRfileLockWait;
int g_lock_quiet_ms = kRfileLockQuiet * 1000;

int64_t monotonic_ms() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// A lock of type over the whole file.
struct flock whole_file(short type) {
  struct flock lk = {};
  lk.l_type = type;
  lk.l_whence = SEEK_SET;
  lk.l_start = 0;
  lk.l_len = 0;  // to the end, however far the file grows
  return lk;
}

// Polls for the lock of type on fd until it is taken or the clock passes
// deadline.  Once the clock passes quiet_at (with said still false) and
// say_path is set, says once that the writer waits.  0 taken, 1 the wait
// ran out, -1 another failure (errno set).  Polling rather than a blocking
// F_OFD_SETLKW, so that the wait has an end without a timer or signal.
int poll_lock(int fd, short type, int64_t deadline, int64_t quiet_at, const char* say_path, bool* said) {
  const struct timespec step = {0, 50 * 1000 * 1000};
  for (;;) {
    struct flock lk = whole_file(type);
    if (plat::fs::fcntl_lock(fd, F_OFD_SETLK, &lk) == 0) return 0;
    if (errno != EAGAIN && errno != EACCES) return -1;
    const int64_t now = monotonic_ms();
    if (say_path != nullptr && !*said && now >= quiet_at) {
      diag_log(0, "<WAIT> %s locked by another writer", say_path);
      std::fflush(stdout);
      *said = true;
    }
    if (now >= deadline) return 1;
    nanosleep(&step, nullptr);
  }
}

}  // namespace

int rfile_lock_wait() { return g_lock_wait_ms; }

void set_rfile_lock_wait(int milliseconds) { g_lock_wait_ms = milliseconds < 0 ? 0 : milliseconds; }

void set_rfile_lock_quiet(int milliseconds) { g_lock_quiet_ms = milliseconds < 0 ? 0 : milliseconds; }

int lock_rfile_shared(int fd) {
  bool said = false;
  const int rc = poll_lock(fd, F_RDLCK, monotonic_ms() + g_lock_wait_ms, 0, nullptr, &said);
  if (rc == 1) errno = EAGAIN;
  return rc == 0 ? 0 : -1;
}

RfileLock::RfileLock(const char* path) {
  if (path == nullptr) {
    error_ = EINVAL;
    return;
  }
  // A writer that rewrites the rfile whole renames its new file over the
  // path while it holds the lock; one that waited on the old file holds a
  // lock on a file nobody reads any more.  So once the lock is held, the
  // path must still name the locked file, or the new one is opened and
  // locked in its turn.  Every rename happens under the lock, so this ends
  // as soon as no writer rewrites the file; the bound is for a path that
  // something outside this family keeps replacing.
  const int64_t started = monotonic_ms();
  const int64_t deadline = started + g_lock_wait_ms;
  bool said = false;
  for (int attempt = 0; attempt < kRfileLockReopens; ++attempt) {
    // A write lock needs a descriptor open for writing, so a user who may
    // only read the rfile cannot hold writers up with it.  The lock is
    // taken on a regular file only; the open cannot wait.
    fd_ = plat::open_regular(path, O_RDWR);
    if (fd_ < 0) {
      error_ = errno;
      return;
    }
    const int rc = poll_lock(fd_, F_WRLCK, deadline, started + g_lock_quiet_ms, path, &said);
    if (rc != 0) {
      error_ = errno;
      if (rc == 1) {
        timed_out_ = true;
        // An open-file-description lock has no owning process (l_pid -1);
        // a classic record lock names its holder.
        struct flock lk = whole_file(F_WRLCK);
        if (plat::fs::fcntl_lock(fd_, F_OFD_GETLK, &lk) == 0 && lk.l_type != F_UNLCK && lk.l_pid > 0)
          holder_ = lk.l_pid;
      }
      release();
      return;
    }
    if (names_file(path, fd_)) return;
    release();
  }
}

void RfileLock::explain(const char* path) const {
  if (held()) return;
  if (timed_out_) {
    const int ms = g_lock_wait_ms;
    const std::string waited =
        ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
    const std::string who = holder_ > 0 ? "process " + std::to_string(holder_) : std::string("another process");
    diag_reason(path, "still locked by %s after %s, gave up", who.c_str(), waited.c_str());
  } else if (error_ != 0) {
    diag_errno(path, error_);
  } else {
    diag_reason(path, "replaced by another file again and again while its lock was taken");
  }
}

bool RfileLock::locks(plat::Stream* s) const {
  plat::FileId id;
  struct stat st;
  return fd_ >= 0 && s != nullptr && plat::kqfileid(s, &id) == 0 && plat::fs::fstat(fd_, &st) == 0 &&
         id.dev == static_cast<uint64_t>(st.st_dev) && id.ino == static_cast<uint64_t>(st.st_ino);
}

plat::Stream* RfileLock::locked_stream(const char* path, plat::Stream* s, plat::StreamPtr* reopened,
                                       RfileHeader* header) const {
  if (!held() || path == nullptr) return nullptr;
  if (locks(s)) {
    if (plat::kqseek(s, 0, 0) != 0) return nullptr;
    return read_header(s, header) == 0 ? s : nullptr;
  }
  reopened->reset(plat::kqopen_regular(path, "r"));
  if (!*reopened || !locks(reopened->get()) || read_header(reopened->get(), header) != 0) return nullptr;
  return reopened->get();
}

RfileLock::~RfileLock() { release(); }

void RfileLock::release() {
  // Closing the descriptor lets the lock go.
  if (fd_ >= 0) plat::fs::close(fd_);
  fd_ = -1;
}

}  // namespace vorn
