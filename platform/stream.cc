// Reading, writing and moving about in streams over files, caller memory
// and the standard input of a child command; stream_open.cc opens them.
//
// A file stream keeps at most one of two buffers filled at a time: bytes read
// ahead, or bytes written but not yet handed to the kernel.  Switching
// direction (r+) or seeking first gives back the read-ahead or flushes the
// pending bytes, so the kernel offset always follows the logical one.
// Append streams ("a") do not buffer at all: every kqwrite goes to the file as
// one write(2), so records that concurrent processes append never interleave.
#include "platform/stream.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/format.h"
#include "platform/fs.h"
#include "platform/mapped_file.h"
#include "platform/stream_internal.h"
#include "platform/varint.h"

namespace plat {

namespace {

// Writes all of n bytes with as few write(2) calls as the kernel allows.
bool write_all(int fd, const char* p, size_t n) { return fs::write_all(fd, p, n) == 0; }

// Writing to a pipe whose reader is gone must fail with EPIPE rather than
// kill the process, and no signal handler may be installed: SIGPIPE is held
// blocked over the write and a signal it raised is taken off again.
bool pipe_write_all(int fd, const char* p, size_t n) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  sigprocmask(SIG_BLOCK, &pipe_set, &old_set);
  bool ok = write_all(fd, p, n);
  int saved = errno;
  if (!ok && saved == EPIPE && !was_pending) {
    struct timespec zero = {0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  sigprocmask(SIG_SETMASK, &old_set, nullptr);
  errno = saved;
  return ok;
}

// Hands the pending bytes to the kernel.  They are dropped either way; a
// failure is remembered so that kqsync/kqclose report it.  A write failure
// of any kind sticks to the stream: bytes were lost, and the final close
// must not look like success.
bool flush_pending(Stream* s) {
  if (s->wbuf.empty()) return true;
  bool ok = s->kind == Kind::Pipe ? pipe_write_all(s->fd, s->wbuf.data(), s->wbuf.size())
                                  : write_all(s->fd, s->wbuf.data(), s->wbuf.size());
  if (ok) {
    if (s->kind == Kind::Pipe)
      s->written += static_cast<int64_t>(s->wbuf.size());
    else
      s->fdpos += static_cast<int64_t>(s->wbuf.size());
  } else {
    s->failed = true;
    // The kernel offset is unknown after a partial write: learn it again.
    if (s->kind == Kind::File) {
      off_t cur = fs::lseek(s->fd, 0, SEEK_CUR);
      if (cur >= 0) s->fdpos = cur;
    }
  }
  s->wbuf.clear();
  return ok;
}

// Gives back read-ahead bytes so that the kernel offset is the logical one.
bool drop_readahead(Stream* s) {
  if (s->rpos == s->rlen) {
    s->rpos = s->rlen = 0;
    return true;
  }
  int64_t logical = s->fdpos - static_cast<int64_t>(s->rlen - s->rpos);
  if (fs::lseek(s->fd, logical, SEEK_SET) < 0) return false;
  s->fdpos = logical;
  s->rpos = s->rlen = 0;
  return true;
}

// Reads into the read-ahead buffer; answers the count, 0 at the end, -1.
ptrdiff_t fill(Stream* s) {
  if (s->rbuf.size() < kBufferSize) s->rbuf.resize(s->rbuf.empty() ? kFirstFill : kBufferSize);
  for (;;) {
    ssize_t r = fs::read(s->fd, s->rbuf.data(), s->rbuf.size());
    if (r < 0) return -1;
    s->rpos = 0;
    s->rlen = static_cast<size_t>(r);
    s->fdpos += r;
    return r;
  }
}

int64_t file_tell(Stream* s) {
  if (s->append) {
    off_t cur = fs::lseek(s->fd, 0, SEEK_CUR);
    return cur < 0 ? -1 : static_cast<int64_t>(cur);
  }
  return s->fdpos - static_cast<int64_t>(s->rlen - s->rpos) + static_cast<int64_t>(s->wbuf.size());
}

int64_t file_size(Stream* s) {
  struct stat st;
  if (fs::fstat(s->fd, &st) != 0) return -1;
  int64_t size = st.st_size;
  if (!s->wbuf.empty()) size = std::max(size, s->fdpos + static_cast<int64_t>(s->wbuf.size()));
  return size;
}

}  // namespace

ptrdiff_t kqread(Stream* s, void* buffer, size_t n) {
  if (s == nullptr || !s->readable || (buffer == nullptr && n > 0)) return -1;
  char* out = static_cast<char*>(buffer);
  if (s->kind == Kind::Memory) {
    size_t take = s->mpos < s->msize ? std::min(n, s->msize - s->mpos) : 0;
    if (take > 0) std::memcpy(out, s->mem + s->mpos, take);
    s->mpos += take;
    return static_cast<ptrdiff_t>(take);
  }
  if (!s->wbuf.empty() && !flush_pending(s)) return -1;
  size_t done = 0;
  while (done < n) {
    if (s->rpos < s->rlen) {
      size_t take = std::min(n - done, s->rlen - s->rpos);
      std::memcpy(out + done, s->rbuf.data() + s->rpos, take);
      s->rpos += take;
      done += take;
      continue;
    }
    if (n - done >= kBufferSize) {
      // Large reads bypass the buffer, whose bytes then no longer lie just
      // before the file offset: forget them, or a later seek would find
      // them again.
      s->rpos = s->rlen = 0;
      ssize_t r = fs::read(s->fd, out + done, n - done);
      if (r < 0) {
        if (errno == EINTR) continue;
        return done > 0 ? static_cast<ptrdiff_t>(done) : -1;
      }
      if (r == 0) break;
      s->fdpos += r;
      done += static_cast<size_t>(r);
      continue;
    }
    ptrdiff_t r = fill(s);
    if (r < 0) return done > 0 ? static_cast<ptrdiff_t>(done) : -1;
    if (r == 0) break;
  }
  return static_cast<ptrdiff_t>(done);
}

ptrdiff_t kqwrite(Stream* s, const void* buffer, size_t n) {
  if (s == nullptr || !s->writable || (buffer == nullptr && n > 0)) return -1;
  const char* in = static_cast<const char*>(buffer);
  if (s->kind == Kind::Memory) {
    size_t put = s->mpos < s->msize ? std::min(n, s->msize - s->mpos) : 0;
    if (put > 0) std::memcpy(s->mem + s->mpos, in, put);
    s->mpos += put;
    return static_cast<ptrdiff_t>(put);
  }
  if (n == 0) return 0;
  if (s->append) {
    // One write(2) per call; it loops only when the kernel takes less.
    if (write_all(s->fd, in, n)) return static_cast<ptrdiff_t>(n);
    s->failed = true;
    return -1;
  }
  if (s->readable && !drop_readahead(s)) return -1;
  if (s->wbuf.size() + n > kBufferSize) {
    if (!flush_pending(s)) return -1;
    if (n >= kBufferSize) {
      bool ok = s->kind == Kind::Pipe ? pipe_write_all(s->fd, in, n) : write_all(s->fd, in, n);
      if (!ok) {
        s->failed = true;
        if (s->kind == Kind::File) {
          off_t cur = fs::lseek(s->fd, 0, SEEK_CUR);
          if (cur >= 0) s->fdpos = cur;
        }
        return -1;
      }
      if (s->kind == Kind::Pipe)
        s->written += static_cast<int64_t>(n);
      else
        s->fdpos += static_cast<int64_t>(n);
      return static_cast<ptrdiff_t>(n);
    }
  }
  s->wbuf.insert(s->wbuf.end(), in, in + n);
  return static_cast<ptrdiff_t>(n);
}

int64_t kqseek(Stream* s, int64_t offset, int whence) {
  if (s == nullptr || s->kind == Kind::Pipe) return -1;
  int64_t origin;
  switch (whence) {
    case 0:
      origin = 0;
      break;
    case 1:
      origin = kqtell(s);
      break;
    case 2:
      origin = kqsize(s);
      break;
    default:
      return -1;
  }
  if (origin < 0) return -1;
  if ((offset > 0 && origin > INT64_MAX - offset) || origin + offset < 0) return -1;
  int64_t target = origin + offset;
  if (s->kind == Kind::Memory) {
    // A memory stream cannot stand beyond its memory.
    if (static_cast<uint64_t>(target) > s->msize) return -1;
    s->mpos = static_cast<size_t>(target);
    return target;
  }
  if (!s->wbuf.empty() && !flush_pending(s)) return -1;
  // A target inside the read-ahead is reached without a system call.
  int64_t buffer_start = s->fdpos - static_cast<int64_t>(s->rlen);
  if (s->rlen > 0 && target >= buffer_start && target <= s->fdpos) {
    s->rpos = static_cast<size_t>(target - buffer_start);
    return target;
  }
  off_t r = fs::lseek(s->fd, static_cast<off_t>(target), SEEK_SET);
  if (r < 0) return -1;
  s->fdpos = r;
  s->rpos = s->rlen = 0;
  return r;
}

int64_t kqtell(Stream* s) {
  if (s == nullptr) return -1;
  switch (s->kind) {
    case Kind::Memory:
      return static_cast<int64_t>(s->mpos);
    case Kind::Pipe:
      return s->written + static_cast<int64_t>(s->wbuf.size());
    case Kind::File:
      break;
  }
  return file_tell(s);
}

int64_t kqsize(Stream* s) {
  if (s == nullptr) return -1;
  switch (s->kind) {
    case Kind::Memory:
      return static_cast<int64_t>(s->msize);
    case Kind::Pipe:
      return -1;
    case Kind::File:
      break;
  }
  return file_size(s);
}

void* kqreserve(Stream* s, size_t n, int /*flags*/) {
  if (s == nullptr || s->kind == Kind::Pipe) return nullptr;
  if (s->kind == Kind::Memory) {
    if (s->mpos > s->msize || s->msize - s->mpos < n) return nullptr;
    char* p = s->mem + s->mpos;
    s->mpos += n;
    return p != nullptr ? p : static_cast<void*>(&s->mpos);  // n == 0 over no memory
  }
  if (!s->readable) return nullptr;
  if (!s->wbuf.empty() && !flush_pending(s)) return nullptr;
  if (s->rlen - s->rpos >= n && s->rlen > 0) {
    char* p = s->rbuf.data() + s->rpos;
    s->rpos += n;
    return p;
  }
  int64_t start = file_tell(s);
  if (start < 0) return nullptr;
  s->reserved.resize(std::max<size_t>(n, 1));
  ptrdiff_t got = kqread(s, s->reserved.data(), n);
  if (got < 0 || static_cast<size_t>(got) < n) {
    kqseek(s, start, 0);
    return nullptr;
  }
  return s->reserved.data();
}

ptrdiff_t kqpread(Stream* s, void* buffer, size_t n, int64_t offset) {
  if (s == nullptr || !s->readable || offset < 0 || (buffer == nullptr && n > 0)) return -1;
  char* out = static_cast<char*>(buffer);
  if (s->kind == Kind::Memory) {
    if (static_cast<uint64_t>(offset) >= s->msize) return 0;
    const size_t take = std::min(n, s->msize - static_cast<size_t>(offset));
    std::memcpy(out, s->mem + offset, take);
    return static_cast<ptrdiff_t>(take);
  }
  if (s->kind != Kind::File) return -1;
  if (!s->wbuf.empty() && !flush_pending(s)) return -1;
  size_t done = 0;
  while (done < n) {
    ssize_t r = fs::pread(s->fd, out + done, n - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (r < 0) return done > 0 ? static_cast<ptrdiff_t>(done) : -1;
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return static_cast<ptrdiff_t>(done);
}

int64_t kqmove(Stream* from, Stream* to, int64_t n, int /*flags*/) {
  if (from == nullptr || to == nullptr) return -1;
  int64_t moved = 0;
  auto want = [&]() -> size_t {
    if (n < 0) return kBufferSize;
    return static_cast<size_t>(std::min<int64_t>(n - moved, kBufferSize));
  };
  if (from->kind == Kind::Memory && from->readable) {
    // Straight out of the memory, in one piece.
    size_t left = from->mpos < from->msize ? from->msize - from->mpos : 0;
    size_t take = n < 0 ? left : static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(left)));
    if (take == 0) return 0;
    ptrdiff_t w = kqwrite(to, from->mem + from->mpos, take);
    if (w < 0 || static_cast<size_t>(w) != take) return -1;
    from->mpos += take;
    return static_cast<int64_t>(take);
  }
  std::vector<char> chunk(kBufferSize);
  while (n < 0 || moved < n) {
    size_t ask = want();
    ptrdiff_t r = kqread(from, chunk.data(), ask);
    if (r < 0) return -1;
    if (r == 0) break;
    ptrdiff_t w = kqwrite(to, chunk.data(), static_cast<size_t>(r));
    if (w != r) return -1;
    moved += r;
  }
  return moved;
}

int kqsync(Stream* s) {
  if (s == nullptr) return -1;
  if (s->kind == Kind::Memory) return 0;
  bool ok = flush_pending(s);
  return ok && !s->failed ? 0 : -1;
}

const MappedFile* kqmap(Stream* s, int64_t size) {
  if (s == nullptr || s->kind != Kind::File || !s->readable || s->writable) return nullptr;
  if (!s->map_tried) {
    s->map_tried = true;
    s->map.map(s->fd, size);
  }
  return s->map.mapped() ? &s->map : nullptr;
}

int kqclose(Stream* s) {
  if (s == nullptr) return -1;
  int rc = 0;
  s->map.unmap();
  if (s->kind != Kind::Memory) {
    if (!flush_pending(s) || s->failed) rc = -1;
    if (fs::close(s->fd) != 0 && errno != EINTR) rc = -1;
    if (s->kind == Kind::Pipe) {
      int status = 0;
      pid_t w;
      do {
        w = ::waitpid(s->pid, &status, 0);
      } while (w < 0 && errno == EINTR);
      if (w != s->pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) rc = -1;
    }
  }
  delete s;
  return rc;
}

int _kqfilbuf(Stream* s) {
  if (s == nullptr || !s->readable) return -1;
  if (s->kind == Kind::Memory) {
    if (s->mpos >= s->msize) return -1;
    return static_cast<unsigned char>(s->mem[s->mpos++]);
  }
  if (s->rpos == s->rlen) {
    if (!s->wbuf.empty() && !flush_pending(s)) return -1;
    if (fill(s) <= 0) return -1;
  }
  return static_cast<unsigned char>(s->rbuf[s->rpos++]);
}

int64_t _kqgetu(Stream* s) {
  // Values too large for 63 bits answer INT64_MAX, which every caller
  // refuses as out of range.
  const VarUint v = read_var_uint([s] { return _kqfilbuf(s); });
  if (!v.complete) return -1;
  return v.wide ? INT64_MAX : static_cast<int64_t>(v.low);
}

int kqvprintf(Stream* s, const char* format, va_list args) {
  if (s == nullptr || format == nullptr) return -1;
  std::string text = stdvsprintf(format, args);
  ptrdiff_t w = kqwrite(s, text.data(), text.size());
  if (w < 0) return -1;
  return static_cast<int>(w);
}

int kqprintf(Stream* s, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int r = kqvprintf(s, format, args);
  va_end(args);
  return r;
}

}  // namespace plat
