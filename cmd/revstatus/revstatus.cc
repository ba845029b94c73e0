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
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.h"
#include "platform/ids.h"
#include "platform/path.h"
#include "platform/stream.h"
#include "store/command.h"
#include "store/diag.h"
#include "store/domain.h"
#include "store/marker.h"
#include "store/rfile.h"
#include "store/select.h"
#include "store/version_list.h"
#include "store/version_text.h"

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

// Reads the whole regular file at path into out; false (errno set) when it
// cannot be opened or read, or is no regular file.
bool read_working(const char* path, std::string* out) {
  const int fd = plat::fs::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = plat::fs::fstat(fd, &st) == 0;
  if (ok && !S_ISREG(st.st_mode)) {
    errno = EINVAL;
    ok = false;
  }
  if (ok) {
    out->resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    for (;;) {
      if (done == out->size()) out->resize(out->size() + 4096);
      const ssize_t n = plat::fs::read(fd, out->data() + done, out->size() - done);
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    out->resize(done);
  }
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

// Judges one working file and prints its line.  Anything but an unchanged
// file counts as a failure of the run (exit status 1).
void status_of(const Settings& set, const char* path) {
  struct stat wst;
  const bool present = plat::fs::stat(path, &wst) == 0;
  if (!present && errno != ENOENT && errno != ENOTDIR) {
    diag_log(0, "<ERR> %s open", path);
    diag_errno(path, errno);
    return;
  }
  if (present && !S_ISREG(wst.st_mode)) {
    diag_log(0, "<ERR> %s not a regular file", path);
    diag_reason(path, "a working file must be a regular file");
    return;
  }

  const std::string rpath = locate_rfile(path, set.dir, set.rfile);
  bool not_regular = false;
  plat::StreamPtr rs(plat::kqopen_regular(rpath.c_str(), "r", &not_regular));
  if (!rs) {
    const int e = errno;
    if (!not_regular && (e == ENOENT || e == ENOTDIR)) {
      if (!present) {
        diag_log(0, "<ERR> %s open", path);
        diag_errno(path, ENOENT);
        return;
      }
      print_line(set, State::kUncontrolled, path, nullptr, {});
      note_failure();
      return;
    }
    if (not_regular) {
      diag_log(0, "<ERR> %s not a rfile", rpath.c_str());
      diag_reason(rpath.c_str(), "not a regular file");
    } else {
      diag_log(0, "<ERR> %s open", rpath.c_str());
      diag_errno(rpath.c_str(), e);
    }
    return;
  }
  RfileHeader header;
  if (read_header(rs.get(), &header) != 0) {
    diag_log(0, "<ERR> %s not a rfile", rpath.c_str());
    diag_reason(rpath.c_str(), "no rfile header");
    return;
  }
  const VersionList list = read_version_list(rs.get(), header);

  // The version a check-in would follow: LATEST of the domain.
  const VersionRecord* latest = nullptr;
  if (list) {
    const int domain = set.domain != 0 ? set.domain : current_domain_index();
    const VersionRecord* chosen = nullptr;
    if (select_latest(list.get(), domain, &chosen, kSelectSkipMarkers) == 0 && chosen != nullptr) {
      latest = (chosen->flags() & VR_ALIAS) != 0
                   ? resolve_alias(list.get(), chosen->name(), kSelectFollowAlias | kSelectSkipMarkers, 0)
                   : chosen;
    }
  }

  if (!present) {
    print_line(set, State::kMissing, path, latest, marker_note(list.get(), latest));
    note_failure();
    return;
  }

  const std::vector<const VersionRecord*> same = versions_carrying(list.get(), wst.st_size, wst.st_mtim.tv_sec);
  const VersionRecord* version = nullptr;
  if (!same.empty()) {
    std::string text;
    if (!read_working(path, &text)) {
      diag_log(0, "<ERR> %s open", path);
      diag_errno(path, errno);
      return;
    }
    // Of several versions with this text, the one a check-in follows is
    // the one to name.
    const bool latest_carries = latest != nullptr && std::find(same.begin(), same.end(), latest) != same.end();
    if (latest_carries && version_text_is(rs.get(), header, *latest, text)) {
      version = latest;
    } else {
      version = version_with_text(same, rs.get(), header, text, latest_carries ? latest : nullptr);
    }
  }
  if (version != nullptr) {
    print_line(set, State::kUnchanged, path, version, marker_note(list.get(), version));
    return;
  }
  print_line(set, State::kChanged, path, latest, marker_note(list.get(), latest));
  note_failure();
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
    for (; *operands != nullptr; ++operands) status_of(set, *operands);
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
  for (const std::string& f : files) status_of(set, f.c_str());
  return cmd.finish();
}

}  // namespace vorn
