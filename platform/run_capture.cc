#include "platform/run_capture.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace plat {

namespace {

// A pipe whose ends close with the object.
struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    close_end(0);
    close_end(1);
  }
  bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};

// In the child: puts from on to, or reports errno on fail and exits.
void child_dup(int from, int to, int fail) {
  if (::dup2(from, to) >= 0) return;
  int e = errno;
  (void)!::write(fail, &e, sizeof e);
  _exit(127);
}

}  // namespace

int run_capture(const char* const argv[], CaptureResult* result) {
  if (argv == nullptr || argv[0] == nullptr || result == nullptr) {
    errno = EINVAL;
    return -1;
  }
  *result = CaptureResult();
  Pipe out, err, fail;  // fail closes on a successful exec; carries errno otherwise
  if (!out.open() || !err.open() || !fail.open()) return -1;
  // The child must not write out what our stdio holds.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0) {
      int e = errno;
      (void)!::write(fail.fd[1], &e, sizeof e);
      _exit(127);
    }
    child_dup(null, STDIN_FILENO, fail.fd[1]);
    child_dup(out.fd[1], STDOUT_FILENO, fail.fd[1]);
    child_dup(err.fd[1], STDERR_FILENO, fail.fd[1]);
    ::execvp(argv[0], const_cast<char* const*>(argv));
    int e = errno;
    (void)!::write(fail.fd[1], &e, sizeof e);
    _exit(127);
  }
  out.close_end(1);
  err.close_end(1);
  fail.close_end(1);
  int child_errno = 0;
  ssize_t r;
  do {
    r = ::read(fail.fd[0], &child_errno, sizeof child_errno);
  } while (r < 0 && errno == EINTR);
  int status = 0;
  if (r != 0) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    errno = r == static_cast<ssize_t>(sizeof child_errno) ? child_errno : ECHILD;
    return -1;
  }
  // Both pipes are read as they fill, so that a child writing much on one
  // never waits on the other.
  pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
  std::string* sinks[2] = {&result->out, &result->err};
  int open_count = 2;
  char buffer[65536];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      result->status = -1;
      return 0;
    }
  }
  result->status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return 0;
}

}  // namespace plat
