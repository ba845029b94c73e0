// The revmark program: sets a marker on a version of each working file's
// rfile, or with -u releases this user's marker of a text.
#include "cmd/revmark/revmark.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/fs.h"
#include "platform/ids.h"
#include "platform/stream.h"
#include "platform/timefmt.h"
#include "cmd/common/command.h"
#include "store/diag.h"
#include "store/history/marker.h"
#include "store/history/marker_create.h"
#include "store/rfile/record_write.h"
#include "store/rfile/replica.h"
#include "store/rfile/rfile.h"
#include "store/history/version_list.h"
#include "store/history/version_name.h"

namespace vorn {

namespace {

constexpr ProgramInfo kProgram = {"revmark",
                               "revmark [-u] [-f] [-D VORN_dir] [-r rfile_path] [-e expiry] [-p mode] [-v version] text file_name ..."};

constexpr uint32_t kDefaultPerm = 0644;      // others may read only
constexpr int64_t kDefaultLife = 7 * 24 * 3600;  // one week

struct Settings {
  bool release = false;           // -u
  bool force = false;             // -f
  bool root = false;              // run by the super-user
  const char* dir = nullptr;      // -D: rfiles are dir/name
  const char* rfile = nullptr;    // -r: the one rfile of every working file
  const char* expr = nullptr;     // -v
  const char* text = nullptr;     // what the version is marked as
  uint32_t perm = kDefaultPerm;   // -p
  int32_t expiry = 0;             // -e, or a week from now
  StatBlock holder;               // this user's claim
};

// How an expiry text reads.
enum class Expiry {
  kRead,        // a time after now that fits a 32-bit time
  kUnreadable,  // neither "+N" nor a date of the forms below
  kNoSuchDate,  // a date of those forms, but no such day or time (Feb 30, 25:00)
  kTooLate,     // after the last 32-bit time, 2038-01-19 03:14:07 UTC
  kPast,        // now or earlier (before 1970 too)
};

// Whether text has the shape of a date of the forms that time windows take
// (month word, day, optional year, hour:minute, optional :second), with a
// month word that dates know, whatever the numbers are.
bool date_shaped(const char* text) {
  char month[12] = {};
  long n[5] = {};
  int used = -1;
  // The conversion that %n fills comes right after the last number of each
  // form.
  const bool shaped =
      (std::sscanf(text, " %11[A-Za-z] %ld %ld %ld:%ld:%ld %n", month, &n[0], &n[1], &n[2], &n[3], &n[4], &used) ==
           6 &&
       text[used] == '\0') ||
      (used = -1, std::sscanf(text, " %11[A-Za-z] %ld %ld:%ld:%ld %n", month, &n[0], &n[1], &n[2], &n[3], &used) ==
                      5 &&
                      text[used] == '\0') ||
      (used = -1,
       std::sscanf(text, " %11[A-Za-z] %ld %ld %ld:%ld %n", month, &n[0], &n[1], &n[2], &n[3], &used) == 5 &&
           text[used] == '\0') ||
      (used = -1,
       std::sscanf(text, " %11[A-Za-z] %ld %ld:%ld %n", month, &n[0], &n[1], &n[2], &used) == 4 && text[used] == '\0');
  if (!shaped) return false;
  const std::string probe = std::string(month) + " 1 2000 0:00";
  return plat::tmdate(probe.c_str(), nullptr, 0) != static_cast<time_t>(-1);
}

// Reads "+N" (N seconds from now) or a date in one of the forms that time
// windows take ("Jun 30 1997 10:20:00", "Jun 30 10:20:00", "Jun 30 1997
// 10:20", "Jun 30 10:20") into *out, and says how it reads.
Expiry parse_expiry(const char* text, int64_t now, int32_t* out) {
  int64_t t;
  if (text[0] == '+') {
    const char* p = text + 1;
    if (!std::isdigit(static_cast<unsigned char>(*p))) return Expiry::kUnreadable;
    int64_t n = 0;
    bool huge = false;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
      if (n <= INT32_MAX) n = n * 10 + (*p - '0');
      huge = huge || n > INT32_MAX;
    }
    if (*p != '\0') return Expiry::kUnreadable;
    if (huge) return Expiry::kTooLate;
    t = now + n;
  } else {
    char* end = nullptr;
    const time_t d = plat::tmdate(text, &end, 0);
    const bool whole = d != static_cast<time_t>(-1) && end != nullptr && end != text &&
                       end[std::strspn(end, " \t")] == '\0';
    if (!whole) return date_shaped(text) ? Expiry::kNoSuchDate : Expiry::kUnreadable;
    t = static_cast<int64_t>(d);
  }
  if (t > INT32_MAX) return Expiry::kTooLate;
  // A marker that expires now or earlier is dropped by every reader.
  if (t <= now) return Expiry::kPast;
  *out = static_cast<int32_t>(t);
  return Expiry::kRead;
}

// Reads the permission bits of -p: octal digits, at most 0777.
bool parse_perm(const char* text, uint32_t* out) {
  if (*text == '\0') return false;
  uint32_t v = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '7') return false;
    v = v * 8 + static_cast<uint32_t>(*p - '0');
    if (v > 0777) return false;
  }
  *out = v;
  return true;
}

// The reason line of an rfile that cannot be opened (error number error):
// a missing repository directory is said as such.
void open_reason(const std::string& rpath, int error) {
  if (error == ENOENT) {
    const size_t slash = rpath.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : rpath.substr(0, slash == 0 ? 1 : slash);
    struct stat st;
    if (plat::fs::stat(dir.c_str(), &st) != 0) {
      const size_t base = dir.rfind('/');
      const std::string last = base == std::string::npos ? dir : dir.substr(base + 1);
      if (last == kRepositoryDir) {
        const std::string where = base == std::string::npos ? "here" : "in " + dir.substr(0, base == 0 ? 1 : base);
        diag_reason(rpath.c_str(), "no %s directory %s: check the file in with revput first", kRepositoryDir,
                    where.c_str());
      } else {
        diag_reason(rpath.c_str(), "no directory %s", dir.c_str());
      }
      return;
    }
    diag_reason(rpath.c_str(), "no rfile: check the file in with revput first");
    return;
  }
  diag_errno(rpath.c_str(), error != 0 ? error : EIO);
}

// Opens the rfile at rpath for marking, as open_rfile does, with the
// failure line's reason.
plat::StreamPtr open_for_marking(const std::string& rpath, RfileHandle* handle) {
  bool not_regular = false;
  errno = 0;
  plat::StreamPtr s(plat::kqopen_regular(rpath.c_str(), "r+", &not_regular));
  if (!s) {
    const int error = errno;
    if (not_regular) {
      diag_log(0, "<ERR> %s not a rfile", rpath.c_str());
      struct stat st;
      if (plat::fs::stat(rpath.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        diag_errno(rpath.c_str(), EISDIR);
      else
        diag_reason(rpath.c_str(), "not a regular file (a FIFO, device or socket)");
    } else {
      diag_log(0, "<ERR> %s open", rpath.c_str());
      open_reason(rpath, error);
    }
    return nullptr;
  }
  if (read_header(s.get(), &handle->header) != 0) {
    diag_log(0, "<ERR> %s not a rfile", rpath.c_str());
    diag_reason(rpath.c_str(), "its header is not an rfile's");
    return nullptr;
  }
  handle->path = rpath.c_str();
  handle->rfile_stream = s.get();
  return s;
}

void mark_file(const Settings& set, const char* working) {
  const std::string rpath = locate_rfile(working, set.dir, set.rfile);
  RfileHandle handle;
  plat::StreamPtr rs = open_for_marking(rpath, &handle);
  if (!rs) return;
  // Every run brings the replicas up to date, also when it writes nothing
  // (copies a killed writer left behind are mended); a run that wrote has
  // done so already.  Declared before any rfile lock, so that the lock is
  // let go first.
  struct ReplicaPass {
    const std::string& rpath;
    bool done = false;
    ~ReplicaPass() {
      if (!done) update_replicas(rpath.c_str());
    }
  } replicas{rpath};

  if (!set.release) {
    // create_marker holds the rfile's lock while it decides and writes.
    std::string name;
    // -f overrides another user's marker for root alone.
    if (create_marker(handle, set.expr, set.text, set.holder, set.expiry, set.force && set.root, &name) == 0) {
      replicas.done = true;  // create_marker brought them up
      diag_log(0, "<MARK> %s(%s)", working, name.c_str());
    } else {
      note_failure();
    }
    return;
  }

  // Releasing: a record of the marker's own name, domain and claim that
  // expired a second ago supersedes the live one.  The lock is held from
  // before the list is read until the release is written.
  errno = 0;
  RfileLock lock(rpath.c_str());
  if (!lock.held()) {
    const int error = errno;
    diag_log(0, "<ERR> %s open", rpath.c_str());
    if (lock.timed_out())
      lock.explain(rpath.c_str());
    else
      open_reason(rpath, error);
    return;
  }
  // rs was opened before the lock was held: the list is read from the
  // locked file, which another writer may have put at the path meanwhile.
  plat::StreamPtr reopened;
  RfileHandle locked = handle;
  locked.rfile_stream = lock.locked_stream(rpath.c_str(), rs.get(), &reopened, &locked.header);
  if (locked.rfile_stream == nullptr) {
    diag_log(0, "<ERR> %s not a rfile", rpath.c_str());
    diag_reason(rpath.c_str(), "its header is not an rfile's");
    return;
  }
  VersionList list = read_version_list(locked.rfile_stream, locked.header);
  // The latest live marker of the text whose claim is this user's, or with
  // -f, for root or the rfile's owner, whoever holds it.  Another user's
  // marker is not released without that.
  struct stat rfile_stat;
  const bool owner_of_rfile = plat::fs::fstat(lock.fd(), &rfile_stat) == 0 &&
                              static_cast<int32_t>(rfile_stat.st_uid) == set.holder.st_uid();
  const bool anyone = set.force && (set.root || owner_of_rfile);
  const VersionRecord* marker =
      find_marker_by_text(list.get(), set.text, anyone ? kAnyHolder : set.holder.st_ino());
  if (marker == nullptr) {
    if (const VersionRecord* other = find_marker_by_text(list.get(), set.text, kAnyHolder)) {
      const std::string owner = plat::fmtuid(other->st_uid());
      diag_log(0, "<ERR> %s(%s) held by %s: only %s, or root with -f, may release it", working, other->name(),
               owner.c_str(), owner.c_str());
      diag_reason(working, "the marker is %s's; %s may release it, or the owner of %s or root with -f -u",
                  owner.c_str(), owner.c_str(), rpath.c_str());
    } else {
      diag_log(0, "<ERR> %s(%s) no marker", working, set.text);
      diag_reason(working, "%s holds no live marker of the text %s", rpath.c_str(), printable(set.text).c_str());
    }
    return;
  }
  // release_marker says why it failed.
  if (release_marker(locked, *marker) != 0) {
    note_failure();
    return;
  }
  diag_log(0, "<UNMARK> %s(%s)", working, marker->name());
  // Another user's marker is only lifted on request; say whose it was.
  if (marker->st_ino() != set.holder.st_ino())
    diag_log(0, "<FORCED> %s(%s) was held by %s", working, marker->name(), plat::fmtuid(marker->st_uid()).c_str());
  lock.release();
  replicas.done = true;
  update_replicas(rpath.c_str());
}

}  // namespace

int revmark_main(int, char** argv) {
  Command cmd(kProgram, argv);

  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  Settings set;
  const char* expiry_text = nullptr;
  const char* perm_text = nullptr;
  const OptionDef options[] = {
      flag_option('u', "release this user's marker of text instead of setting one", &set.release),
      flag_option('f', "root: set the marker whoever holds its name; with -u, root or the rfile's owner: release "
                       "whoever's marker",
                  &set.force),
      path_option('D', "VORN_dir", "look for each rfile in VORN_dir instead of VORN beside the file", &set.dir),
      path_option('r', "rfile_path", "mark in this rfile for every file", &set.rfile),
      text_option('e', "expiry", "expire at this date, or +N seconds from now (default: a week)", &expiry_text),
      text_option('p', "mode", "octal permission bits: what owner, group and others may still do (default 0644)",
                  &perm_text),
      text_option('v', "version", "the version to mark, a selection expression (default: every version)",
                  &set.expr),
  };
  if (const int status = cmd.parse(options); status != kGoOn) return status;
  char** operands = cmd.operands();
  if (operands[0] == nullptr || operands[0][0] == '\0') return cmd.missing_operand("marker text");
  bool names_a_file = false;
  for (char** f = operands + 1; *f != nullptr; ++f) names_a_file = names_a_file || **f != '\0';
  if (!names_a_file) return cmd.missing_operand("working file");

  const int64_t week = now + kDefaultLife;
  set.expiry = static_cast<int32_t>(week > INT32_MAX ? INT32_MAX : week);
  if (expiry_text != nullptr) {
    const char* why = nullptr;
    switch (parse_expiry(expiry_text, now, &set.expiry)) {
      case Expiry::kRead:
        break;
      case Expiry::kUnreadable:
        why = "unreadable date";
        break;
      case Expiry::kNoSuchDate:
        why = "no such date or time";
        break;
      case Expiry::kTooLate:
        why = "out of range: an expiry must lie before Jan 19 2038 03:14:08 UTC";
        break;
      case Expiry::kPast:
        why = "expiry is not in the future";
        break;
    }
    if (why != nullptr) {
      diag_log(0, "<ERR> -e %s: %s", expiry_text, why);
      return cmd.usage_error();
    }
  }
  if (perm_text != nullptr && !parse_perm(perm_text, &set.perm)) {
    cmd.bad_option("-p %s: not an octal mode", perm_text);
    return cmd.usage_error();
  }

  set.text = operands[0];
  // A new marker's text must fit a record with its '<', and hold no control
  // character (a newline would split a listing line).  Releasing looks only
  // for markers that exist, whatever their text.
  if (!set.release) {
    const size_t length = std::strlen(set.text);
    if (length > static_cast<size_t>(kNameMax) - 1) {
      diag_log(0, "<ERR> marker text too long: %zu characters, at most %d", length, kNameMax - 1);
      return 1;
    }
    if (has_control_character(set.text)) {
      diag_log(0, "<ERR> marker text %s holds a control character", printable(set.text).c_str());
      return 1;
    }
  }
  const int32_t uid = static_cast<int32_t>(getuid());
  set.root = uid == 0;
  set.holder.set(stat_off::st_mode, static_cast<int32_t>(0100000 | set.perm));
  set.holder.set(stat_off::st_uid, uid);
  set.holder.set(stat_off::st_gid, static_cast<int32_t>(getgid()));
  set.holder.set(stat_off::st_ino, uid);

  // An empty operand names no file: it is reported, and the others are
  // still handled.
  for (char** f = operands + 1; *f != nullptr; ++f) {
    if (**f == '\0') {
      diag_log(0, "<ERR> empty file name");
      diag_reason("''", "an empty operand names no working file");
      continue;
    }
    mark_file(set, *f);
  }
  return cmd.finish();
}

}  // namespace vorn
