// The revput program: options, and checking in one working file after the
// other.
#include "cmd/revput/revput.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "cmd/revput/checkin.h"
#include "cmd/revput/pack.h"
#include "cmd/revput/working.h"
#include "delta/encode.h"
#include "platform/stream.h"
#include "store/checksum.h"
#include "store/command.h"
#include "store/diag.h"
#include "store/record_write.h"
#include "store/replica.h"
#include "store/rfile.h"
#include "store/rfile_write.h"
#include "store/select.h"
#include "store/version_list.h"
#include "store/version_name.h"
#include "store/version_text.h"

namespace vorn {

namespace {

constexpr ProgramInfo kProgram = {"revput",
                               "revput [-D VORN_dir] [-r rfile_path] [-o domain] [-v version] file_name ..."};

// Settings from the options; they hold for every working file of the run.
struct Settings {
  const char* dir = nullptr;      // -D: rfiles are dir/name
  const char* rfile = nullptr;    // -r: the one rfile of every working file
  const char* version = nullptr;  // -v: the new version's name
  int domain = 0;                 // -o: domain of the new records (0: this host's)
  // Repository directories already swept of dead temporary rfiles, and
  // synced, this run.
  mutable RunDirs dirs;
};

// Reads the base text of an open rfile.  False when the header points
// outside the file.
bool read_base(plat::Stream* s, const RfileHeader& header, std::string* out) {
  if (header.base_offset() < 0 || header.base_size() < 0) return false;
  // A damaged header must not make us allocate more than the file holds.
  const int64_t size = plat::kqsize(s);
  if (size < 0 || int64_t{header.base_offset()} + header.base_size() > size) return false;
  if (plat::kqseek(s, header.base_offset(), 0) != header.base_offset()) return false;
  out->assign(static_cast<size_t>(header.base_size()), '\0');
  size_t done = 0;
  while (done < out->size()) {
    ptrdiff_t n = plat::kqread(s, out->data() + done, out->size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Whether the working file's text already is a version: the text of a
// version whose size and version time are the file's.  Size and time alone
// prove nothing (a time counts whole seconds), so such a version is rebuilt
// and compared byte for byte; markers and aliases hold no text of their own.
bool already_in(const VersionNode* list, plat::Stream* rs, const RfileHeader& header, const WorkingFile& wf) {
  const std::vector<const VersionRecord*> same = versions_carrying(list, wf.stat.st_size(), wf.stat.st_mtime());
  return !same.empty() && version_with_text(same, rs, header, wf.text) != nullptr;
}

// The new version's name: -v, or one made from the modification time.
// Prints the error line and answers false when it cannot be used.
bool choose_name(const Settings& set, const std::string& working, const VersionNode* list,
                 const WorkingFile& wf, std::string* name) {
  *name = set.version != nullptr ? std::string(set.version)
                                 : new_version_name(list, static_cast<time_t>(wf.stat.st_mtime()));
  const std::string why = version_name_fault(*name);
  if (!why.empty()) {
    diag_log(0, "<ERR> %s(%s) bad version name: %s", working.c_str(), printable(*name).c_str(), why.c_str());
    return false;
  }
  if (find_record(list, name->c_str()) != nullptr) {
    diag_log(0, "Version %s existed", name->c_str());
    note_failure();
    return false;
  }
  return true;
}

// First check-in: a new rfile whose base text is the working file's.
// Answers 1 when an rfile appeared at the path in the meantime (nothing
// written), else 0.
int checkin_new(const Settings& set, const std::string& working, const std::string& rpath,
                const WorkingFile& wf) {
  std::string name;
  if (!choose_name(set, working, nullptr, wf, &name)) return 0;

  VersionRecord base, latest;
  if (build_record(&base, wf.stat, name.c_str(), 0, set.domain, VR_BASE) < 0 ||
      build_latest_alias(&latest, base, name, set.domain) < 0) {
    diag_log(0, "<ERR> %s(%s) checkin", rpath.c_str(), name.c_str());
    return 0;
  }
  seal_version(&base, wf.text.data(), wf.text.size(), nullptr, 0);
  PlaceFailure why;
  const int placed =
      place_new_rfile(rpath, new_rfile_bytes(wf.text, base, latest), wf.stat.st_mode(), &set.dirs, &why);
  if (placed == 1) return 1;
  if (placed != 0) {
    diag_log(0, "<ERR> %s(%s) checkin", rpath.c_str(), name.c_str());
    diag_reason(why.path.c_str(), "%s", why.reason.c_str());
    return 0;
  }
  diag_log(0, "<IN> %s(%s)", working.c_str(), name.c_str());
  update_replicas(rpath.c_str());
  return 0;
}

// Later check-ins, under the rfile's lock: one version record with its
// delta against the base text, the LATEST aliases and the marker releases,
// appended in one write.  The rfile stays locked from before its version
// list is read until the append is done, so a second check-in of the same
// name waits and is then refused instead of hiding this one.  True when the
// version went in ("<IN>" printed).
bool append_checkin(const Settings& set, const std::string& working, const std::string& rpath,
                    plat::Stream* rs, const WorkingFile& wf) {
  RfileLock lock(rpath.c_str());
  if (!lock.held()) {
    diag_log(0, "<ERR> %s open", rpath.c_str());
    lock.explain(rpath.c_str());
    return false;
  }
  // rs was opened before the lock was held: the list is read from the
  // locked file, which another writer may have put at the path meanwhile.
  plat::StreamPtr reopened;
  RfileHeader header;
  rs = lock.locked_stream(rpath.c_str(), rs, &reopened, &header);
  if (rs == nullptr) {
    diag_log(0, "<ERR> %s not a rfile", rpath.c_str());
    return false;
  }
  VersionList list = read_version_list(rs, header);
  if (already_in(list.get(), rs, header, wf)) {
    diag_log(0, "<FRESH> %s", working.c_str());
    return false;
  }
  std::string name;
  if (!choose_name(set, working, list.get(), wf, &name)) return false;

  std::string base;
  if (!read_base(rs, header, &base)) {
    diag_log(0, "<ERR> %s not a rfile", rpath.c_str());
    return false;
  }
  // A torn tail that a writer killed in its append left (no version for
  // any reader) is cut back; behind a damaged one the new records would be
  // hidden from every reader.
  if (cut_torn_tail(rpath.c_str(), rs, header) != 0) {
    diag_log(0, "<ERR> %s damaged records at its end, not written", rpath.c_str());
    return false;
  }
  AppendedCheckin checkin;
  if (!delta_encode(base, wf.text, &checkin.delta) ||
      checkin.delta.size() > static_cast<size_t>(kRfileMax) ||
      build_record(&checkin.version, wf.stat, name.c_str(),
                   static_cast<int32_t>(checkin.delta.size()), set.domain, VR_INLINE) < 0 ||
      build_latest_alias(&checkin.latest, checkin.version, name, set.domain) < 0) {
    diag_log(0, "<ERR> %s(%s) checkin", rpath.c_str(), name.c_str());
    return false;
  }
  seal_version(&checkin.version, wf.text.data(), wf.text.size(), checkin.delta.data(),
               checkin.delta.size());
  checkin.other_latest =
      other_domain_latest(list.get(), checkin.version, name, checkin.latest.domain());
  checkin.releases =
      marker_releases(list.get(), name.c_str(), static_cast<int32_t>(std::time(nullptr)),
                      ::getuid() == 0 ? kEveryHolder : static_cast<int64_t>(::getuid()));

  const std::string bytes = appended_bytes(checkin);
  const int64_t size = plat::kqsize(rs);
  if (size < 0 || size + static_cast<int64_t>(bytes.size()) > kRfileMax) {
    diag_log(0, "<ERR> %s too large", rpath.c_str());
    return false;
  }
  if (append_to_rfile(rpath.c_str(), bytes.data(), bytes.size()) != 0) {
    const int error = errno;
    diag_log(0, "<ERR> %s(%s) checkin", rpath.c_str(), name.c_str());
    diag_errno(rpath.c_str(), error);
    return false;
  }
  diag_log(0, "<IN> %s(%s)", working.c_str(), name.c_str());
  // The version is on disk; still under the lock, and before the replicas
  // copy it, the rfile is packed when its appended area has grown enough.
  // The check-in stands whatever comes of that.
  pack_rfile(rpath, lock);
  return true;
}

// Later check-ins: the append, then the replicas, which are brought up to
// date once the rfile's lock is let go and the version is reported in, so
// that a replica whose lock is stuck holds up no other writer.  Their
// failures do not undo the check-in.
void checkin_append(const Settings& set, const std::string& working, const std::string& rpath,
                    plat::Stream* rs, const WorkingFile& wf) {
  if (append_checkin(set, working, rpath, rs, wf)) update_replicas(rpath.c_str());
}

void checkin_file(const Settings& set, const std::string& working) {
  const std::string rpath = locate_rfile(working.c_str(), set.dir, set.rfile);
  // Temporary rfiles that killed check-ins left beside it go first (once
  // per directory and run).
  const std::string dir = parent_dir(rpath);
  sweep_once(&set.dirs, dir);

  WorkingFile wf;
  switch (read_working(working.c_str(), &wf)) {
    case ReadResult::kOk:
      break;
    case ReadResult::kOpen: {
      const int error = errno;
      diag_log(0, "<ERR> %s open", working.c_str());
      diag_errno(working.c_str(), error);
      return;
    }
    case ReadResult::kNotFile:
      diag_log(0, "<ERR> %s not a regular file", working.c_str());
      return;
    case ReadResult::kTooLarge:
      diag_log(0, "<ERR> %s too large", working.c_str());
      return;
    case ReadResult::kChanged:
      diag_log(0, "<ERR> %s changed while being read", working.c_str());
      return;
    case ReadResult::kTimeRange:
      diag_log(0, "<ERR> %s modification time outside Dec 13 1901 to Jan 19 2038, which a version time cannot hold",
               working.c_str());
      return;
  }

  // A new rfile that another writer puts in place first is appended to
  // instead.
  int open_error = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Whatever is at the rfile path must be a regular file; the open
    // cannot wait on a FIFO or device.
    bool not_regular = false;
    plat::StreamPtr rs(plat::kqopen_regular(rpath.c_str(), "r", &not_regular));
    if (rs == nullptr) {
      if (not_regular) {
        diag_log(0, "<ERR> %s not a rfile", rpath.c_str());
        return;
      }
      if (errno != ENOENT) {
        open_error = errno;
        break;
      }
      if (checkin_new(set, working, rpath, wf) == 1) continue;
      return;
    }
    checkin_append(set, working, rpath, rs.get(), wf);
    return;
  }
  diag_log(0, "<ERR> %s open", rpath.c_str());
  if (open_error != 0)
    diag_errno(rpath.c_str(), open_error);
  else
    diag_reason(rpath.c_str(), "made and then taken away again by others while this check-in tried it");
}

}  // namespace

int revput_main(int, char** argv) {
  Command cmd(kProgram, argv);

  Settings set;
  const OptionDef options[] = {
      path_option('D', "VORN_dir", "keep each rfile in VORN_dir instead of VORN beside the file", &set.dir),
      path_option('r', "rfile_path", "check every file in to this rfile", &set.rfile),
      domain_option('o', "stamp the new records with this domain number (0 to 2147483647)", &set.domain),
      text_option('v', "version", "name the new version (default: made from the file's date)", &set.version),
  };
  if (const int status = cmd.parse(options); status != kGoOn) return status;
  char** operands = cmd.operands();
  if (operands[0] == nullptr || operands[0][0] == '\0') return cmd.missing_operand("working file");
  // As in revget, an empty operand ends the list.
  for (; *operands != nullptr && **operands != '\0'; ++operands) checkin_file(set, *operands);
  return cmd.finish();
}

}  // namespace vorn
