#include "store/marker.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/ids.h"
#include "store/checksum.h"
#include "store/diag.h"
#include "store/record_write.h"
#include "store/replica.h"
#include "store/rfile_write.h"
#include "store/select.h"
#include "store/version_name.h"

namespace vorn {

namespace {

// Keeps the first of the candidates with the latest check-in time.
void keep_latest(const VersionRecord*& best, const VersionRecord& candidate) {
  if (best == nullptr || candidate.st_ctime() > best->st_ctime()) best = &candidate;
}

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

// The version part of a marker's name (after its last '<'), or null for a
// name without '<'.
const char* marked_version(const VersionRecord& marker) {
  const char* lt = std::strrchr(marker.name(), '<');
  return lt != nullptr ? lt + 1 : nullptr;
}

}  // namespace

const VersionRecord* marker_held_by_another(const VersionNode* list, const char* version, int32_t claim) {
  const VersionRecord* best = nullptr;
  for (const VersionNode* node = list; node != nullptr; node = node->next) {
    const VersionRecord& r = node->record;
    if (!r.is(VR_MARKER) || r.st_ino() == claim) continue;
    const char* marked = marked_version(r);
    if (marked == nullptr) continue;
    // A marker on every version meets every marker, and a new marker on
    // every version meets every other one.
    if (*marked == '\0' || version == nullptr || *version == '\0' || std::strcmp(marked, version) == 0)
      keep_latest(best, r);
  }
  return best;
}

MarkerParts split_marker_name(const char* name) {
  MarkerParts parts;
  parts.text = name;
  const size_t lt = parts.text.rfind('<');
  if (lt == std::string::npos) return parts;
  parts.version = parts.text.substr(lt + 1);
  parts.text.resize(lt);
  return parts;
}

void log_marker_for_checkout(const VersionRecord& marker, int access) {
  const MarkerParts parts = split_marker_name(marker.name());
  const std::string owner = plat::fmtuid(marker.st_uid());
  const char* v = parts.version.c_str();
  const char* text = parts.text.c_str();
  switch (access) {
    case kAccessNone:
      diag_log(0, "<ERR>Version %s has been checkout by %s and marked as %s, no checkout is allowed", v,
               owner.c_str(), text);
      break;
    case kAccessRead:
      diag_log(0, "<Warnning>Version %s has been checkout by %s and marked as %s, only read is allowed", v,
               owner.c_str(), text);
      break;
    default:
      diag_log(0, "<Warnning>Version %s has been checkout by %s and marked as %s", v, owner.c_str(), text);
      break;
  }
}

namespace {

// Whether the marker lies on the version named version.
bool lies_on(const VersionRecord& marker, const char* version) {
  const char* marked = marked_version(marker);
  return marked != nullptr && (*marked == '\0' || std::strcmp(marked, version) == 0);
}

}  // namespace

const VersionRecord* find_marker(const VersionNode* first, const char* version) {
  const VersionRecord* best = nullptr;
  for (const VersionNode* node = first; node != nullptr; node = node->next) {
    const VersionRecord& r = node->record;
    if (r.is(VR_MARKER) && lies_on(r, version)) keep_latest(best, r);
  }
  return best;
}

const VersionRecord* find_marker_among(const VersionNode* const* markers, size_t count,
                                       const char* version) {
  const VersionRecord* best = nullptr;
  for (size_t i = 0; i < count; ++i) {
    const VersionRecord& r = markers[i]->record;
    if (r.is(VR_MARKER) && lies_on(r, version)) keep_latest(best, r);
  }
  return best;
}

const VersionRecord* find_marker_by_text(const VersionNode* first, const char* text,
                                         int64_t claim) {
  const VersionRecord* best = nullptr;
  for (const VersionNode* node = first; node != nullptr; node = node->next) {
    const VersionRecord& r = node->record;
    if (!r.is(VR_MARKER) || !marker_cleared_by(r.name(), text)) continue;
    if (claim != kAnyHolder && r.st_ino() != claim) continue;
    keep_latest(best, r);
  }
  return best;
}

int marker_access(const StatBlock& marker_stat, int32_t uid, int32_t gid) {
  const uint32_t mode = marker_stat.st_mode();
  // Shift the chosen class's bits into the place of the bits for others.
  int shift = 0;
  if (uid == marker_stat.st_uid()) {
    shift = 6;
  } else if (gid == marker_stat.st_gid()) {
    shift = 3;
  }
  const uint32_t bits = (mode >> shift) & 07;
  if (bits & 02) return kAccessWrite;
  if (bits & 04) return kAccessRead;
  return kAccessNone;
}

std::string marker_name(const char* text, const char* version) {
  std::string name = text != nullptr ? text : "";
  name += '<';
  if (version != nullptr) name += version;
  return name;
}

int create_marker(const RfileHandle& handle, const char* expr, const char* text,
                  const StatBlock& stat, int32_t expiry, bool force, std::string* written) {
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

  // The version to mark, and the list every later test looks at.
  VersionList list;
  const VersionRecord* version = nullptr;
  if (expr != nullptr && expr[0] != '\0') {
    // A marker lies on a version, never on another marker.
    if (select_version(locked.rfile_stream, locked.header, expr, 0, &version,
                       kSelectFollowAlias | kSelectSkipMarkers, &list) != 0) {
      diag_log(0, "Version %s not found", expr);
      if (*last_selection_problem() != '\0')
        report_selection_problem(path);
      else
        diag_reason(path, "the expression %s selects no version in it (revlist lists them)", expr);
      return -1;
    }
  } else {
    list = read_version_list(locked.rfile_stream, locked.header);
  }

  // The marker's text must not itself select a record.
  const VersionRecord* clash = nullptr;
  if (eval_selection(list.get(), text, 0, &clash) == 0) {
    diag_log(0, "Version %s existed", text);
    diag_reason(path, "the marker text %s selects a record itself; choose another text", text);
    return -1;
  }

  std::string name = marker_name(text, version != nullptr ? version->name() : nullptr);

  // Another user's live marker on the version holds it: only root, with
  // force, may set a marker beside it.
  if (const VersionRecord* held = marker_held_by_another(list.get(), version != nullptr ? version->name() : nullptr,
                                                         stat.st_ino());
      held != nullptr && !force) {
    const MarkerParts held_parts = split_marker_name(held->name());
    const std::string owner = plat::fmtuid(held->st_uid());
    diag_log(0, "Version %s has been checkout by %s and marked as %s: only %s, or root with -f, may mark it",
             held_parts.version.empty() && version != nullptr ? version->name() : held_parts.version.c_str(),
             owner.c_str(), held_parts.text.c_str(), owner.c_str());
    diag_reason(path, "%s holds the marker %s; wait for their check-in or release", owner.c_str(), held->name());
    return -1;
  }

  if (!force) {
    if (const VersionRecord* taken = find_record(list.get(), name.c_str())) {
      if (!taken->is(VR_MARKER)) {
        diag_log(0, "Version %s existed", name.c_str());
        diag_reason(path, "a record named %s is already in it; choose another text", name.c_str());
        return -1;
      }
      if (taken->st_ino() != stat.st_ino()) {
        diag_log(0, "Marker %s existed", name.c_str());
        diag_reason(path, "the marker %s is %s's; choose another text", name.c_str(),
                    plat::fmtuid(taken->st_uid()).c_str());
        return -1;
      }
      // Same holder's claim: the new marker supersedes the old one.
    }
  }

  VersionRecord record;
  int length = build_record(&record, stat, name.c_str(), 0, 0, kMarkerFlags);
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
    diag_log(0, "Marker %s not written to %s", name.c_str(), handle.path != nullptr ? handle.path : "");
    lock.explain(handle.path != nullptr ? handle.path : "");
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
