/*
 * Hands out file names in a temporary directory and runs diff in a forked child. make() must
 * succeed before file(), whose paths start with path_. The destructor unlinks the names file()
 * recorded.
 */
#include "cmd/revdiff/run_diff.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/fs.h"

namespace vorn {

PrivateDir::~PrivateDir() {
  if (path_.empty()) return;
  for (const std::string& f : files_) plat::fs::unlink(f.c_str());
  // rmdir takes only an empty directory, so the files go first.
  plat::fs::rmdir(path_.c_str());
}

bool PrivateDir::make() {
  const char* tmp = std::getenv("TMPDIR");
  // A relative TMPDIR is ignored: "work" gives /tmp/revdiff.XXXXXX.
  std::string templ = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
  templ += "/revdiff.XXXXXX";
  if (plat::fs::mkdtemp(templ.data()) == nullptr) return false;
  path_ = templ;
  return true;
}

std::string PrivateDir::file(const char* name) {
  std::string p = path_ + "/" + name;
  files_.push_back(p);
  return p;
}

int run_diff(const std::vector<std::string>& args, int out_fd) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("diff"));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // Text still buffered here could otherwise come out after diff's.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGINT);
    sigaddset(&held, SIGTERM);
    sigaddset(&held, SIGHUP);
    // The signal mask survives exec, so diff would inherit the block.
    sigprocmask(SIG_UNBLOCK, &held, nullptr);
    if (out_fd >= 0 && out_fd != STDOUT_FILENO) {
      if (::dup2(out_fd, STDOUT_FILENO) < 0) _exit(127);
    }
    ::execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  // EINTR leaves the child uncollected, so wait again.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (!WIFEXITED(status)) return -1;
  // 127 is what the child answers when diff could not be started.
  if (WEXITSTATUS(status) == 127) return -1;
  return WEXITSTATUS(status);
}

}  // namespace vorn
