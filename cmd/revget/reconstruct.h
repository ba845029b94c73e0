// A check-out's rebuild of one version: the text rebuilt by the store,
// noted in the diagnostic log, and written to the check-out's output.
#pragma once

#include "platform/stream.h"
#include "store/rfile/rfile.h"
#include "store/history/version_text.h"

namespace vorn {

// One check-out of one working file.
struct CheckoutRequest {
  plat::Stream* out = nullptr;           // receives the text; the caller's
  const VersionRecord* record = nullptr; // the selected record
};

// rebuild_version for a check-out: the base version logs "check out from
// the base" at level 1 once it is rebuilt.
int rebuild_for_checkout(const RfileHandle& rfile, const VersionRecord& record, VersionText* text);

// Writes the whole text of request.record to request.out from its current
// position (out is neither flushed nor closed) and answers 0.  The text is
// rebuilt completely in memory first, so on failure nothing reaches out
// unless writing out itself fails part way (error 11); then store_errno
// holds the error number, -1 is answered, and nothing is printed.
int reconstruct_version(const RfileHandle& rfile, const CheckoutRequest& request);

}  // namespace vorn
