// Rebuilding the text of one version of an rfile: the base text itself, or
// the target of the version's delta stream applied to the base text.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/stream.h"
#include "store/rfile.h"

namespace vorn {

// Error numbers that reconstruct_version leaves in store_errno.
constexpr int kErrBaseText = 7;    // the base text cannot be read or held
constexpr int kErrDeltaRead = 8;   // the delta cannot be read, or its header is bad
constexpr int kErrTarget = 9;      // no room for the target
constexpr int kErrDecode = 10;     // the decoder refused or stopped short
constexpr int kErrOutput = 11;     // the rebuilt text could not be written to out
constexpr int kErrLength = 12;     // the rebuilt text's length is not the record's size
constexpr int kErrChecksum = 13;   // the record's checksum does not match (VR_CHECKSUM)

// One check-out of one working file.
struct CheckoutRequest {
  const char* version = nullptr;         // selection expression (-v), or null
  const char* vfile = nullptr;           // path of the working file
  int domain = 0;                        // domain number (-o), or 0
  plat::Stream* out = nullptr;           // receives the text; the caller's
  const VersionRecord* record = nullptr; // the selected record
};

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
  uint8_t* data_ = nullptr;
  int64_t size_ = 0;
  size_t mapped_ = 0;  // bytes mapped, or 0 for a heap block
};

// The rebuilt text of one version.  For the base version it is the base
// text; otherwise the decoder's target, decoded in place.
struct VersionText {
  TextBlock base;
  TextBlock delta;
  TextBlock target;
  const uint8_t* bytes = nullptr;  // the text: into base or target
  int64_t size = 0;
};

// Rebuilds the whole text of record into text and answers 0; on failure
// store_errno holds one of the error numbers above (7 to 10, 12, 13), -1 is
// answered and nothing is printed.  A text whose length differs from the
// record's st_size, or that (with its delta) does not give the record's
// checksum when it carries one, is a failed rebuild.  Reads from the rfile only the base text and the
// record's delta.  The base version logs "check out from the base" at
// level 1.
int rebuild_version(const RfileHandle& rfile, const VersionRecord& record, VersionText* text);

// Writes the whole text of request.record to request.out from its current
// position (out is neither flushed nor closed) and answers 0.  The text is
// rebuilt completely in memory first, so on failure nothing reaches out
// unless writing out itself fails part way (error 11); then store_errno
// holds the error number, -1 is answered, and nothing is printed.
int reconstruct_version(const RfileHandle& rfile, const CheckoutRequest& request);

}  // namespace vorn
