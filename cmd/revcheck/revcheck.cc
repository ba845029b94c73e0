// revcheck: checks rfiles whole.  For each operand (an rfile, or a working
// file whose rfile lies in VORN beside it; without operands every rfile in
// ./VORN) every version is rebuilt and compared with its record's size and
// checksum, and the record areas are read through to their ends.  One line
// per damaged version or area, then one summary line per rfile; exit status
// 1 when anything is damaged or cannot be checked.
#include "cmd/revcheck/revcheck.h"

#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cmd/revcheck/rfile_check.h"
#include "platform/fs.h"
#include "platform/stream.h"
#include "store/command.h"
#include "store/diag.h"
#include "store/rfile.h"

namespace vorn {

namespace {

// No options of its own; --help tells the operands.
constexpr const char* kOperandHelp[] = {
    "rfile|file",
    "an rfile, or a working file whose rfile is VORN/name beside it; without operands every rfile in ./VORN",
    nullptr};
constexpr ProgramInfo kProgram = {"revcheck", "revcheck [rfile|file ...]", false, kOperandHelp};

// Opens path as an rfile without a word: null when it is missing, no
// regular file, or has no rfile header.  *exists says whether something
// regular was there.
plat::StreamPtr open_quietly(const std::string& path, RfileHeader* header, bool* exists) {
  bool not_regular = false;
  plat::StreamPtr s(plat::kqopen_regular(path.c_str(), "r", &not_regular));
  *exists = s != nullptr || not_regular;
  if (s == nullptr || read_header(s.get(), header) != 0) return nullptr;
  return s;
}

// Checks one operand.  A damaged rfile, or one that cannot be checked,
// counts as a failure of the run.
void check_operand(const char* operand) {
  std::string path = operand;
  RfileHandle handle;
  bool exists = false;
  plat::StreamPtr s = open_quietly(path, &handle.header, &exists);
  if (s == nullptr) {
    // A working file: its rfile lies in VORN beside it.
    const bool operand_exists = exists;
    const std::string beside = locate_rfile(operand);
    s = open_quietly(beside, &handle.header, &exists);
    if (s == nullptr) {
      if (exists) {
        diag_log(0, "<ERR> %s not a rfile", beside.c_str());
      } else if (operand_exists) {
        diag_log(0, "<ERR> %s not a rfile", operand);
      } else {
        diag_log(0, "<ERR> %s open", beside.c_str());
      }
      return;
    }
    path = beside;
  }
  handle.path = path.c_str();
  handle.rfile_stream = s.get();

  const CheckReport report = check_rfile(handle);
  for (const Damage& d : report.damage) {
    if (d.version) {
      diag_log(0, "<DAMAGED> %s(%s) %s", path.c_str(), d.where.c_str(), d.what.c_str());
    } else {
      diag_log(0, "<DAMAGED> %s %s %s", path.c_str(), d.where.c_str(), d.what.c_str());
    }
  }
  std::string unsealed;
  if (report.unsealed > 0) unsealed = ", " + std::to_string(report.unsealed) + " without checksum";
  if (report.whole()) {
    diag_log(0, "<OK> %s: %d versions whole%s", path.c_str(), report.versions, unsealed.c_str());
    return;
  }
  diag_log(0, "<BAD> %s: %d of %d versions damaged, %d areas damaged%s", path.c_str(), report.damaged_versions,
           report.versions, report.damaged_areas, unsealed.c_str());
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
  if (const int status = cmd.parse(nullptr, 0); status != kGoOn) return status;

  char** operands = cmd.operands();
  if (*operands == nullptr) {
    std::vector<std::string> rfiles;
    if (!repository_rfiles(&rfiles)) {
      diag_log(0, "<ERR> %s open", kRepositoryDir);
      return cmd.finish();
    }
    for (const std::string& r : rfiles) check_operand(r.c_str());
  } else {
    for (; *operands != nullptr; ++operands) check_operand(*operands);
  }
  return cmd.finish();
}

}  // namespace vorn
