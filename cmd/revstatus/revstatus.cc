// revstatus: how each working file stands against its rfile.  For each
// working file named (without operands, every file that has an rfile in
// ./VORN, or in the -D directory) one line: unchanged (and which version its
// bytes are), changed since the version a check-in would follow, not under
// control (no rfile), or missing (an rfile but no working file), with the
// marker that lies on that version.  Reads only: nothing is written.
//
// A working file is unchanged only when its bytes are the text of a version
// whose size and version time it carries; the file is read and the version
// rebuilt only when such a version exists, so an unchanged tree costs a
// stat of each file and a read of each rfile's records.
#include "cmd/revstatus/revstatus.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/common/command.h"
#include "platform/fs.h"
#include "platform/ids.h"
#include "platform/stream.h"
#include "store/diag.h"
#include "store/history/marker.h"
#include "store/history/select.h"
#include "store/history/version_list.h"
#include "store/history/version_text.h"
#include "store/rfile/domain.h"
#include "store/rfile/rfile.h"

namespace vorn {

namespace {

constexpr const char* kOperandHelp[] = {
    "file_name", "a working file; without operands every file that has an rfile in ./VORN (or VORN_dir)",
    nullptr};
constexpr ProgramInfo kProgram = {
    "revstatus", "revstatus [-s] [-D VORN_dir] [-r rfile_path] [-o domain] [file_name ...]", false, kOperandHelp};

struct Settings {
  bool short_form = false;      // -s: a letter and the name
  const char* dir = nullptr;    // -D: rfiles are dir/name
  const char* rfile = nullptr;  // -r: the one rfile of every working file
  int32_t domain = 0;           // -o: the domain of the version a check-in follows (0: this host's)
};

enum class State { kUnchanged, kChanged, kUncontrolled, kMissing };

// The letters of the short form.
char state_letter(State s) {
  switch (s) {
    case State::kUnchanged: return 'U';
    case State::kChanged: return 'M';
    case State::kUncontrolled: return 'N';
    case State::kMissing: return 'D';
  }
  return '?';
}

// What is read of one working file and its rfile before it is judged:
// everything that needs the file system, so that many files can be
// fetched at once while the judging (which uses the store's single-threaded
// state) stays in order on the main thread.
constexpr int64_t kReadWholeUpTo = int64_t{256} << 10;
struct Fetched {
  std::string rpath;
  int stat_errno = 0;  // of the working file's stat; 0 when it is present
  struct stat wst {};
  // The rfile: its bytes when it is small and was read whole; otherwise
  // rfile_whole is false and it is opened as a stream when judged.
  bool rfile_whole = false;
  bool rfile_not_regular = false;
  int rfile_errno = 0;  // of its open; 0 when it was opened
  std::string rfile;
  // The working file's bytes, read with the rfile's when both are small;
  // they are compared only with a version of the file's size and time.
  bool work_read = false;
  int work_errno = 0;
  std::string work;
};

// Reads the regular file behind fd, which fstat or stat found to be of
// size bytes, into out: one read of a byte more than that, so that a file
// grown since shows as longer.  A short read of a regular file ends at its
// end: no read of 0 follows it.  False (errno set) when a read fails.
bool read_all(int fd, int64_t size, std::string* out) {
  out->resize(static_cast<size_t>(size) + 1);
  size_t done = 0;
  ssize_t n = 0;
  while (done < out->size() && (n = plat::fs::read(fd, out->data() + done, out->size() - done)) > 0) {
    done += static_cast<size_t>(n);
    if (done < out->size() && done >= static_cast<size_t>(size)) break;
  }
  out->resize(done);
  return n >= 0;
}

// Opened so that a FIFO or device cannot make the open wait.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

void fetch(const char* path, Fetched* f) {
  if (plat::fs::stat(path, &f->wst) != 0) f->stat_errno = errno != 0 ? errno : ENOENT;
  const int fd = plat::fs::open(f->rpath.c_str(), kReadFlags);
  if (fd < 0) {
    f->rfile_errno = errno;
    return;
  }
  struct stat st;
  if (plat::fs::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    f->rfile_not_regular = true;
    f->rfile_errno = EINVAL;
  } else if (st.st_size <= kReadWholeUpTo) {
    f->rfile_whole = read_all(fd, st.st_size, &f->rfile) && f->rfile.size() <= static_cast<size_t>(st.st_size);
  }
  plat::fs::close(fd);
  if (!f->rfile_whole || f->stat_errno != 0 || !S_ISREG(f->wst.st_mode) || f->wst.st_size > kReadWholeUpTo) return;
  const int wfd = plat::fs::open(path, kReadFlags);
  if (wfd < 0) {
    f->work_errno = errno;
    return;
  }
  f->work_read = read_all(wfd, f->wst.st_size, &f->work);
  if (!f->work_read) f->work_errno = errno;
  plat::fs::close(wfd);
}

// Reads the working file when fetch did not: a large one.
bool read_working(const char* path, Fetched* f) {
  if (f->work_read) return true;
  if (f->work_errno != 0) {
    errno = f->work_errno;
    return false;
  }
  const int fd = plat::fs::open(path, kReadFlags);
  if (fd < 0) return false;
  const bool ok = read_all(fd, f->wst.st_size, &f->work);
  const int saved = errno;
  plat::fs::close(fd);
  errno = saved;
  return ok;
}

// The marker part of a line: ", marked as TEXT by USER", or nothing.
std::string marker_note(const VersionNode* list, const VersionRecord* version) {
  if (version == nullptr) return {};
  const VersionRecord* marker = find_marker(list, version->name());
  if (marker == nullptr) return {};
  const MarkerParts parts = split_marker_name(marker->name());
  return ", marked as " + parts.text + " by " + plat::fmtuid(marker->st_uid());
}

void print_line(const Settings& set, State state, const char* path, const VersionRecord* version,
                const std::string& marker) {
  if (set.short_form) {
    diag_log(0, "%c%s %s", state_letter(state), marker.empty() ? "" : "K", path);
    return;
  }
  const char* v = version != nullptr ? version->name() : nullptr;
  switch (state) {
    case State::kUnchanged:
      diag_log(0, "<UNCHANGED> %s(%s)%s", path, v, marker.c_str());
      break;
    case State::kChanged:
      if (v != nullptr) {
        diag_log(0, "<CHANGED> %s since %s%s", path, v, marker.c_str());
      } else {
        diag_log(0, "<CHANGED> %s", path);
      }
      break;
    case State::kUncontrolled:
      diag_log(0, "<UNCONTROLLED> %s", path);
      break;
    case State::kMissing:
      if (v != nullptr) {
        diag_log(0, "<MISSING> %s(%s)%s", path, v, marker.c_str());
      } else {
        diag_log(0, "<MISSING> %s", path);
      }
      break;
  }
}

// The stream of the rfile of the working file at path, which fetch read
// whole or left to be opened; null once the failure, or the line of a file
// not under control, is printed.
plat::StreamPtr open_fetched_rfile(const Settings& set, const char* path, Fetched* f, bool present) {
  const char* rpath = f->rpath.c_str();
  plat::StreamPtr stream;
  if (f->rfile_errno == 0) {
    stream.reset(f->rfile_whole ? plat::kqnew(f->rfile.data(), f->rfile.size(), plat::KQ_MEM_READ)
                                : plat::kqopen_regular(rpath, "r", &f->rfile_not_regular));
    if (!stream) f->rfile_errno = errno != 0 ? errno : ENOMEM;
  }
  if (stream) return stream;
  const int e = f->rfile_errno;
  if (!f->rfile_not_regular && (e == ENOENT || e == ENOTDIR)) {
    if (!present) {
      diag_log(0, "<ERR> %s open", path);
      diag_errno(path, ENOENT);
      return nullptr;
    }
    print_line(set, State::kUncontrolled, path, nullptr, {});
    note_failure();
    return nullptr;
  }
  if (f->rfile_not_regular) {
    diag_log(0, "<ERR> %s not a rfile", rpath);
    diag_reason(rpath, "not a regular file");
  } else {
    diag_log(0, "<ERR> %s open", rpath);
    diag_errno(rpath, e);
  }
  return nullptr;
}

// The version a check-in would follow: LATEST of the domain, its alias
// followed; null when the list has none.
const VersionRecord* followed_version(const Settings& set, const VersionList& list) {
  if (!list) return nullptr;
  const int domain = set.domain != 0 ? set.domain : current_domain_index();
  const VersionRecord* chosen = nullptr;
  if (select_latest(list.get(), domain, &chosen, kSelectSkipMarkers) != 0 || chosen == nullptr) return nullptr;
  return (chosen->flags() & VR_ALIAS) != 0
             ? resolve_alias(list.get(), chosen->name(), kSelectFollowAlias | kSelectSkipMarkers, 0)
             : chosen;
}

// The version whose text the working file holds, among those with its size
// and time (its bytes are read only then); of several, the one a check-in
// follows.  Null when there is none; *failed when the file cannot be read
// (said).
const VersionRecord* version_held(const char* path, Fetched* f, const VersionList& list, plat::Stream* rs,
                                  const RfileHeader& header, const VersionRecord* latest, bool* failed) {
  const std::vector<const VersionRecord*> same = versions_carrying(list.get(), f->wst.st_size, f->wst.st_mtim.tv_sec);
  if (same.empty()) return nullptr;
  if (!read_working(path, f)) {
    diag_log(0, "<ERR> %s open", path);
    diag_errno(path, errno);
    *failed = true;
    return nullptr;
  }
  const bool latest_carries = latest != nullptr && std::find(same.begin(), same.end(), latest) != same.end();
  const std::string_view text = f->work;
  if (latest_carries && version_text_is(rs, header, *latest, text)) return latest;
  return version_with_text(same, rs, header, text, latest_carries ? latest : nullptr);
}

// Judges one working file from what fetch read and prints its line.
// Anything but an unchanged file counts as a failure of the run (exit
// status 1).
void judge(const Settings& set, const char* path, Fetched* f) {
  const bool present = f->stat_errno == 0;
  if (!present && f->stat_errno != ENOENT && f->stat_errno != ENOTDIR) {
    diag_log(0, "<ERR> %s open", path);
    diag_errno(path, f->stat_errno);
    return;
  }
  if (present && !S_ISREG(f->wst.st_mode)) {
    diag_log(0, "<ERR> %s not a regular file", path);
    diag_reason(path, "a working file must be a regular file");
    return;
  }
  const plat::StreamPtr stream = open_fetched_rfile(set, path, f, present);
  if (!stream) return;
  const char* rpath = f->rpath.c_str();
  plat::Stream* const rs = stream.get();
  RfileHeader header;
  if (read_header(rs, &header) != 0) {
    diag_log(0, "<ERR> %s not a rfile", rpath);
    diag_reason(rpath, "no rfile header");
    return;
  }
  const VersionList list = read_version_list(rs, header);
  const VersionRecord* latest = followed_version(set, list);
  if (!present) {
    print_line(set, State::kMissing, path, latest, marker_note(list.get(), latest));
    note_failure();
    return;
  }
  bool failed = false;
  const VersionRecord* version = version_held(path, f, list, rs, header, latest, &failed);
  if (failed) return;
  if (version != nullptr) {
    print_line(set, State::kUnchanged, path, version, marker_note(list.get(), version));
    return;
  }
  print_line(set, State::kChanged, path, latest, marker_note(list.get(), latest));
  note_failure();
}

// Files are fetched ahead of the judging by this many threads, at most
// kWindow files ahead of the one judged; a run of fewer files fetches on the
// main thread alone.  The fetching is all system calls (a stat and two
// opens, reads and closes per file), which the threads overlap with each
// other and with the judging: 10,000 unchanged files took 0.14 s on one
// thread, 0.04 s so (docs/performance.md).
constexpr size_t kFetchThreads = 8;
constexpr size_t kWindow = 1024;
constexpr size_t kThreadsFrom = 64;

void status_of_all(const Settings& set, const std::vector<const char*>& paths) {
  const size_t n = paths.size();
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t threads = n < kThreadsFrom ? 0 : std::min<size_t>(kFetchThreads, cores);
  std::vector<Fetched> fetched(n);
  for (size_t i = 0; i < n; ++i) fetched[i].rpath = locate_rfile(paths[i], set.dir, set.rfile);
  if (threads == 0) {
    for (size_t i = 0; i < n; ++i) {
      fetch(paths[i], &fetched[i]);
      judge(set, paths[i], &fetched[i]);
      fetched[i] = Fetched{};
    }
    return;
  }
  std::unique_ptr<std::atomic<bool>[]> ready(new std::atomic<bool>[n]);
  for (size_t i = 0; i < n; ++i) ready[i].store(false, std::memory_order_relaxed);
  std::atomic<size_t> next{0};
  std::atomic<size_t> judged{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < n;) {
      // Not too far ahead of the judging, so that memory stays bounded.
      for (size_t j = judged.load(); i >= j + kWindow; j = judged.load()) judged.wait(j);
      fetch(paths[i], &fetched[i]);
      ready[i].store(true, std::memory_order_release);
      ready[i].notify_one();
    }
  };
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; ++t) pool.emplace_back(work);
  for (size_t i = 0; i < n; ++i) {
    ready[i].wait(false, std::memory_order_acquire);
    judge(set, paths[i], &fetched[i]);
    fetched[i] = Fetched{};
    judged.store(i + 1);
    judged.notify_all();
  }
  for (std::thread& t : pool) t.join();
}

// The working files of the rfiles in dir, in name order: every regular
// file not starting with '.' (the writers' temporary files do).  The
// working file of dir/VORN/name is name, in the current directory.
bool repository_files(const char* dir, std::vector<std::string>* out) {
  DIR* d = plat::fs::opendir(dir);
  if (d == nullptr) return false;
  const int dfd = dirfd(d);
  while (struct dirent* e = plat::fs::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (e->d_type != DT_REG) {
      if (e->d_type != DT_UNKNOWN) continue;
      struct stat st;
      if (plat::fs::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    }
    out->emplace_back(e->d_name);
  }
  plat::fs::closedir(d);
  std::sort(out->begin(), out->end());
  return true;
}

size_t count_operands(char** operands) {
  size_t n = 0;
  while (operands[n] != nullptr) ++n;
  return n;
}

}  // namespace

int revstatus_main(int, char** argv) {
  Command cmd(kProgram, argv);
  debug_level = 0;
  Settings set;
  const OptionDef options[] = {
      flag_option('s', "short form: a state letter (U unchanged, M changed, N no rfile, D missing), K when marked, the name",
                  &set.short_form),
      path_option('D', "VORN_dir", "the rfile of dir/name is VORN_dir/name", &set.dir),
      path_option('r', "rfile_path", "compare every file named with this rfile", &set.rfile),
      domain_option('o', "changed since LATEST of this domain number (0 to 2147483647; 0: this host's)",
                    &set.domain),
  };
  if (const int status = cmd.parse(options); status != kGoOn) return status;

  char** operands = cmd.operands();
  if (*operands != nullptr) {
    status_of_all(set, std::vector<const char*>(operands, operands + count_operands(operands)));
    return cmd.finish();
  }
  if (set.rfile != nullptr) return cmd.missing_operand("file");
  const char* dir = set.dir != nullptr ? set.dir : kRepositoryDir;
  std::vector<std::string> files;
  if (!repository_files(dir, &files)) {
    const int e = errno;
    diag_log(0, "<ERR> %s open", dir);
    diag_errno(dir, e);
    return cmd.finish();
  }
  std::vector<const char*> paths;
  for (const std::string& f : files) paths.push_back(f.c_str());
  status_of_all(set, paths);
  return cmd.finish();
}

}  // namespace vorn
