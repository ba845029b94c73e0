#include "tests/support/version_list_oracle.h"

namespace vorn::testing {

VersionList reference_version_list(plat::Stream* s, const RfileHeader& header, int64_t now) {
  VersionNode* first = nullptr;
  VersionRecord buffer;

  // The appended area runs to the end of the file.  An offset that cannot
  // be reached holds no records.
  if (plat::kqseek(s, header.append_offset(), 0) >= 0) {
    while (read_record(s, &buffer) != nullptr) first = list_insert(first, &buffer);
  }

  // The table area: a record that starts below table_end is read whole.
  if (plat::kqseek(s, header.table_offset(), 0) >= 0) {
    for (;;) {
      const int64_t at = plat::kqtell(s);
      if (at < 0 || at >= header.table_end()) break;
      if (read_record(s, &buffer) == nullptr) break;
      first = list_insert(first, &buffer);
    }
  }

  // Drop the markers that expired before now.
  VersionNode** link = &first;
  while (VersionNode* node = *link) {
    if (node->record.is(VR_MARKER) && static_cast<int64_t>(node->record.st_mtime()) < now) {
      *link = node->next;
      delete node;
    } else {
      link = &node->next;
    }
  }
  return VersionList(first);
}

}  // namespace vorn::testing
