// revcheck: checks rfiles whole.  For each operand (an rfile, or a working
// file whose rfile lies in VORN beside it; without operands every rfile in
// ./VORN) every version is rebuilt and compared with its record's size and
// checksum, and the record areas are read through to their ends.  One line
// per damaged version, record or area, a "<TORN>" line for a torn tail
// (what a killed writer leaves, cut back by the next writer), then one
// summary line per rfile; exit status 1 when anything is damaged or cannot
// be checked, else 2 when some rfile ends in a torn tail, else 0.  The
// tail is walked under the writers' lock, taken shared.
#include "cmd/revcheck/revcheck.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cmd/revcheck/read_lock.h"
#include "cmd/revcheck/rfile_check.h"
#include "platform/fs.h"
#include "platform/stream.h"
#include "cmd/common/command.h"
#include "store/diag.h"
#include "store/rfile/rfile.h"

namespace vorn {

namespace {

// No options of its own; --help tells the operands.
constexpr const char* kOperandHelp[] = {
    "rfile|file",
    "an rfile, or a working file whose rfile is VORN/name beside it; without operands every rfile in ./VORN",
    nullptr};
constexpr ProgramInfo kProgram = {"revcheck", "revcheck [rfile|file ...]", false, kOperandHelp};

// What opening a path as an rfile found.
enum class Found { kRfile, kMissing, kNotRegular, kUnreadable, kNoHeader };

struct Opened {
  plat::StreamPtr stream;
  Found found = Found::kMissing;
  int error = 0;  // errno of an open that failed
};

// Opens path as an rfile without a word, and reads its header.
Opened open_quietly(const std::string& path, RfileHeader* header) {
  Opened o;
  bool not_regular = false;
  errno = 0;
  o.stream.reset(plat::kqopen_regular(path.c_str(), "r", &not_regular));
  o.error = errno;
  if (o.stream == nullptr) {
    o.found = not_regular ? Found::kNotRegular : o.error == ENOENT || o.error == ENOTDIR ? Found::kMissing
                                                                                           : Found::kUnreadable;
    return o;
  }
  if (read_header(o.stream.get(), header) != 0) {
    o.found = Found::kNoHeader;
    o.stream.reset();
    return o;
  }
  o.found = Found::kRfile;
  return o;
}

// The failure line of a path that is no rfile to check, and its reason.
void report_unopened(const std::string& path, const Opened& o) {
  switch (o.found) {
    case Found::kUnreadable:
      diag_log(0, "<ERR> %s cannot be read: %s", path.c_str(), std::strerror(o.error != 0 ? o.error : EIO));
      return;
    case Found::kNotRegular:
      diag_log(0, "<ERR> %s not a rfile", path.c_str());
      diag_reason(path.c_str(), "not a regular file");
      return;
    case Found::kNoHeader:
      diag_log(0, "<ERR> %s not a rfile", path.c_str());
      diag_reason(path.c_str(), "no rfile header: shorter than %d bytes or not beginning with \"VORN\"",
                  kHeaderSize);
      return;
    case Found::kMissing:
    case Found::kRfile:
      diag_log(0, "<ERR> %s open", path.c_str());
      diag_errno(path.c_str(), o.error != 0 ? o.error : ENOENT);
      return;
  }
}

// Whether some operand's rfile ended in a torn tail.
bool g_torn_seen = false;

// Checks one operand.  A damaged rfile, or one that cannot be checked,
// counts as a failure of the run.
void check_operand(const char* operand) {
  std::string path = operand;
  RfileHandle handle;
  Opened o = open_quietly(path, &handle.header);
  if (o.stream == nullptr) {
    // A working file: its rfile lies in VORN beside it.
    const Opened as_operand = std::move(o);
    const std::string beside = locate_rfile(operand);
    o = open_quietly(beside, &handle.header);
    if (o.stream == nullptr) {
      if (o.found != Found::kMissing) {
        report_unopened(beside, o);
      } else if (as_operand.found != Found::kMissing) {
        report_unopened(path, as_operand);
      } else {
        report_unopened(beside, o);
      }
      return;
    }
    path = beside;
  }

  // The writers' lock, shared: no append is half done while the tail is
  // walked.  The rfile is opened again under it, so that what is checked
  // is the file locked, even when a writer renamed a new one over the path
  // meanwhile.
  std::unique_ptr<RfileReadLock> lock;
  for (int tries = 0; tries < 3; ++tries) {
    lock = std::make_unique<RfileReadLock>(path.c_str());
    if (!lock->held()) break;
    RfileHeader header;
    Opened again = open_quietly(path, &header);
    if (again.stream != nullptr && lock->still_at(path.c_str())) {
      o = std::move(again);
      handle.header = header;
      break;
    }
  }
  if (!lock->held()) {
    diag_reason(path.c_str(), "checked without the writers' lock: %s", lock->why_not().c_str());
  }
  handle.path = path.c_str();
  handle.rfile_stream = o.stream.get();

  const CheckReport report = check_rfile(handle);
  for (const Damage& d : report.damage) {
    if (d.version) {
      diag_log(0, "<DAMAGED> %s(%s) %s", path.c_str(), d.where.c_str(), d.what.c_str());
    } else {
      diag_log(0, "<DAMAGED> %s %s %s", path.c_str(), d.where.c_str(), d.what.c_str());
    }
  }
  if (report.torn_bytes > 0) {
    g_torn_seen = true;
    diag_log(0, "<TORN> %s %lld bytes, cut back by the next writer", path.c_str(),
             static_cast<long long>(report.torn_bytes));
  }
  std::string unsealed;
  if (report.unsealed > 0) unsealed = ", " + std::to_string(report.unsealed) + " without checksum";
  if (report.records_unsealed > 0)
    unsealed += ", " + std::to_string(report.records_unsealed) + " records without record checksum";
  if (report.whole()) {
    diag_log(0, "<OK> %s: %d versions whole%s", path.c_str(), report.versions, unsealed.c_str());
    return;
  }
  std::string records;
  if (report.damaged_records > 0) records = ", " + std::to_string(report.damaged_records) + " records damaged";
  diag_log(0, "<BAD> %s: %d of %d versions damaged, %d areas damaged%s%s", path.c_str(), report.damaged_versions,
           report.versions, report.damaged_areas, records.c_str(), unsealed.c_str());
  const Damage& first = report.damage.front();
  diag_reason(path.c_str(), "%s%s: %s", first.version ? "version " : "", first.where.c_str(), first.what.c_str());
  note_failure();
}

// The rfiles of ./VORN in name order: every regular file not starting with
// '.' (revput's and revget's temporary files do).
bool repository_rfiles(std::vector<std::string>* out) {
  DIR* d = plat::fs::opendir(kRepositoryDir);
  if (d == nullptr) return false;
  while (struct dirent* e = plat::fs::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string path = std::string(kRepositoryDir) + "/" + e->d_name;
    struct stat st;
    if (plat::fs::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out->push_back(path);
  }
  plat::fs::closedir(d);
  std::sort(out->begin(), out->end());
  return true;
}

}  // namespace

int revcheck_main(int, char** argv) {
  Command cmd(kProgram, argv);
  debug_level = 0;
  g_torn_seen = false;
  if (const int status = cmd.parse(nullptr, 0); status != kGoOn) return status;

  char** operands = cmd.operands();
  if (*operands == nullptr) {
    std::vector<std::string> rfiles;
    if (!repository_rfiles(&rfiles)) {
      const int err = errno;
      diag_log(0, "<ERR> %s open", kRepositoryDir);
      diag_errno(kRepositoryDir, err);
      return cmd.finish();
    }
    for (const std::string& r : rfiles) check_operand(r.c_str());
  } else {
    for (; *operands != nullptr; ++operands) check_operand(*operands);
  }
  const int status = cmd.finish();
  // A torn tail alone is no damage, but not a clean bill either.
  return status == 0 && g_torn_seen ? kExitTorn : status;
}

}  // namespace vorn
