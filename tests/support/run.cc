/*
 * Runs a program in a forked child for tests and collects its output and exit status, and keeps
 * scratch directories on disk. The parent prepares the argument words, group id and pipes before
 * fork; the child redirects its descriptors, applies the options and calls exec. Two pipes carry
 * the child's output, and a third carries an errno back only when the child fails before or at
 * exec. The parent drains the output first, then reads that third pipe, then reaps the child.
 */
#include "tests/support/run.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace vorn::testing {

namespace {

// Child side: everything here must be async-signal-safe until exec.
// Reports why the child could not start, through the status pipe.
[[noreturn]] void child_fail(int status_fd, int err) {
  ssize_t w = write(status_fd, &err, sizeof err);
  (void)w;
  // _exit skips atexit handlers and static destructors; a plain exit here would run the forked
  // copy of CopyDir's destructor and delete program copies the parent still uses.
  _exit(127);
}

[[noreturn]] void exec_child(const std::string& exe, char* const* argv, const std::string& cwd,
                             const RunOptions& options, gid_t as_gid, int out_fd, int err_fd, int status_fd) {
  const uid_t as_uid = options.as_uid;
  int null_fd = open("/dev/null", O_RDONLY);
  if (null_fd >= 0) dup2(null_fd, 0);
  // dup2 leaves close-on-exec off on the new descriptor, so 0, 1 and 2 survive exec while the
  // original pipe ends close by themselves.
  dup2(out_fd, 1);
  dup2(err_fd, 2);
  auto fail = [status_fd](int err) { child_fail(status_fd, err); };
  if (as_uid != (uid_t)-1 && geteuid() == 0) {
    // The uid goes last: once it is dropped, the process may no longer change its groups or gid.
    if (setgroups(0, nullptr) != 0 || setgid(as_gid) != 0 || setuid(as_uid) != 0) fail(errno);
  }
  // Done after the uid change, so cwd must be reachable by the target user.
  if (!cwd.empty() && chdir(cwd.c_str()) != 0) fail(errno);
  if (options.file_size_limit != RLIM_INFINITY) {
    // An ignored signal stays ignored across exec, so SIG_IGN set here holds in the new program.
    if (options.on_xfsz != nullptr) signal(SIGXFSZ, options.on_xfsz);
    const rlimit limit{options.file_size_limit, options.file_size_limit};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) fail(errno);
  }
  execv(exe.c_str(), argv);
  child_fail(status_fd, errno);
}

// The directory of the copies that reachable_program makes, removed with
// them when the process exits.
class CopyDir {
 public:
  ~CopyDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  // Creates the directory on first use. After a failure path_ stays empty, so a later call tries
  // again.
  const std::string& path() {
    if (path_.empty()) {
      char templ[] = "/tmp/vorn-programs-XXXXXX";
      if (mkdtemp(templ) != nullptr && chmod(templ, 0755) == 0) path_ = templ;
    }
    return path_;
  }

 private:
  std::string path_;
};

}  // namespace

std::string reachable_program(const std::string& exe) {
  static CopyDir dir;
  static std::map<std::string, std::string> copies;
  auto found = copies.find(exe);
  if (found != copies.end()) return found->second;
  if (dir.path().empty()) return exe;
  namespace fs = std::filesystem;
  // Numbered, as two programs may share a name from different directories.
  const std::string copy = dir.path() + "/" + std::to_string(copies.size()) + "-" + fs::path(exe).filename().string();
  std::error_code ec;
  // A failed copy is not recorded, so the next call reuses the same number; overwrite_existing
  // lets it replace a partial file.
  if (!fs::copy_file(exe, copy, fs::copy_options::overwrite_existing, ec) || chmod(copy.c_str(), 0755) != 0)
    return exe;
  copies.emplace(exe, copy);
  return copy;
}

RunResult run_program(const std::string& exe, const std::vector<std::string>& args, const std::string& cwd,
                      uid_t as_uid) {
  RunOptions options;
  options.as_uid = as_uid;
  return run_program(exe, args, cwd, options);
}

RunResult run_program(const std::string& exe, const std::vector<std::string>& args, const std::string& cwd,
                      const RunOptions& options) {
  RunResult result{-1, "", ""};
  const uid_t as_uid = options.as_uid;

  // Another user may not reach the build directory; a copy is run instead,
  // under the name it was asked for.
  const std::string program =
      as_uid != (uid_t)-1 && geteuid() == 0 ? reachable_program(exe) : exe;
  std::vector<std::string> words;
  words.push_back(exe);
  words.insert(words.end(), args.begin(), args.end());
  ArgWords argv(std::move(words));

  // Looked up before fork: getpwuid is not safe in the child.
  gid_t as_gid = static_cast<gid_t>(as_uid);
  if (as_uid != (uid_t)-1) {
    if (const passwd* pw = getpwuid(as_uid)) as_gid = pw->pw_gid;
  }

  int out_pipe[2], err_pipe[2], status_pipe[2];
  // Close-on-exec matters most for the status pipe: a successful exec closes its write end, which
  // the parent sees as end of file.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return result;
  }
  if (pipe2(status_pipe, O_CLOEXEC) != 0) {
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
    return result;
  }

  pid_t pid = fork();
  if (pid == 0)
    exec_child(program, argv.argv(), cwd, options, as_gid, out_pipe[1], err_pipe[1], status_pipe[1]);
  // The parent must give up its write ends, or its reads would never reach end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  close(status_pipe[1]);
  if (pid < 0) {
    for (int fd : {out_pipe[0], err_pipe[0], status_pipe[0]}) close(fd);
    result.err = std::string("fork: ") + std::strerror(errno);
    return result;
  }

  // Drain both pipes together so that a child filling one never blocks.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  char buf[4096];
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // poll skips negative descriptors, so a finished pipe is marked by fd -1 while the other is
      // still served.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
        // Runs inside the drain loop, so a slow callback delays further reading and can stall a
        // child whose pipe is full.
        if (i == 0 && options.on_output) options.on_output(result.out);
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  // Finds something to close only when poll failed and broke the loop early.
  for (pollfd& p : fds)
    if (p.fd >= 0) close(p.fd);

  int exec_errno = 0;
  ssize_t got = read(status_pipe[0], &exec_errno, sizeof exec_errno);
  close(status_pipe[0]);

  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // Checked before the exit code, so a program that itself exits with 127 is told apart from one
  // that never started.
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    result.status = -1;
    result.err += "cannot start " + exe + ": " + std::strerror(exec_errno) + "\n";
  } else if (WIFEXITED(wstatus)) {
    result.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    // A child killed by SIGKILL (9) gives 137.
    result.status = 128 + WTERMSIG(wstatus);
  }
  return result;
}

TempDir::TempDir() {
  char templ[] = "/tmp/vorn-test-XXXXXX";
  if (mkdtemp(templ) != nullptr) {
    path_ = templ;
    // Reachable by a program run under another uid.
    chmod(templ, 0755);
  }
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  namespace fs = std::filesystem;
  std::error_code ec;
  // A test may have left a directory without write or search permission;
  // give them back so everything can go.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  // The iterator enters a directory only on the following increment, after the loop body has
  // restored its permissions.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code ec2;
    // is_directory follows links, so links are excluded to keep from changing permissions on a
    // target outside the tree.
    if (it->is_directory(ec2) && !it->is_symlink(ec2))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec2);
  }
  fs::remove_all(path_, ec);
}

std::string TempDir::file(const std::string& rel) const { return path_ + "/" + rel; }

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool TempDir::write_file(const std::string& rel, const std::string& text) const {
  std::filesystem::path p(file(rel));
  std::error_code ec;
  std::filesystem::create_directories(p.parent_path(), ec);
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  if (!f) return false;
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Flushed here so that an error held back by buffering shows in the result.
  return static_cast<bool>(f.flush());
}

bool TempDir::write_file(const std::string& rel, const std::string& text, int64_t mtime) const {
  // Times are set after the write, since writing would update them again.
  if (!write_file(rel, text)) return false;
  const utimbuf times{static_cast<time_t>(mtime), static_cast<time_t>(mtime)};
  return utime(file(rel).c_str(), &times) == 0;
}

std::string TempDir::read_file(const std::string& rel) const {
  std::ifstream f(file(rel), std::ios::binary);
  // A missing file and an empty one look the same to the caller; exists tells them apart.
  if (!f) return "";
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace vorn::testing
