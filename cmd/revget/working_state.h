// What a check-out finds at the working path, judged by content: a working
// file is left alone only when its bytes are the selected version's text,
// and overwritten without a backup only when its bytes are the text of a
// version whose time it carries.  Anything else holds a text that is in no
// version and must be moved aside before the check-out writes the path.
#pragma once

#include "cmd/revget/workfile.h"
#include "platform/stream.h"
#include "store/rfile/rfile.h"
#include "store/history/version_list.h"

namespace vorn {

enum class WorkingState {
  kFresh,        // the bytes are the selected version's text, its time is the file's
  kInVersion,    // the bytes are the text of another version whose time it carries
  kInNoVersion,  // anything else: it must be moved aside
};

// Judges the existing working file at path (st from stat_working) against
// the selected record of list.  Versions are rebuilt from the rfile (stream
// and header) only when their time and size agree with the file's; the file
// is read only then.  A file that cannot be read, or that changes while it
// is read, is in no version.
WorkingState judge_working_file(const char* path, const WorkStat& st, const VersionNode* list,
                                const VersionRecord& selected, plat::Stream* rfile, const RfileHeader& header);

}  // namespace vorn
