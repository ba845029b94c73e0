#include "cmd/revget/working_state.h"

#include <algorithm>
#include <string>
#include <vector>

#include "store/history/version_text.h"

namespace vorn {

namespace {

// Reads the whole file at path, which stat found to hold size bytes.  False
// when it cannot be read or does not hold exactly size bytes now.
bool read_text(const char* path, int64_t size, std::string* out) {
  if (size < 0) return false;
  // The path may have become a FIFO since it was examined: not waited on.
  plat::StreamPtr in(plat::kqopen_regular(path, "r"));
  if (!in) return false;
  out->assign(static_cast<size_t>(size), '\0');
  size_t done = 0;
  while (done < out->size()) {
    const ptrdiff_t n = plat::kqread(in.get(), out->data() + done, out->size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  char extra;
  return plat::kqread(in.get(), &extra, 1) == 0;
}

}  // namespace

WorkingState judge_working_file(const char* path, const WorkStat& st, const VersionNode* list,
                                const VersionRecord& selected, plat::Stream* rfile, const RfileHeader& header) {
  // Anything but a regular file is not read (a FIFO could block); it holds
  // no version's text.
  if (!st.is_regular) return WorkingState::kInNoVersion;
  const std::vector<const VersionRecord*> candidates = versions_carrying(list, st.size, st.mtime);
  if (candidates.empty()) return WorkingState::kInNoVersion;

  std::string text;
  if (!read_text(path, st.size, &text)) return WorkingState::kInNoVersion;
  // Fresh only with the selected version's own time: an alias's time is
  // not what a check-out of the version gives the file.
  const bool selected_fits = selected.st_mtime() == st.mtime && selected.st_size() == st.size &&
                             std::find(candidates.begin(), candidates.end(), &selected) != candidates.end();
  if (selected_fits && version_text_is(rfile, header, selected, text)) return WorkingState::kFresh;
  if (version_with_text(candidates, rfile, header, text, selected_fits ? &selected : nullptr) != nullptr)
    return WorkingState::kInVersion;
  return WorkingState::kInNoVersion;
}

}  // namespace vorn
