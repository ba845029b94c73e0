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
// Each check-out first gathers what it sees (the version, the marker, the
// working file) into a record; the plan made of it (checkout_plan.h) is
// then carried out, or with -n printed.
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
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/common/command.h"
#include "cmd/revget/checkout_plan.h"
#include "cmd/revget/reconstruct.h"
#include "cmd/revget/workfile.h"
#include "cmd/revget/working_state.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/stream.h"
#include "store/diag.h"
#include "store/history/marker.h"
#include "store/history/select.h"
#include "store/history/version_list.h"
#include "store/rfile/open_reason.h"
#include "store/rfile/rfile.h"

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
bool no_repository_dir(const Settings& set, const std::string& rpath) {
  return set.rfile == nullptr && set.vorn_dir == nullptr && repository_dir_missing(rpath.c_str());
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

// What a check-out has found out about one working file before it decides.
struct Found {
  const char* path;
  std::string rpath;
  RfileHandle handle;
  plat::StreamPtr rfile;
  VersionList list;
  const VersionRecord* record = nullptr;
};

// The working file's side of the record the plan is made from.  The
// directory's leftovers are put right first (not with -n), since they may
// give the working path its text back.
void look_at_working_file(const Settings& set, const WorkDir& work, const Found& f, CheckoutSeen* seen) {
  if (set.dry_run == 0) remove_leftovers(work);
  const WorkStat old = stat_working(f.path);
  seen->stat_errno = old.error;
  if (old.error != 0) return;
  seen->exists = old.exists;
  seen->mode = old.mode;
  seen->gid = old.gid;
  if (old.exists)
    seen->state = judge_working_file(f.path, old, f.list.get(), *f.record, f.rfile.get(), f.handle.header);
  if (!old.exists || seen->state == WorkingState::kFresh) {
    if (set.dry_run > 0 && !old.exists && !may_create_beside(f.path)) seen->create_errno = errno;
    return;
  }
  if (seen->state == WorkingState::kInVersion && !may_write(f.path)) seen->write_errno = errno;
  if (set.dry_run == 0) return;
  if (!may_create_beside(f.path)) seen->create_errno = errno;
  if (seen->state == WorkingState::kInNoVersion) seen->earlier = earlier_backup(work, &seen->first_free_n);
}

// Prints why the plan refuses the check-out.  Always false.
bool report_refusal(const CheckoutPlan& plan, const Found& f) {
  switch (plan.refusal) {
    case Refusal::kMarker:
      diag_reason(f.rpath.c_str(), "a marker on version %s allows this user no check-out", f.record->name());
      break;
    case Refusal::kRename:
      diag_log(0, "\t<ERR> %s rename", f.path);
      diag_errno(f.path, plan.refusal_errno);
      break;
    case Refusal::kOpen:
    case Refusal::kNone:
      diag_log(0, "<ERR> %s open", f.path);
      diag_errno(f.path, plan.refusal_errno);
      break;
  }
  return false;
}

// The version's text, rebuilt whole in memory; the rfile is closed after.
// On failure the check-out line and its reason are printed.
bool rebuild_text(Found& f, VersionText* text) {
  store_errno = 0;
  const bool rebuilt = rebuild_for_checkout(f.handle, *f.record, text) == 0;
  f.rfile.reset();
  if (!rebuilt) {
    diag_log(0, "<ERR> %s(%s) checkout ", f.rpath.c_str(), f.record->name());
    diag_reason(f.rpath.c_str(), "%s", rebuild_error_reason(store_errno));
  }
  return rebuilt;
}

// -n: the plan's lines, after the same checks as the real run short of
// writing (the version must rebuild).
bool report_dry_run(const CheckoutPlan& plan, const WorkDir& work, Found& f) {
  if (plan.action == CheckoutAction::kMoveAside) {
    diag_log(0, "<CONFLICT> %s", f.path);
    if (plan.earlier_moves)
      diag_log(0, "\t<RENAME> %s.old to %s", f.path,
               (work.prefix + work.name + ".old." + std::to_string(plan.earlier_to)).c_str());
  }
  VersionText text;
  if (!rebuild_text(f, &text)) return false;
  diag_log(0, "<OUT> %s(%s)", f.path, f.record->name());
  return true;
}

// A fresh file stays; only the write bits a marker forbids are taken.
bool keep_fresh(const CheckoutPlan& plan, const char* path) {
  if (plan.fresh_chmod && !set_mode(path, plan.fresh_mode)) {
    diag_log(0, "\t<ERR> chmod");
    diag_errno(path, errno);
    diag_log(0, "<FRESH> %s", path);
    return false;
  }
  diag_log(0, "<FRESH> %s", path);
  return true;
}

// Owns the new file's descriptor in the scratch directory.
struct NewFile {
  int fd = -1;
  ~NewFile() {
    if (fd >= 0) plat::fs::close(fd);
  }
};

// Times, mode, owner and group are given to the new file before it takes
// the working path, so the path never shows a half-finished check-out.
void give_attributes(const CheckoutPlan& plan, int fd, const char* path, const VersionRecord& record) {
  if (!set_times_fd(fd, record.st_atime(), record.st_mtime())) {
    diag_log(0, "\t<ERR> utime");
    diag_errno(path, errno);
  }
  // A mode that cannot be given is reported where the plan says so; an
  // owner that cannot be given is not.
  const auto give_mode = [&] {
    if (!set_mode_fd(fd, plan.mode) && plan.chmod_reported) {
      diag_log(0, "\t<ERR> chmod");
      diag_errno(path, errno);
    }
  };
  switch (plan.owner) {
    case OwnerRule::kRecorded:
      give_mode();
      set_owner_fd(fd, plan.set_uid, plan.set_gid);
      break;
    case OwnerRule::kKeepGroup:
      // Writing in place would have kept the file's group and bits.
      set_owner_fd(fd, -1, plan.set_gid);
      give_mode();
      break;
    case OwnerRule::kCreator:
      give_mode();
      break;
  }
}

// A result line held back until the batch it belongs to is durable: a
// message on standard output, or the reason line after it.
struct HeldLine {
  bool reason = false;
  std::string path;  // the reason's path
  std::string text;
};
using HeldLines = std::vector<HeldLine>;

void hold(HeldLines* lines, std::string text) { lines->push_back({false, std::string(), std::move(text)}); }
void hold_errno(HeldLines* lines, const std::string& path, int error_number) {
  lines->push_back({true, path, std::strerror(error_number)});
}

// One working file whose new text is written, with its attributes, in the
// batch's scratch directory, waiting for the batch to become durable.
struct Pending {
  std::string path;  // the working path as named
  std::string rpath;
  std::string record_name;
  CheckoutAction action = CheckoutAction::kCreate;
  std::unique_ptr<WorkDir> work;  // shares the batch's descriptor
  Backup backup;
  NewFile out;
  HeldLines lines;
  bool done = false;
};

// The check-outs of consecutive working files of one directory are carried
// out together: every new text is written, then all are synced, renamed
// into place, the directory synced once, and only then is each "<OUT>"
// printed.  A run of 10,000 small files thus pays a directory sync per
// batch instead of one per file, and one scratch directory per batch
// instead of one per file (bench/peers.sh --many-only).  The batch is
// bounded so that little unsynced text piles up.
constexpr size_t kBatchFiles = 256;
constexpr int64_t kBatchBytes = int64_t{64} << 20;

struct Batch {
  std::unique_ptr<WorkDir> dir;      // the directory, opened once
  std::unique_ptr<Scratch> scratch;  // made on first use
  std::vector<std::unique_ptr<Pending>> files;
  int64_t bytes = 0;
  bool flushing = false;
  bool all_ok = true;  // false once a held check-out failed
};

Batch& batch() {
  static Batch b;
  return b;
}

// Once the new text is in place, the moved-aside text takes the backup
// path, an earlier backup moving on first.  False when it could not: the
// check-out is then undone where that is possible.
bool place_backup(Scratch& scratch, Pending& p) {
  const WorkDir& work = *p.work;
  const bool placed = finish_backup(work, scratch, &p.backup);
  const int error_number = errno;
  if (!p.backup.earlier_from.empty())
    hold(&p.lines, "\t<RENAME> " + p.backup.earlier_from + " to " + p.backup.earlier_to);
  if (placed) {
    hold(&p.lines, "\t<RENAME> " + p.path + " to " + p.backup.placed);
    return true;
  }
  hold(&p.lines, "\t<ERR> " + p.path + " rename");
  hold_errno(&p.lines, p.path, error_number);
  // The text in no version has its path back: nothing changed.
  if (take_back(work, scratch, p.backup)) return false;
  hold(&p.lines, "\t<RENAME> " + p.path + " to " + scratch.path() + "/" + Scratch::staged(work.name));
  return true;
}

// Makes the held check-outs durable and prints their lines, in order.
// Every new text is synced before any takes its working path, and the
// directory is synced once after the last rename, before the first "<OUT>".
// A failure undoes only its own file's check-out.
void flush_pending() {
  Batch& b = batch();
  if (b.files.empty() || b.flushing) return;
  b.flushing = true;
  std::vector<std::unique_ptr<Pending>> files = std::move(b.files);
  b.files.clear();
  b.bytes = 0;
  Scratch& scratch = *b.scratch;
  std::vector<int> sync_errno(files.size(), 0);
  // All the pages set off first, then waited for: 256 new files of 1.5 KB
  // take 30-60 ms so against 80-130 ms with fsync alone (ext4, this
  // machine, bench/peers.sh --many-only).
  if (files.size() > 1)
    for (const std::unique_ptr<Pending>& p : files) plat::fs::start_writeback(p->out.fd);
  for (size_t i = 0; i < files.size(); ++i) {
    if (plat::fs::fsync(files[i]->out.fd) != 0) sync_errno[i] = errno;
  }
  for (size_t i = 0; i < files.size(); ++i) {
    Pending& p = *files[i];
    const WorkDir& work = *p.work;
    const std::string fresh = Scratch::fresh(work.name);
    const int fd = p.out.fd;
    p.out.fd = -1;
    if (plat::fs::close(fd) != 0 && sync_errno[i] == 0) sync_errno[i] = errno;
    if (sync_errno[i] != 0) {
      put_back(work, scratch, p.backup);
      plat::fs::unlinkat(scratch.fd(), fresh.c_str(), 0);
      hold(&p.lines, "<ERR> " + p.rpath + "(" + p.record_name + ") checkout ");
      hold_errno(&p.lines, p.path, sync_errno[i]);
      continue;
    }
    // Where no file was, none that came since is replaced.
    if ((p.action != CheckoutAction::kCreate
             ? plat::fs::renameat(scratch.fd(), fresh.c_str(), work.fd, work.name.c_str())
             : rename_if_free(scratch.fd(), fresh.c_str(), work.fd, work.name.c_str())) != 0) {
      const int error_number = errno;
      put_back(work, scratch, p.backup);
      plat::fs::unlinkat(scratch.fd(), fresh.c_str(), 0);
      hold(&p.lines, "<ERR> " + p.path + " open");
      hold_errno(&p.lines, p.path, error_number);
      continue;
    }
    // Only now, with the new text in place, does the moved-aside text take
    // the backup path; until then a kill leaves both for a later run.
    if (p.backup.moved && !place_backup(scratch, p)) continue;
    p.done = true;
  }
  // The new files are in place either way; a directory that cannot be
  // synced leaves only the moment at which the renames become durable open.
  plat::fs::fsync(b.dir->fd);
  for (const std::unique_ptr<Pending>& p : files) {
    for (const HeldLine& line : p->lines) {
      if (line.reason)
        diag_reason(line.path.c_str(), "%s", line.text.c_str());
      else
        diag_log(0, "%s", line.text.c_str());
    }
    if (p->done) {
      scratch.forget(p->work->name);
      diag_log(0, "<OUT> %s(%s)", p->path.c_str(), p->record_name.c_str());
    } else {
      b.all_ok = false;
    }
  }
  b.flushing = false;
}

// Ends the batch: the held check-outs are finished, the scratch directory
// goes; with close_dir the directory's descriptor too.
void end_batch(bool close_dir) {
  flush_pending();
  Batch& b = batch();
  b.scratch.reset();
  if (close_dir) b.dir.reset();
}

// The directory of a working path for a check-out that writes, shared with
// the batch when the path lies in its directory; the batch ends first when
// it does not, or when it already holds this name.
const WorkDir& batch_dir_for(const char* path) {
  Batch& b = batch();
  const char* slash = std::strrchr(path, '/');
  const std::string prefix = slash != nullptr ? std::string(path, slash + 1) : std::string();
  const std::string name = slash != nullptr ? slash + 1 : path;
  if (b.dir && b.dir->prefix == prefix) {
    const bool held = std::any_of(b.files.begin(), b.files.end(),
                                  [&](const std::unique_ptr<Pending>& p) { return p->work->name == name; });
    if (held) end_batch(false);
    return *b.dir;
  }
  end_batch(true);
  b.dir = std::make_unique<WorkDir>(path);
  return *b.dir;
}

// Carries out a plan that writes, up to the point where the batch takes
// over: the working file moved aside when the plan says so, the new text
// written to a fresh file in the scratch directory and given its
// attributes.  Any failure puts the moved-aside text back.
bool write_checkout(const CheckoutPlan& plan, const WorkDir& work, Found& f) {
  Batch& b = batch();
  const char* path = f.path;
  if (!b.scratch) b.scratch = std::make_unique<Scratch>(*b.dir);
  Scratch& scratch = *b.scratch;
  auto p = std::make_unique<Pending>();
  p->work = std::make_unique<WorkDir>(work, path);
  if (plan.action == CheckoutAction::kMoveAside && !move_aside(work, scratch, &p->backup)) {
    // Overwriting it would lose that text: this file's check-out ends.
    diag_log(0, "\t<ERR> %s rename", path);
    diag_errno(path, errno);
    return false;
  }
  const std::string fresh = Scratch::fresh(work.name);
  // A failure after the rebuild: the text is put back, and the check-out
  // line says why.
  const auto fail = [&](int error_number) {
    put_back(work, scratch, p->backup);
    plat::fs::unlinkat(scratch.fd(), fresh.c_str(), 0);
    diag_log(0, "<ERR> %s(%s) checkout ", f.rpath.c_str(), f.record->name());
    diag_errno(path, error_number);
    return false;
  };
  if (scratch.make()) p->out.fd = scratch.create_new(work.name);
  if (p->out.fd < 0) {
    const int error_number = errno;
    put_back(work, scratch, p->backup);
    f.rfile.reset();
    diag_log(0, "<ERR> %s open", path);
    diag_errno(path, error_number);
    return false;
  }
  VersionText text;
  if (!rebuild_text(f, &text)) {
    p->out = NewFile();
    put_back(work, scratch, p->backup);
    plat::fs::unlinkat(scratch.fd(), fresh.c_str(), 0);
    return false;
  }
  if (plat::fs::write_all(p->out.fd, text.bytes, static_cast<size_t>(text.size)) != 0) return fail(errno);
  give_attributes(plan, p->out.fd, path, *f.record);

  // Durable before it is announced: flush_pending syncs the text and its
  // attributes before the rename, and the directory entry after it, so
  // that "<OUT>" stays true across a crash.
  p->path = path;
  p->rpath = f.rpath;
  p->record_name = f.record->name();
  p->action = plan.action;
  b.bytes += text.size;
  b.files.push_back(std::move(p));
  if (b.files.size() >= kBatchFiles || b.bytes >= kBatchBytes) flush_pending();
  return true;
}

// Checks out one working file; every outcome is reported on standard output
// (standard error with -p).  False when an error line was printed.
bool check_out(const Settings& set, const char* path) {
  Found f;
  f.path = path;
  f.rpath = rfile_path_for(set, path);
  const char* why = nullptr;
  f.rfile = open_rfile(f.rpath.c_str(), "r", &f.handle, &why);
  if (!f.rfile) {
    diag_reason(f.rpath.c_str(), "%s",
                no_repository_dir(set, f.rpath) ? "no VORN directory here"
                : why != nullptr                ? why
                                                : "cannot be opened");
    return false;
  }
  // With -p the working path is only a name: nothing is written there.
  if (!set.to_stdout && refuse_working_path(path, f.rfile.get())) return false;

  const VersionRecord* marker = nullptr;
  // With -p no working file is compared with the versions: the list need
  // hold only what the choice needs.
  f.record = select_checkout_version(f.handle, set.version, set.domain, plat::path_base(path), &f.list, &marker,
                                     !set.to_stdout);
  if (f.record == nullptr) return false;  // said, with its reason

  CheckoutSeen seen;
  seen.dry_run = set.dry_run > 0;
  seen.to_stdout = set.to_stdout;
  seen.uid = set.uid;
  seen.umask = set.umask;
  seen.record_mode = f.record->st_mode();
  seen.record_uid = f.record->st_uid();
  seen.record_gid = f.record->st_gid();
  if (marker != nullptr) {
    seen.access = marker_access(marker->stat(), set.uid, set.gid);
    log_marker_for_checkout(*marker, seen.access);
  }
  // The directory that holds the working file is opened once; every step
  // below that creates, moves or removes something works relative to it.
  // Nothing is looked at when the marker refuses, or with -p.
  std::optional<WorkDir> work;
  if (marker_allows_checkout(seen.access) && !set.to_stdout) {
    if (seen.dry_run)
      work.emplace(path);
    else
      work.emplace(batch_dir_for(path), path);
    look_at_working_file(set, *work, f, &seen);
  }

  const CheckoutPlan plan = plan_checkout(seen);
  switch (plan.action) {
    case CheckoutAction::kRefuse:
      f.rfile.reset();
      return report_refusal(plan, f);
    case CheckoutAction::kPrint:
      return print_version(set, std::move(f.rfile), f.handle, *f.record, path, f.rpath);
    case CheckoutAction::kFresh:
      return keep_fresh(plan, path);
    case CheckoutAction::kCreate:
    case CheckoutAction::kOverwrite:
    case CheckoutAction::kMoveAside:
      break;
  }
  if (seen.dry_run) return report_dry_run(plan, *work, f);
  return write_checkout(plan, *work, f);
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

  // Any line printed for a later file first lets the held ones out.
  diag_before_print = flush_pending;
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
  end_batch(true);
  diag_before_print = nullptr;
  all_ok = batch().all_ok && all_ok;
  batch().all_ok = true;
  if (!all_ok) note_failure();
  return cmd.finish();
}

}  // namespace vorn
