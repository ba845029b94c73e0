#include "store/history/marker_create.h"

#include <cerrno>
#include <ctime>

#include "platform/ids.h"
#include "store/rfile/checksum.h"
#include "store/diag.h"
#include "store/rfile/record_write.h"
#include "store/rfile/replica.h"
#include "store/rfile/rfile_write.h"
#include "store/history/select.h"
#include "store/history/version_name.h"

namespace vorn {

namespace {

// Appends a marker record to the rfile; the caller holds its lock.  A torn
// tail that a killed writer left is cut back first; a damaged tail would
// hide the record from every reader, so it is refused; so is a failed
// write, which append_to_rfile has cut back.
int append_marker(const RfileHandle& handle, const VersionRecord& record) {
  const int32_t length = record.length();
  const char* path = handle.path != nullptr ? handle.path : "";
  if (handle.path == nullptr || cut_torn_tail(handle.path, handle.rfile_stream, handle.header) != 0) {
    diag_log(0, "Marker %s not written to %s", record.name(), path);
    diag_reason(path, "bytes behind its last whole record are no cut-off append; revcheck tells more");
    return -1;
  }
  errno = 0;
  if (append_to_rfile(handle.path, sealed_record(record).raw, static_cast<size_t>(length)) != 0) {
    const int error = errno;
    diag_log(0, "Marker %s not written to %s", record.name(), path);
    if (error != 0)
      diag_errno(path, error);
    else
      diag_reason(path, "the append fell short and was cut back");
    return -1;
  }
  return 0;
}

// The version list of the locked rfile and, when expr selects one, the
// version to mark (aliases followed, markers passed over: a marker lies on
// a version, never on another marker).  False after the refusal's lines
// when expr selects nothing.
bool read_marked_version(const RfileHandle& locked, const char* expr, const char* path, VersionList* list,
                         const VersionRecord** version) {
  *version = nullptr;
  if (expr == nullptr || expr[0] == '\0') {
    *list = read_version_list(locked.rfile_stream, locked.header);
    return true;
  }
  if (select_version(locked.rfile_stream, locked.header, expr, 0, version, kSelectFollowAlias | kSelectSkipMarkers,
                     list) == 0)
    return true;
  diag_log(0, "Version %s not found", expr);
  if (*last_selection_problem() != '\0')
    report_selection_problem(path);
  else
    diag_reason(path, "the expression %s selects no version in it (revlist lists them)", expr);
  return false;
}

// Whether the holder (claim stat.st_ino) may set the marker name of text on
// version (null: every version): the text selects no record itself, no other
// holder's live marker lies on the version, and the name is not taken by a
// record that is no marker or by another holder's marker.  force (root's)
// passes over the last two.  False after the refusal's lines.
bool may_set_marker(const VersionNode* list, const char* text, const VersionRecord* version,
                    const std::string& name, const StatBlock& stat, bool force, const char* path) {
  const VersionRecord* clash = nullptr;
  if (eval_selection(list, text, 0, &clash) == 0) {
    diag_log(0, "Version %s existed", text);
    diag_reason(path, "the marker text %s selects a record itself; choose another text", text);
    return false;
  }
  if (force) return true;
  // Another user's live marker on the version holds it: only root, with
  // force, may set a marker beside it.
  if (const VersionRecord* held =
          marker_held_by_another(list, version != nullptr ? version->name() : nullptr, stat.st_ino())) {
    const MarkerParts held_parts = split_marker_name(held->name());
    const std::string owner = plat::fmtuid(held->st_uid());
    diag_log(0, "Version %s has been checkout by %s and marked as %s: only %s, or root with -f, may mark it",
             held_parts.version.empty() && version != nullptr ? version->name() : held_parts.version.c_str(),
             owner.c_str(), held_parts.text.c_str(), owner.c_str());
    diag_reason(path, "%s holds the marker %s; wait for their check-in or release", owner.c_str(), held->name());
    return false;
  }
  const VersionRecord* taken = find_record(list, name.c_str());
  if (taken == nullptr) return true;
  if (!taken->is(VR_MARKER)) {
    diag_log(0, "Version %s existed", name.c_str());
    diag_reason(path, "a record named %s is already in it; choose another text", name.c_str());
    return false;
  }
  if (taken->st_ino() != stat.st_ino()) {
    diag_log(0, "Marker %s existed", name.c_str());
    diag_reason(path, "the marker %s is %s's; choose another text", name.c_str(),
                plat::fmtuid(taken->st_uid()).c_str());
    return false;
  }
  // Same holder's claim: the new marker supersedes the old one.
  return true;
}

}  // namespace

int create_marker(const RfileHandle& handle, const char* expr, const char* text, const StatBlock& stat,
                  int32_t expiry, bool force, std::string* written) {
  if (text == nullptr) text = "";
  // A text that a selection would read as anything but a name.
  const char* path = handle.path != nullptr ? handle.path : "";
  if (const std::string why = marker_text_fault(text); !why.empty()) {
    diag_log(0, "Marker text %s refused: %s", printable(text).c_str(), why.c_str());
    diag_reason(path, "a marker text must read as a plain name in a selection: %s", why.c_str());
    return -1;
  }
  // Held until the marker is written, so that writers of this family never
  // decide on a list another one is changing.  Without it the marker is not
  // written (below, once its name is known).
  RfileLock lock(handle.path);
  // The handle's stream was opened before the lock was held; what is
  // decided and written goes by the locked file.
  plat::StreamPtr reopened;
  RfileHandle locked = handle;
  if (lock.held()) {
    locked.rfile_stream = lock.locked_stream(handle.path, handle.rfile_stream, &reopened, &locked.header);
    if (locked.rfile_stream == nullptr) {
      diag_log(0, "Marker %s not written to %s", text, path);
      diag_reason(path, "its header is not an rfile's");
      return -1;
    }
  }

  VersionList list;
  const VersionRecord* version = nullptr;
  if (!read_marked_version(locked, expr, path, &list, &version)) return -1;
  const std::string name = marker_name(text, version != nullptr ? version->name() : nullptr);
  if (!may_set_marker(list.get(), text, version, name, stat, force, path)) return -1;

  VersionRecord record;
  const int length = build_record(&record, stat, name.c_str(), 0, 0, kMarkerFlags);
  if (length < 0) {
    // Said in words that fit a message line, however long the text.
    diag_log(0, "Marker %s too long: %zu characters, a marker name holds at most %d",
             name.size() > 64 ? (name.substr(0, 32) + "..." + name.substr(name.size() - 16)).c_str() : name.c_str(),
             name.size(), kNameMax);
    diag_reason(path, "choose a shorter text");
    return -1;
  }
  record.stat_set(stat_off::st_mtime, expiry);

  if (!lock.held()) {
    diag_log(0, "Marker %s not written to %s", name.c_str(), path);
    lock.explain(path);
    return -1;
  }
  if (append_marker(locked, record) != 0) return -1;
  if (written != nullptr) *written = name;
  // The replicas are brought up to date once the rfile is free again, so
  // that a replica whose lock is stuck holds up no other writer.  Their
  // failures do not undo the marker.
  lock.release();
  update_replicas(handle.path);
  return 0;
}

int release_marker(const RfileHandle& handle, const VersionRecord& marker) {
  VersionRecord record;
  if (build_release(&record, marker, static_cast<int32_t>(std::time(nullptr))) < 0) {
    diag_log(0, "Marker %s not written to %s", marker.name(), handle.path != nullptr ? handle.path : "");
    diag_reason(handle.path != nullptr ? handle.path : "", "the release record cannot be built");
    return -1;
  }
  return append_marker(handle, record);
}

}  // namespace vorn
