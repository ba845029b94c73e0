// The revlist program: lists the version records of rfiles.
#pragma once

#include <cstdint>

#include "platform/stream.h"
#include "store/rfile/rfile.h"

namespace vorn {

// The whole revlist program: parses argv, lists every operand (also after a
// bad option) and answers the exit status: 1 after a bad option, an operand
// that cannot be opened or is no rfile, a -v selection that finds nothing,
// or a failed write to standard output; else 0.
int revlist_main(int argc, char** argv);

// Lists one opened rfile whose header has been checked: every record of its
// version list in list order or, with expr, only the record expr selects
// within domain (0 any).  Under the -i bit of flags the first column shows
// the record's domain instead of its inode number.  Prints nothing when the
// list is empty or nothing is selected.  Answers -1 when expr selects
// nothing, else 0.
int list_rfile(const char* path, plat::Stream* s, const RfileHeader& header, const char* expr,
               int domain, uint32_t flags);

}  // namespace vorn
