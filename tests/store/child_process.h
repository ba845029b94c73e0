// Runs test code in forked child processes: for writers racing each other,
// and for code that must run under a resource limit or another uid.
#pragma once

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace vorn::testing {

// Forks a child that runs body and exits with its result (0..255).  When
// as_uid is given and we run as root, the child first drops to that uid and
// gid.  Answers the child's pid, or -1.
template <class Body>
pid_t start_child(Body body, uid_t as_uid = static_cast<uid_t>(-1)) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid != 0) return pid;
  if (as_uid != static_cast<uid_t>(-1) && geteuid() == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(as_uid)) != 0 || setuid(as_uid) != 0) _exit(120);
  }
  int result = body();
  std::fflush(nullptr);
  _exit(result & 0xff);
}

// Waits for the child and answers its exit status, or -1 when it did not
// exit normally.
inline int wait_child(pid_t pid) {
  if (pid < 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The two ends of a pipe, each closed once: on close_end or on destruction.
class PipeEnds {
 public:
  PipeEnds() {
    if (pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
  }
  ~PipeEnds() {
    close_end(1);
    close_end(0);
  }
  PipeEnds(const PipeEnds&) = delete;
  PipeEnds& operator=(const PipeEnds&) = delete;

  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  void close_end(int i) {
    if (fds_[i] >= 0) close(fds_[i]);
    fds_[i] = -1;
  }

 private:
  int fds_[2];
};

// Holds racing children back until all of them are started, so that they
// really run at the same moment: each child calls wait(), the parent
// release() once every child is forked.
class StartGate {
 public:
  // In a child: blocks until the parent releases the gate.
  void wait() {
    pipe_.close_end(1);
    char c;
    while (read(pipe_.read_end(), &c, 1) > 0) {
    }
  }
  // In the parent: lets every waiting child go.
  void release() { pipe_.close_end(1); }

 private:
  PipeEnds pipe_;
};

// Lets a child tell the parent that it has got somewhere (taken a lock,
// say), so that the parent goes on then and not after a guessed delay: the
// child calls signal(), the parent wait(), which answers false when the
// child ended without signalling.
class ChildReady {
 public:
  // In the child.
  void signal() {
    const char c = 1;
    ssize_t w = write(pipe_.write_end(), &c, 1);
    (void)w;
  }
  // In the parent, once the child is forked.
  bool wait() {
    pipe_.close_end(1);
    char c;
    ssize_t n;
    while ((n = read(pipe_.read_end(), &c, 1)) < 0 && errno == EINTR) {
    }
    return n == 1;
  }

 private:
  PipeEnds pipe_;
};

// start_child and wait_child in one.
template <class Body>
int run_in_child(Body body, uid_t as_uid = static_cast<uid_t>(-1)) {
  return wait_child(start_child(body, as_uid));
}

}  // namespace vorn::testing
