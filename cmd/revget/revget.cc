// revget: checks out one version of each working file named on the command
// line.
//
// The working file is never left empty, partial or lost.  The version is
// rebuilt completely, written to a new file in a private directory beside
// the working file (mode 0700, unpredictable name, so nobody can slip a link
// in under us), given its times and mode there, and only then renamed over
// the working path.  A working file whose text is in no version is moved
// aside to "<path>.old" first, as a second link where the file system
// allows, and put back when the check-out fails.  So a failure, or a kill,
// at any point leaves the old text or the whole new version at the path.
//
// With -p the text goes to standard output instead and no working file is
// looked at or written; the messages then go to standard error.
#include "cmd/revget/revget.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cmd/revget/reconstruct.h"
#include "cmd/revget/workfile.h"
#include "cmd/revget/working_state.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/stream.h"
#include "store/command.h"
#include "store/diag.h"
#include "store/marker.h"
#include "store/rfile.h"
#include "store/select.h"
#include "store/version_list.h"

namespace vorn {

namespace {

constexpr ProgramInfo kProgram = {
    "revget",
    "revget [-n] [-p] [-b] [-D VORN_dir] [-d debug_level] [-f file_name] [-o domain] [-r rfile_path] [-v version] "
    "[file_name ...]"};

// Settings from the command line; they hold for every working file.
struct Settings {
  int dry_run = 0;                  // -n
  bool to_stdout = false;           // -p: the text goes to standard output
  int backups = 1;                  // -b (counted; nothing depends on it)
  const char* vorn_dir = nullptr;   // -D
  const char* first = nullptr;      // -f
  int domain = 0;                   // -o
  const char* rfile = nullptr;      // -r
  const char* version = nullptr;    // -v
  int32_t uid = 0;
  int32_t gid = 0;
  uint32_t umask = 022;
};

// -r names the one rfile; else -D the directory that holds it; else it lies
// in VORN beside the working file.
std::string rfile_path_for(const Settings& set, const char* path) {
  return locate_rfile(path, set.vorn_dir, set.rfile);
}

// Whether the rfile was looked for in a VORN directory beside the working
// file that is not there.
bool no_repository_dir(const Settings& set, const char* path) {
  if (set.rfile != nullptr || set.vorn_dir != nullptr) return false;
  const char* slash = std::strrchr(path, '/');
  const std::string dir = (slash != nullptr ? std::string(path, slash + 1) : std::string()) + kRepositoryDir;
  struct stat st;
  return plat::fs::stat(dir.c_str(), &st) != 0 && errno == ENOENT;
}

// Whether the working path is something a check-out must not replace: the
// rfile itself (the same file under another name or link), a directory, or
// any other thing that is no regular file.  Prints why and answers true;
// nothing has been touched then.
bool refuse_working_path(const char* path, plat::Stream* rfile) {
  struct stat st;
  if (plat::fs::stat(path, &st) != 0) return false;  // a new file
  plat::FileId id;
  if (plat::kqfileid(rfile, &id) == 0 && id.dev == static_cast<uint64_t>(st.st_dev) &&
      id.ino == static_cast<uint64_t>(st.st_ino)) {
    diag_log(0, "<ERR> %s is the rfile itself", path);
    diag_reason(path, "the working path names the rfile itself");
    return true;
  }
  if (S_ISDIR(st.st_mode)) {
    diag_log(0, "<ERR> %s is a directory", path);
    diag_reason(path, "is a directory");
    return true;
  }
  if (!S_ISREG(st.st_mode)) {
    diag_log(0, "<ERR> %s not a regular file", path);
    diag_reason(path, "not a regular file");
    return true;
  }
  return false;
}

// -p: the selected version's text to standard output, byte for byte.
bool print_version(const Settings& set, plat::StreamPtr rfile, const RfileHandle& handle,
                   const VersionRecord& record, const char* path, const std::string& rpath) {
  if (set.dry_run == 0) {
    VersionText text;
    store_errno = 0;
    const bool rebuilt = rebuild_for_checkout(handle, record, &text) == 0;
    const bool ok = rebuilt && plat::fs::write_all(STDOUT_FILENO, text.bytes, static_cast<size_t>(text.size)) == 0;
    const int error_number = errno;
    rfile.reset();
    if (!ok) {
      diag_log(0, "<ERR> %s(%s) checkout ", rpath.c_str(), record.name());
      if (rebuilt)
        diag_reason("standard output", "%s", std::strerror(error_number));
      else
        diag_reason(rpath.c_str(), "%s", rebuild_error_reason(store_errno));
      return false;
    }
  }
  diag_log(0, "<OUT> %s(%s)", path, record.name());
  return true;
}

// Checks out one working file; every outcome is reported on standard output
// (standard error with -p).  False when an error line was printed.
bool check_out(const Settings& set, const char* path) {
  const char* name = plat::path_base(path);
  const std::string rpath = rfile_path_for(set, path);

  RfileHandle handle;
  const char* why = nullptr;
  plat::StreamPtr rfile = open_rfile(rpath.c_str(), "r", &handle, &why);
  if (!rfile) {
    diag_reason(rpath.c_str(), "%s", no_repository_dir(set, path) ? "no VORN directory here"
                                     : why != nullptr                 ? why
                                                                      : "cannot be opened");
    return false;
  }
  // With -p the working path is only a name: nothing is written there.
  if (!set.to_stdout && refuse_working_path(path, rfile.get())) return false;

  VersionList list;
  const VersionRecord* marker = nullptr;
  const VersionRecord* record = select_checkout_version(handle, set.version, set.domain, name, &list, &marker);
  if (record == nullptr) return false;  // said, with its reason

  bool read_only = false;
  if (marker != nullptr) {
    const int access = marker_access(marker->stat(), set.uid, set.gid);
    log_marker_for_checkout(*marker, access);
    if (access == kAccessNone) {
      diag_reason(rpath.c_str(), "a marker on version %s allows this user no check-out", record->name());
      return false;
    }
    read_only = access == kAccessRead;
  }

  if (set.to_stdout) return print_version(set, std::move(rfile), handle, *record, path, rpath);
  // Only read is allowed: whatever the file's mode comes from, no write bit.
  const uint32_t strip = read_only ? uint32_t{0222} : uint32_t{0};

  // The directory that holds the working file is opened once; every step
  // below that creates, moves or removes something works relative to it.
  WorkDir work(path);
  // What interrupted check-outs in this directory left is put right first.
  if (set.dry_run == 0) remove_leftovers(work);
  Scratch scratch(work);
  Backup backup;
  const WorkStat old = stat_working(path);
  if (old.error != 0) {
    // Whether a file is there is unknown: nothing may be written over it.
    diag_log(0, "<ERR> %s open", path);
    diag_errno(path, old.error);
    return false;
  }
  const WorkingState found = old.exists ? judge_working_file(path, old, list.get(), *record, rfile.get(), handle.header)
                                        : WorkingState::kInNoVersion;
  if (old.exists) {
    switch (found) {
      case WorkingState::kFresh:
        if (set.dry_run == 0 && (old.mode & strip) != 0 && !set_mode(path, old.mode & ~strip)) {
          diag_log(0, "\t<ERR> chmod");
          diag_errno(path, errno);
          diag_log(0, "<FRESH> %s", path);
          return false;
        }
        diag_log(0, "<FRESH> %s", path);
        return true;
      case WorkingState::kInVersion:
        // Its text is kept in a version: it may be overwritten.
        break;
      case WorkingState::kInNoVersion:
        if (set.dry_run > 0) {
          // Moving aside needs a directory this user may write; without one
          // the real run ends here.
          if (!may_create_beside(path)) {
            diag_log(0, "\t<ERR> %s rename", path);
            diag_errno(path, errno);
            return false;
          }
          diag_log(0, "<CONFLICT> %s", path);
          std::string to;
          if (earlier_backup_would_move(work, &to))
            diag_log(0, "\t<RENAME> %s.old to %s", path, to.c_str());
        } else if (!move_aside(work, scratch, &backup)) {
          // Overwriting it would lose that text: this file's check-out ends.
          diag_log(0, "\t<ERR> %s rename", path);
          diag_errno(path, errno);
          return false;
        }
        // "<RENAME>" is printed once the backup is in place, after the new
        // text.
        break;
    }
  }

  if (set.dry_run > 0) {
    // The same checks as the real run, short of writing: a file left in
    // place must be writable, the directory must take the new file, and
    // the version must rebuild.
    if ((old.exists && found == WorkingState::kInVersion && !may_write(path)) || !may_create_beside(path)) {
      diag_log(0, "<ERR> %s open", path);
      diag_errno(path, errno);
      return false;
    }
    VersionText text;
    store_errno = 0;
    if (rebuild_for_checkout(handle, *record, &text) != 0) {
      diag_log(0, "<ERR> %s(%s) checkout ", rpath.c_str(), record->name());
      diag_reason(rpath.c_str(), "%s", rebuild_error_reason(store_errno));
      return false;
    }
    rfile.reset();
    diag_log(0, "<OUT> %s(%s)", path, record->name());
    return true;
  }

  // The new text goes to a fresh file in the scratch directory.  A working
  // file that stays where it is must be one we could have written in place.
  const bool replaces = old.exists && !backup.moved;
  int out = -1;
  if (replaces && !may_write(path)) {
    // errno from the look
  } else if (scratch.make()) {
    out = scratch.create_new();
  }
  if (out < 0) {
    const int error_number = errno;
    put_back(work, scratch, backup);
    rfile.reset();
    diag_log(0, "<ERR> %s open", path);
    diag_errno(path, error_number);
    return false;
  }
  // Closes the new file on every way out.
  struct FdCloser {
    int* fd;
    ~FdCloser() {
      if (*fd >= 0) plat::fs::close(*fd);
    }
  } closer{&out};

  // The whole text is rebuilt in memory before a byte of it is written.
  VersionText text;
  store_errno = 0;
  const bool rebuilt = rebuild_for_checkout(handle, *record, &text) == 0;
  rfile.reset();
  if (!rebuilt) {
    put_back(work, scratch, backup);
    diag_log(0, "<ERR> %s(%s) checkout ", rpath.c_str(), record->name());
    diag_reason(rpath.c_str(), "%s", rebuild_error_reason(store_errno));
    return false;
  }
  if (plat::fs::write_all(out, text.bytes, static_cast<size_t>(text.size)) != 0) {
    const int error_number = errno;
    put_back(work, scratch, backup);
    diag_log(0, "<ERR> %s(%s) checkout ", rpath.c_str(), record->name());
    diag_errno(path, error_number);
    return false;
  }

  // Times, mode, owner and group are given to the new file before it takes
  // the working path, so the path never shows a half-finished check-out.
  if (!set_times_fd(out, record->st_atime(), record->st_mtime())) {
    diag_log(0, "\t<ERR> utime");
    diag_errno(path, errno);
  }
  // A mode that cannot be given is reported; an owner that cannot be given
  // is not.
  const auto chmod_failed = [&] {
    diag_log(0, "\t<ERR> chmod");
    diag_errno(path, errno);
  };
  if (set.uid == 0 || set.uid == record->st_uid()) {
    if (!set_mode_fd(out, record->st_mode() & ~strip)) chmod_failed();
    set_owner_fd(out, record->st_uid(), record->st_gid());
  } else if (replaces) {
    // Writing in place would have kept the file's group and bits.
    set_owner_fd(out, -1, old.gid);
    if (!set_mode_fd(out, old.mode & ~strip) && strip != 0) chmod_failed();
  } else {
    if (!set_mode_fd(out, (0666 & ~set.umask) & ~strip) && strip != 0) chmod_failed();
  }

  // Durable before it is announced: the text and its attributes reach the
  // disk before the rename, and the directory entry after it, so that
  // "<OUT>" stays true across a crash.
  const bool synced = plat::fs::fsync(out) == 0;
  int error_number = errno;
  const int fd = out;
  out = -1;
  if (!(plat::fs::close(fd) == 0 && synced)) {
    if (synced) error_number = errno;
    put_back(work, scratch, backup);
    diag_log(0, "<ERR> %s(%s) checkout ", rpath.c_str(), record->name());
    diag_errno(path, error_number);
    return false;
  }
  // Where no file was, none that came since is replaced.
  if ((old.exists ? plat::fs::renameat(scratch.fd(), Scratch::fresh(), work.fd, work.name.c_str())
                  : rename_if_free(scratch.fd(), Scratch::fresh(), work.fd, work.name.c_str())) != 0) {
    error_number = errno;
    put_back(work, scratch, backup);
    diag_log(0, "<ERR> %s open", path);
    diag_errno(path, error_number);
    return false;
  }
  // Only now, with the new text in place, does the moved-aside text take
  // the backup path; until then a kill leaves both for a later run.
  if (backup.moved) {
    const bool placed = finish_backup(work, scratch, &backup);
    error_number = errno;
    if (!backup.earlier_from.empty())
      diag_log(0, "\t<RENAME> %s to %s", backup.earlier_from.c_str(), backup.earlier_to.c_str());
    if (placed) {
      diag_log(0, "\t<RENAME> %s to %s", path, backup.placed.c_str());
    } else if (take_back(work, scratch, backup)) {
      // The text in no version has its path back: nothing changed.
      diag_log(0, "\t<ERR> %s rename", path);
      diag_errno(path, error_number);
      return false;
    } else {
      diag_log(0, "\t<ERR> %s rename", path);
      diag_errno(path, error_number);
      diag_log(0, "\t<RENAME> %s to %s", path, (scratch.path() + "/" + scratch.staged()).c_str());
    }
  }
  // The new file is in place either way; a directory that cannot be synced
  // leaves only the moment at which the rename becomes durable open.
  plat::fs::fsync(work.fd);
  diag_log(0, "<OUT> %s(%s)", path, record->name());
  return true;
}

}  // namespace

int revget_main(int /*argc*/, char** argv) {
  forget_leftover_dirs();
  store_errno = 0;
  debug_level = 0;
  diag_to_stderr = false;
  Command cmd(kProgram, argv);

  Settings set;
  // -p sends every message to standard error from the moment it is read.
  const OptionDef options[] = {
      count_option('n', "report what would be done; write, create and move nothing", &set.dry_run),
      flag_option('p', "print the version's text on standard output; touch no working file",
                  &diag_to_stderr),
      count_option('b', "accepted; changes nothing", &set.backups),
      path_option('D', "VORN_dir", "look for each rfile in VORN_dir instead of VORN beside the file",
                  &set.vorn_dir),
      number_option('d', "debug_level", "print the diagnostic messages up to this level", &debug_level),
      path_option('f', "file_name", "check out file_name first", &set.first),
      domain_option('o', "select within this domain number (0 to 2147483647)", &set.domain),
      path_option('r', "rfile_path", "take every version from this rfile", &set.rfile),
      text_option('v', "version", "the version to check out, a selection expression (default: LATEST)",
                  &set.version),
  };
  if (const int status = cmd.parse(options); status != kGoOn) return status;
  set.to_stdout = diag_to_stderr;

  // The working files in order: -f's first.  Names that are all empty (or
  // none) are a command-line error, not a list of files.
  std::vector<const char*> names;
  if (set.first != nullptr) names.push_back(set.first);
  for (char** operand = cmd.operands(); *operand != nullptr; ++operand) names.push_back(*operand);
  if (std::none_of(names.begin(), names.end(), [](const char* name) { return *name != '\0'; }))
    return cmd.missing_operand("working file");

  set.uid = static_cast<int32_t>(::getuid());
  set.gid = static_cast<int32_t>(::getgid());
  set.umask = current_umask();

  bool all_ok = true;
  for (const char* name : names) {
    // An empty operand names no file; it is reported and the rest go on.
    if (*name == '\0') {
      diag_log(0, "<ERR> empty file name");
      diag_reason("''", "an empty operand names no working file");
      all_ok = false;
      continue;
    }
    all_ok = check_out(set, name) && all_ok;
  }
  if (!all_ok) note_failure();
  return cmd.finish();
}

}  // namespace vorn
