/*
 * Takes a shared lock on a whole regular file, polling for a bounded time. The constructor opens
 * the file, checks its type and then tries the lock; a failure leaves held_ false and the reason
 * in why_not_. The destructor closes the descriptor, which also gives up the lock.
 */
#include "cmd/revcheck/read_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/fs.h"

namespace vorn {

namespace {

void sleep_ms(int ms) {
  struct timespec t = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  // An interrupted nanosleep writes the time left into t, so the retry sleeps only the rest.
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

}  // namespace

RfileReadLock::RfileReadLock(const char* path, int wait_ms) {
  // Non-blocking, so that a FIFO at the path cannot hold the check up.
  fd_ = plat::fs::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd_ < 0) {
    why_not_ = std::strerror(errno);
    return;
  }
  struct stat st;
  if (plat::fs::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    why_not_ = "not a regular file";
    return;
  }
  for (int waited = 0;; waited += kReadLockStepMs) {
    // Zeroed in full because F_OFD_SETLK requires l_pid to be 0.
    struct flock lock = {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;  // the whole file, however long it grows
    if (plat::fs::fcntl_lock(fd_, F_OFD_SETLK, &lock) == 0) {
      held_ = true;
      return;
    }
    const int err = errno;
    // Only a conflicting lock is worth retrying. With a wait of 2000 ms and steps of 20 there are
    // at most 101 tries.
    if ((err != EAGAIN && err != EACCES) || waited >= wait_ms) {
      why_not_ = err == EAGAIN || err == EACCES ? "a writer holds the rfile's lock" : std::strerror(err);
      return;
    }
    sleep_ms(kReadLockStepMs);
  }
}

RfileReadLock::~RfileReadLock() {
  if (fd_ >= 0) plat::fs::close(fd_);
}

// The descriptor follows the locked file even after another is renamed over path, so the two are
// compared.
bool RfileReadLock::still_at(const char* path) const {
  struct stat locked, now;
  return held_ && plat::fs::fstat(fd_, &locked) == 0 && plat::fs::stat(path, &now) == 0 &&
         plat::fs::same_file(locked, now);
}

}  // namespace vorn
