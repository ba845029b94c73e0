/*
 * Searches version lists for markers, and builds and splits their names, which have the form
 * text<version. The last '<' divides the two parts, and an empty version part means the marker
 * lies on every version. Where several markers match, the searches settle on the one with the
 * latest check-in time. They return pointers into the caller's nodes, valid only while those nodes
 * live, or null when nothing matches.
 */
#include "store/history/marker.h"

#include <cstring>
#include <ctime>

#include "platform/ids.h"
#include "store/diag.h"

namespace vorn {

namespace {

// Keeps the first of the candidates with the latest check-in time.
void keep_latest(const VersionRecord*& best, const VersionRecord& candidate) {
  // The strict comparison lets the earlier candidate win a tie: of times 50, 90 and 90, the second
  // is kept.
  if (best == nullptr || candidate.st_ctime() > best->st_ctime()) best = &candidate;
}

// The version part of a marker's name (after its last '<'), or null for a
// name without '<'.
const char* marked_version(const VersionRecord& marker) {
  // "a<b<1.2" gives "1.2", and "fix<" gives an empty string, which callers must keep apart from
  // null.
  const char* lt = std::strrchr(marker.name(), '<');
  return lt != nullptr ? lt + 1 : nullptr;
}

}  // namespace

// Finds a marker that would collide with one that claim wants to place on version; a null or empty
// version stands for every version. Markers with the same claim in st_ino do not collide.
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
  // Without '<' the whole name is text and version stays empty, so here it looks like a marker on
  // every version; marked_version tells the two apart.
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
      // The "<ERR>" prefix makes diag_log count a failure; the warnings below leave the exit
      // status alone.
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
  // A name without '<' lies on no version.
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

// Gives the same answer as find_marker when the array holds the list's markers in list order; on
// equal times the order decides. The entries must not be null.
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
    // kAnyHolder switches the claim test off.
    if (claim != kAnyHolder && r.st_ino() != claim) continue;
    keep_latest(best, r);
  }
  return best;
}

int marker_access(const StatBlock& marker_stat, int32_t uid, int32_t gid) {
  const uint32_t mode = marker_stat.st_mode();
  // Shift the chosen class's bits into the place of the bits for others.
  int shift = 0;
  // Only one class counts, the owner's before the group's, even if a later one would grant more.
  // With mode 0640 the owner gets 6 and may write, the group gets 4 and may read, and others get
  // 0.
  if (uid == marker_stat.st_uid()) {
    shift = 6;
  } else if (gid == marker_stat.st_gid()) {
    shift = 3;
  }
  const uint32_t bits = (mode >> shift) & 07;
  // Write is tested first, so the write bit alone is enough for kAccessWrite.
  if (bits & 02) return kAccessWrite;
  if (bits & 04) return kAccessRead;
  return kAccessNone;
}

// A null version gives "fix<", a marker on every version. The text may itself contain '<', but
// version must not, or the name would split in the wrong place.
std::string marker_name(const char* text, const char* version) {
  std::string name = text != nullptr ? text : "";
  name += '<';
  if (version != nullptr) name += version;
  return name;
}

}  // namespace vorn
