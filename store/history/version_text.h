// The text of one version of an rfile: the base text itself, or the target
// of the version's delta stream applied to the base text.  The one rebuild
// every program uses (check-out, comparison, damage check), and on top of it
// whether a text already is a version.  A working file is "in a version"
// only when its bytes are the text of a version whose time it carries; its
// modification time alone proves nothing (it counts whole seconds, and
// anyone can set it).  Sizes are compared first, so a version is rebuilt
// only when its time and size both agree with the file's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/stream.h"
#include "store/rfile/rfile.h"
#include "store/history/version_list.h"

namespace vorn {

// Error numbers that a rebuild leaves in store_errno.
constexpr int kErrBaseText = 7;    // the base text cannot be read or held
constexpr int kErrDeltaRead = 8;   // the delta cannot be read, or its header is bad
constexpr int kErrTarget = 9;      // no room for the target
constexpr int kErrDecode = 10;     // the decoder refused or stopped short
constexpr int kErrOutput = 11;     // the rebuilt text could not be written out (the check-out's step)
constexpr int kErrLength = 12;     // the rebuilt text's length is not the record's size
constexpr int kErrChecksum = 13;   // the record's checksum does not match (VR_CHECKSUM)

// What failed, for a reason line: the text of one of the error numbers
// above ("checksum mismatch" for kErrChecksum); a generic text for others.
const char* rebuild_error_reason(int error_number);

// A block of heap memory for a whole text.  Large blocks are mapped with
// their pages taken in one go when the size is believable, so that filling
// them does not fault page by page; a size claimed by a damaged rfile takes
// only the pages really written.
class TextBlock {
 public:
  TextBlock() = default;
  ~TextBlock();
  TextBlock(const TextBlock&) = delete;
  TextBlock& operator=(const TextBlock&) = delete;

  // Makes room for n bytes (the old bytes are dropped).  prefault says the
  // caller expects to write all of them.  False when the memory cannot be
  // had.
  bool allocate(int64_t n, bool prefault);
  uint8_t* data() const { return data_; }
  int64_t size() const { return size_; }

 private:
  void release();
  bool allocate_huge(int64_t n);
  uint8_t* data_ = nullptr;
  int64_t size_ = 0;
  size_t mapped_ = 0;  // bytes mapped, or 0 for a heap block
  bool huge_ = false;  // from plat::huge_alloc
};

// The rebuilt text of one version.  For the base version it is the base
// text; otherwise the decoder's target, decoded in place.  The decoder takes
// the base text and the delta from blocks read from the rfile, or, from a
// large rfile, where they lie in the rfile's mapping; the text itself is
// always in a block of its own.
struct VersionText {
  TextBlock base;
  TextBlock delta;
  TextBlock target;
  const uint8_t* delta_bytes = nullptr;  // the delta: into delta or the mapping
  int64_t delta_size = 0;
  const uint8_t* bytes = nullptr;  // the text: into base or target
  int64_t size = 0;
};

// Rebuilds the whole text of record into text and answers 0; on failure
// store_errno holds one of the error numbers above (7 to 10, 12, 13), -1 is
// answered and nothing is printed.  A text whose length differs from the
// record's st_size, or that (with its delta) does not give the record's
// checksum when it carries one, is a failed rebuild.  Reads from the rfile
// only the base text and the record's delta, from wherever its stream
// stands, and leaves the stream anywhere.
int rebuild_version(const RfileHandle& rfile, const VersionRecord& record, VersionText* text);

// Whether the record stands for a text of its own: no marker (a marker has
// no text) and no alias (an alias counts as the record it stands for, which
// is in the list itself).
bool holds_text(const VersionRecord& record);

// The records of the list that could hold a text of size bytes with
// modification time mtime: those that hold_text, with that version time and
// size, and for an alias with that time the version it stands for when that
// has the size; in list order, each once.  A time outside the 32-bit
// version time matches none.
std::vector<const VersionRecord*> versions_carrying(const VersionNode* list, int64_t size, int64_t mtime);

// Whether the text of record, a version of the rfile behind (rfile, header),
// is exactly text: the base text itself, or the base text with the record's
// delta stream applied.  False as well when the version cannot be rebuilt.
// The bytes are compared themselves: the record's size and checksum are not
// looked at.  Reads what rebuild_version reads; a delta whose target size is
// not the text's is not decoded.
bool version_text_is(plat::Stream* rfile, const RfileHeader& header, const VersionRecord& record,
                     std::string_view text);

// The first record of candidates, other than skip, whose text is text; null
// when there is none.
const VersionRecord* version_with_text(const std::vector<const VersionRecord*>& candidates,
                                       plat::Stream* rfile, const RfileHeader& header, std::string_view text,
                                       const VersionRecord* skip = nullptr);

}  // namespace vorn
