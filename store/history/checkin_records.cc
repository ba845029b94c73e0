/*
 * Derives extra records for a check-in by walking the version list, which it leaves unchanged. The
 * new records are returned by value in list order, and storing them is left to the caller.
 */
#include "store/history/checkin_records.h"

#include <cstring>

namespace vorn {

std::vector<VersionRecord> marker_releases(const VersionNode* list, const char* text, int32_t now, int64_t holder) {
  std::vector<VersionRecord> out;
  for (const VersionNode* node = list; node != nullptr; node = node->next) {
    const VersionRecord& marker = node->record;
    if (!marker.is(VR_MARKER) || !marker_cleared_by(marker.name(), text)) continue;
    if (holder != kEveryHolder && marker.st_ino() != holder) continue;
    VersionRecord release;
    // A marker whose release cannot be built is left out without a message.
    if (build_release(&release, marker, now) >= 0) out.push_back(release);
  }
  return out;
}

// With LATEST aliases in domains 0, 3 and 7 and domain given as 3, the result holds two records,
// for 0 and 7. An empty result means that no other domain has one.
std::vector<VersionRecord> other_domain_latest(const VersionNode* list, const VersionRecord& version,
                                               const std::string& name, int32_t domain) {
  std::vector<VersionRecord> out;
  for (const VersionNode* node = list; node != nullptr; node = node->next) {
    const VersionRecord& r = node->record;
    // The list holds one record per name and domain, so each domain comes
    // up once.
    if (!r.is(VR_ALIAS) || std::strcmp(r.name(), kLatestName) != 0 || r.domain() == domain) continue;
    VersionRecord latest;
    if (build_latest_alias(&latest, version, name, r.domain()) < 0) continue;
    // build_record stands in the current domain for 0.
    latest.set_domain(r.domain());
    out.push_back(latest);
  }
  return out;
}

}  // namespace vorn
