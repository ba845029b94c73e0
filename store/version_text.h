// Whether a text already is a version of an rfile.  A working file is "in a
// version" only when its bytes are the text of a version whose time it
// carries; its modification time alone proves nothing (it counts whole
// seconds, and anyone can set it).  Sizes are compared first, so a version
// is rebuilt only when its time and size both agree with the file's.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/stream.h"
#include "store/rfile.h"
#include "store/version_list.h"

namespace vorn {

// Whether the record stands for a text of its own: no marker (a marker has
// no text) and no alias (an alias counts as the record it stands for, which
// is in the list itself).
bool holds_text(const VersionRecord& record);

// The records of the list that could hold a text of size bytes with
// modification time mtime: those that hold_text, with that version time and
// size, in list order.  A time outside the 32-bit version time matches none.
std::vector<const VersionRecord*> versions_carrying(const VersionNode* list, int64_t size, int64_t mtime);

// Whether the text of record, a version of the rfile behind (rfile, header),
// is exactly text: the base text itself, or the base text with the record's
// delta stream applied.  False as well when the version cannot be rebuilt.
// Reads the rfile from wherever its stream stands and leaves it anywhere.
bool version_text_is(plat::Stream* rfile, const RfileHeader& header, const VersionRecord& record,
                     std::string_view text);

// The first record of candidates, other than skip, whose text is text; null
// when there is none.
const VersionRecord* version_with_text(const std::vector<const VersionRecord*>& candidates,
                                       plat::Stream* rfile, const RfileHeader& header, std::string_view text,
                                       const VersionRecord* skip = nullptr);

}  // namespace vorn
