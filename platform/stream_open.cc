// Opening streams: over files (plain, or only when regular), over caller
// memory, and over the standard input of a child command.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/fs.h"
#include "platform/stream.h"
#include "platform/stream_internal.h"

namespace plat {

namespace {

// The open(2) flags of a stream mode; false for an unknown mode.
bool mode_flags(const char* mode, int* oflags, bool* readable, bool* writable, bool* append) {
  std::string m(mode);
  m.erase(std::remove(m.begin(), m.end(), 'b'), m.end());  // "rb" is "r"
  *readable = *writable = *append = false;
  if (m == "r") {
    *oflags = O_RDONLY;
    *readable = true;
  } else if (m == "w") {
    *oflags = O_WRONLY | O_CREAT | O_TRUNC;
    *writable = true;
  } else if (m == "a") {
    *oflags = O_WRONLY | O_CREAT | O_APPEND;
    *writable = *append = true;
  } else if (m == "r+") {
    *oflags = O_RDWR;
    *readable = *writable = true;
  } else {
    return false;
  }
  return true;
}

Stream* file_stream(int fd, bool readable, bool writable, bool append) {
  Stream* s = new Stream;
  s->kind = Kind::File;
  s->fd = fd;
  s->readable = readable;
  s->writable = writable;
  s->append = append;
  return s;
}

}  // namespace

Stream* kqopen(const char* path, const char* mode) {
  int oflags;
  bool readable, writable, append;
  if (path == nullptr || mode == nullptr || !mode_flags(mode, &oflags, &readable, &writable, &append)) {
    errno = EINVAL;
    return nullptr;
  }
  const int fd = fs::open(path, oflags | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  return file_stream(fd, readable, writable, append);
}

int open_regular(const char* path, int oflags, bool* not_regular) {
  if (not_regular != nullptr) *not_regular = false;
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // Truncation waits until the file is known to be regular.
  const bool truncate = (oflags & O_TRUNC) != 0;
  const int fd = fs::open(path, (oflags & ~O_TRUNC) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) {
    // A directory refuses to be opened for writing.
    if (errno == EISDIR && not_regular != nullptr) *not_regular = true;
    return -1;
  }
  struct stat st;
  if (fs::fstat(fd, &st) != 0) {
    const int saved = errno;
    fs::close(fd);
    errno = saved;
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    fs::close(fd);
    if (not_regular != nullptr) *not_regular = true;
    // A directory says so, as it does when opened for writing.
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return -1;
  }
  // Regular files ignore O_NONBLOCK; it is cleared all the same, so the
  // descriptor behaves as one opened plainly.
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  if (truncate && fs::ftruncate(fd, 0) != 0) {
    const int saved = errno;
    fs::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

Stream* kqopen_regular(const char* path, const char* mode, bool* not_regular) {
  if (not_regular != nullptr) *not_regular = false;
  int oflags;
  bool readable, writable, append;
  if (path == nullptr || mode == nullptr || !mode_flags(mode, &oflags, &readable, &writable, &append)) {
    errno = EINVAL;
    return nullptr;
  }
  const int fd = open_regular(path, oflags, not_regular);
  if (fd < 0) return nullptr;
  return file_stream(fd, readable, writable, append);
}

int kqfileid(Stream* s, FileId* out) {
  struct stat st;
  if (s == nullptr || s->kind != Kind::File || fs::fstat(s->fd, &st) != 0) return -1;
  out->dev = static_cast<uint64_t>(st.st_dev);
  out->ino = static_cast<uint64_t>(st.st_ino);
  return 0;
}

Stream* kqnew(void* buffer, size_t size, int flags) {
  if ((flags != KQ_MEM_READ && flags != KQ_MEM_WRITE) || (buffer == nullptr && size > 0)) {
    errno = EINVAL;
    return nullptr;
  }
  Stream* s = new Stream;
  s->kind = Kind::Memory;
  s->mem = static_cast<char*>(buffer);
  s->msize = size;
  s->readable = flags == KQ_MEM_READ;
  s->writable = flags == KQ_MEM_WRITE;
  return s;
}

Stream* kqpopen(const char* const argv[], const char* mode) {
  if (argv == nullptr || argv[0] == nullptr || mode == nullptr || std::strcmp(mode, "w") != 0) {
    errno = EINVAL;
    return nullptr;
  }
  int in[2];    // the child's standard input
  int fail[2];  // closes on a successful exec; carries errno otherwise
  if (::pipe2(in, O_CLOEXEC) != 0) return nullptr;
  if (::pipe2(fail, O_CLOEXEC) != 0) {
    int saved = errno;
    ::close(in[0]);
    ::close(in[1]);
    errno = saved;
    return nullptr;
  }
  // The child must not write out what our stdio holds for stdout.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid < 0) {
    int saved = errno;
    ::close(in[0]);
    ::close(in[1]);
    ::close(fail[0]);
    ::close(fail[1]);
    errno = saved;
    return nullptr;
  }
  if (pid == 0) {
    if (in[0] != STDIN_FILENO) {
      if (::dup2(in[0], STDIN_FILENO) < 0) {
        int e = errno;
        (void)!::write(fail[1], &e, sizeof e);
        _exit(127);
      }
    } else {
      // Already fd 0: only the close-on-exec mark must go.
      ::fcntl(STDIN_FILENO, F_SETFD, 0);
    }
    ::execvp(argv[0], const_cast<char* const*>(argv));
    int e = errno;
    (void)!::write(fail[1], &e, sizeof e);
    _exit(127);
  }
  ::close(in[0]);
  ::close(fail[1]);
  int child_errno = 0;
  ssize_t r;
  do {
    r = ::read(fail[0], &child_errno, sizeof child_errno);
  } while (r < 0 && errno == EINTR);
  ::close(fail[0]);
  if (r != 0) {
    // exec failed (or we could not tell): reap the child and give up.
    ::close(in[1]);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    errno = r == static_cast<ssize_t>(sizeof child_errno) ? child_errno : ECHILD;
    return nullptr;
  }
  Stream* s = new Stream;
  s->kind = Kind::Pipe;
  s->fd = in[1];
  s->pid = pid;
  s->writable = true;
  return s;
}
}  // namespace plat
