// revdiff: compares version A with version B of each working file named,
// or version A with the working file (one -v), or LATEST with the working
// file (no -v).  The versions are rebuilt into a private directory and the
// system's diff compares them, started without a shell; its output is ours.
//
// Standard output belongs to diff alone: the messages of the store (which
// print on standard output) and our own go to standard error, by moving our
// standard output there at the start and handing the original to diff.
#include "cmd/revdiff/revdiff.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cmd/revdiff/run_diff.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/signals.h"
#include "platform/stream.h"
#include "cmd/common/command.h"
#include "store/diag.h"
#include "store/history/marker.h"
#include "store/rfile/open_reason.h"
#include "store/rfile/rfile.h"
#include "store/history/select.h"
#include "store/history/version_list.h"
#include "store/history/version_text.h"

namespace vorn {

namespace {

constexpr const char* kDiffOptionHelp[] = {
    "diff_option", "any other option goes to diff, in one word (-U5, -w); without one, -u", nullptr};
constexpr ProgramInfo kProgram = {
    "revdiff",
    "revdiff [-D VORN_dir] [-r rfile_path] [-o domain] [-v version [-v version]] [diff_option ...] "
    "file_name ...",
    false, kDiffOptionHelp};

// A command-line error: the usage line, and diff's status for trouble.
int usage_error(Command& cmd) {
  cmd.usage_error();
  std::fflush(stdout);
  return kDiffTrouble;
}

// Whether word is one of revdiff's own options that take a value.
bool own_option(const char* word) {
  return word[0] == '-' && word[1] != '\0' && std::strchr("Drov", word[1]) != nullptr;
}

// One version of one rfile, chosen and rebuilt.
struct Side {
  VersionList list;
  const VersionRecord* record = nullptr;
};

// Chooses the version expr (null: LATEST) selects.  False after a message
// when there is none, or when a marker on it refuses this user.
bool choose(const RfileHandle& handle, const DiffSettings& set, const char* expr, const char* name, Side* side) {
  // The version a check-out would take, so markers are passed over.
  const VersionRecord* marker = nullptr;
  side->record = select_checkout_version(handle, expr, set.domain, name, &side->list, &marker);
  if (side->record == nullptr) return false;
  if (marker == nullptr) return true;
  const int32_t uid = static_cast<int32_t>(::getuid());
  const int32_t gid = static_cast<int32_t>(::getgid());
  // Only a refusal is said: the versions are read, never checked out.
  if (marker_access(marker->stat(), uid, gid) != kAccessNone) return true;
  log_marker_for_checkout(*marker, kAccessNone);
  return false;
}

// Rebuilds the side's text into a new file at out_path (mode 0600).  False
// with *why saying what failed: the rebuild's check, or the system's text
// for the private file.
bool rebuild(const RfileHandle& handle, const Side& side, const std::string& out_path, std::string* why) {
  VersionText text;
  if (rebuild_version(handle, *side.record, &text) != 0) {
    *why = rebuild_error_reason(store_errno);
    return false;
  }
  const int fd = plat::fs::open(out_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    *why = std::strerror(errno);
    return false;
  }
  const bool written = plat::fs::write_all(fd, text.bytes, static_cast<size_t>(text.size)) == 0;
  const int write_errno = errno;
  const bool closed = plat::fs::close(fd) == 0;
  if (written && closed) return true;
  *why = std::strerror(written ? errno : write_errno);
  return false;
}

}  // namespace

std::vector<char*> split_diff_options(char** argv, std::vector<std::string>* diff_options) {
  std::vector<char*> kept;
  kept.push_back(argv[0]);
  bool options_end = false;
  for (int i = 1; argv[i] != nullptr; ++i) {
    char* a = argv[i];
    if (options_end || a[0] != '-' || a[1] == '\0' || std::strcmp(a, "--help") == 0 ||
        std::strcmp(a, "--version") == 0) {
      kept.push_back(a);
    } else if (std::strcmp(a, "--") == 0) {
      options_end = true;
      kept.push_back(a);
    } else if (own_option(a)) {
      kept.push_back(a);
      // The value in the next word, whatever it looks like.
      if (a[2] == '\0' && argv[i + 1] != nullptr) kept.push_back(argv[++i]);
    } else {
      diff_options->emplace_back(a);
    }
  }
  kept.push_back(nullptr);
  return kept;
}

int diff_file(const DiffSettings& set, const char* path, int out_fd) {
  const char* name = plat::path_base(path);
  const std::string rpath = locate_rfile(path, set.vorn_dir, set.rfile);
  RfileHandle handle;
  OpenReason why;
  plat::StreamPtr rfile = open_rfile_for_reading(rpath.c_str(), &handle.header, &why);
  if (!rfile) {
    if (why.opened) {
      diag_log(0, "<ERR> %s not a rfile", rpath.c_str());
    } else {
      diag_log(0, "<ERR> %s open", rpath.c_str());
    }
    report_open_reason(rpath.c_str(), why);
    return kDiffTrouble;
  }
  handle.path = rpath.c_str();
  handle.rfile_stream = rfile.get();

  const char* expr_a = set.versions.empty() ? nullptr : set.versions[0];
  const char* expr_b = set.versions.size() > 1 ? set.versions[1] : nullptr;
  Side a, b;
  if (!choose(handle, set, expr_a, name, &a)) return kDiffTrouble;
  if (expr_b != nullptr && !choose(handle, set, expr_b, name, &b)) return kDiffTrouble;

  if (expr_b == nullptr) {
    // The working file is read by diff itself; say clearly when there is
    // none to read rather than let diff compare a directory or wait on a
    // FIFO.
    struct stat st;
    if (plat::fs::stat(path, &st) != 0) {
      const int saved = errno;
      diag_log(0, "<ERR> %s open", path);
      diag_errno(path, saved);
      return kDiffTrouble;
    }
    if (!S_ISREG(st.st_mode)) {
      diag_log(0, "<ERR> %s not a regular file", path);
      diag_reason(path, "%s", S_ISDIR(st.st_mode) ? "is a directory" : "not a regular file");
      return kDiffTrouble;
    }
  }

  // An interrupt waits until the private files are gone.
  plat::HoldSignals held;
  PrivateDir dir;
  if (!dir.make()) {
    const int saved = errno;
    diag_log(0, "<ERR> %s: no private directory for the versions: %s", path, std::strerror(saved));
    diag_errno(path, saved);
    return kDiffTrouble;
  }
  const std::string file_a = dir.file("a");
  std::string failed;
  if (!rebuild(handle, a, file_a, &failed)) {
    diag_log(0, "<ERR> %s(%s) cannot be rebuilt", rpath.c_str(), a.record->name());
    diag_reason(rpath.c_str(), "%s", failed.c_str());
    return kDiffTrouble;
  }
  std::string file_b = path;
  if (expr_b != nullptr) {
    file_b = dir.file("b");
    if (!rebuild(handle, b, file_b, &failed)) {
      diag_log(0, "<ERR> %s(%s) cannot be rebuilt", rpath.c_str(), b.record->name());
      diag_reason(rpath.c_str(), "%s", failed.c_str());
      return kDiffTrouble;
    }
  }
  rfile.reset();

  std::vector<std::string> args;
  if (set.diff_options.empty()) {
    args.emplace_back("-u");
  } else {
    args.insert(args.end(), set.diff_options.begin(), set.diff_options.end());
  }
  // Labels as diff writes them: the file's name, a tab, then (in place of
  // a date) the version's name.  The working file keeps diff's own label.
  args.emplace_back("--label");
  args.emplace_back(std::string(path) + "\t" + a.record->name());
  if (expr_b != nullptr) {
    args.emplace_back("--label");
    args.emplace_back(std::string(path) + "\t" + b.record->name());
  }
  args.emplace_back("--");
  args.push_back(file_a);
  args.push_back(file_b);
  const int status = run_diff(args, out_fd);
  if (status < 0) {
    diag_log(0, "<ERR> %s: diff could not be run or did not finish", path);
    diag_reason(path, "%s", "diff could not be started, or was killed by a signal");
    return kDiffTrouble;
  }
  return status > kDiffTrouble ? kDiffTrouble : status;
}

int revdiff_main(int /*argc*/, char** argv) {
  DiffSettings set;
  std::vector<char*> own = split_diff_options(argv, &set.diff_options);
  Command cmd(kProgram, own.data());

  // Every message goes to standard error; standard output carries diff's
  // output (and --help) alone.
  diag_to_stderr = true;
  const OptionDef options[] = {
      path_option('D', "VORN_dir", "the rfile of dir/name is VORN_dir/name", &set.vorn_dir),
      path_option('r', "rfile_path", "compare every file named with versions of this rfile", &set.rfile),
      domain_option('o', "select versions of this domain number only (0 to 2147483647)", &set.domain),
      list_option('v', "version",
                  "the version to compare with the working file (default: LATEST); twice: the two versions",
                  &set.versions),
  };
  if (const int status = cmd.parse(options); status != kGoOn) {
    std::fflush(stdout);
    return status == 0 ? kDiffSame : kDiffTrouble;
  }
  if (set.versions.size() > 2) {
    cmd.bad_option("-v %s: at most two versions are compared", set.versions[2]);
    return usage_error(cmd);
  }

  // From here on, whatever is printed on standard output goes to standard
  // error; diff gets the original standard output.
  std::fflush(stdout);
  int diff_out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (diff_out >= 0 && ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    ::close(diff_out);
    diff_out = -1;
  }

  char** files = cmd.operands();
  if (*files == nullptr) {
    cmd.missing_operand("working file");
    std::fflush(stdout);
    return kDiffTrouble;
  }

  int status = kDiffSame;
  for (; *files != nullptr; ++files) {
    const int s = diff_file(set, *files, diff_out >= 0 ? diff_out : STDOUT_FILENO);
    if (s > status) status = s;
    std::fflush(stdout);
  }
  return status;
}

}  // namespace vorn
