// Re-basing an rfile after a check-in: the rfile written anew around a new
// base text (store/history/rfile_rebase.h) and put in place of the old one by
// rename, with the safeguards packing has.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "store/rfile/record_write.h"

namespace vorn {

enum class RebaseOutcome {
  kNotWanted,  // the rule does not want it yet
  kRefused,    // the file is not plain enough to be rewritten safely
  kFailed,     // the new file could not be made, proved or put in place
  kRebased,
};

struct RebaseResult {
  RebaseOutcome outcome = RebaseOutcome::kNotWanted;
  int64_t old_size = 0;  // the rfile's size before and after
  int64_t new_size = 0;
};

// Re-bases the rfile at rpath when rebase_wanted says so for delta_total
// (the data_size of every version, the new one's included), newest_size
// (the new version's text size) and text_total (the st_size of every
// version, the new one's included), for a writer that holds lock on it and
// whose records are on disk, and when the new file would be smaller than
// the old one by a sixteenth at least (rebase_pays; kNotWanted otherwise).  The new bytes go to a new temporary file
// beside the rfile, given the rfile's mode, owner and group, forced to
// disk, read back and every version rebuilt from it and found equal to
// the old file's; only then does it take the rfile's name, and the
// directory is forced to disk.  A kill at any moment leaves the old file or
// the new one at the path, both whole.  Refused, without a change, for
// anything pack_rfile refuses, and for a file plan_rebase finds not plain.
// Prints nothing.
//
// checkpoint says whether rebase_checkpoint allows a try of that rule at
// this check-in; versions and newest_extends_base (whether the text of
// the version just appended begins with the base text) serve the other
// rule, rebase_extends_wanted, which re-bases such a file (versions 0:
// that rule is not asked).
RebaseResult rebase_rfile(const std::string& rpath, const RfileLock& lock, int64_t delta_total, int64_t newest_size,
                          int64_t text_total, bool checkpoint = true, int64_t versions = 0,
                          bool newest_extends_base = false);

}  // namespace vorn
