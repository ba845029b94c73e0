// Rebuilding the text of one version of an rfile: the base text itself, or
// the target of the version's delta stream applied to the base text.
#pragma once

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

// Sequences below this size are handed to the decoder in memory; larger ones
// go through the stream callbacks over the same memory.
constexpr int64_t kInMemoryLimit = int64_t{1} << 20;

// One check-out of one working file.
struct CheckoutRequest {
  const char* version = nullptr;         // selection expression (-v), or null
  const char* vfile = nullptr;           // path of the working file
  int domain = 0;                        // domain number (-o), or 0
  plat::Stream* out = nullptr;           // receives the text; the caller's
  const VersionRecord* record = nullptr; // the selected record
};

// Writes the whole text of request.record to request.out from its current
// position (out is neither flushed nor closed) and answers 0.  The text is
// rebuilt completely in memory first, so on failure nothing reaches out
// unless writing out itself fails part way; then store_errno holds the
// error number above, -1 is answered, and nothing is printed.  The base
// version logs "check out from the base" at level 1.
int reconstruct_version(const RfileHandle& rfile, const CheckoutRequest& request);

}  // namespace vorn
