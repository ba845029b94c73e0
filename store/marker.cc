#include "store/marker.h"

#include <cstring>

namespace vorn {

namespace {

// Keeps the first of the candidates with the latest check-in time.
void keep_latest(const VersionRecord*& best, const VersionRecord& candidate) {
  if (best == nullptr || candidate.st_ctime() > best->st_ctime()) best = &candidate;
}

}  // namespace

const VersionRecord* find_marker(const VersionNode* first, const char* version) {
  const VersionRecord* best = nullptr;
  for (const VersionNode* node = first; node != nullptr; node = node->next) {
    const VersionRecord& r = node->record;
    if (!r.is(VR_MARKER)) continue;
    const char* lt = std::strrchr(r.name(), '<');
    if (lt == nullptr) continue;
    const char* marked = lt + 1;
    if (*marked == '\0' || std::strcmp(marked, version) == 0) keep_latest(best, r);
  }
  return best;
}

const VersionRecord* find_marker_by_text(const VersionNode* first, const char* text) {
  const VersionRecord* best = nullptr;
  for (const VersionNode* node = first; node != nullptr; node = node->next) {
    const VersionRecord& r = node->record;
    if (r.is(VR_MARKER) && marker_cleared_by(r.name(), text)) keep_latest(best, r);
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

}  // namespace vorn
