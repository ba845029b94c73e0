/*
 * Rebuilds a version's text in memory through the store, then hands it to the output stream in one
 * write.
 */
#include "cmd/revget/reconstruct.h"

#include "store/diag.h"

namespace vorn {

int rebuild_for_checkout(const RfileHandle& rfile, const VersionRecord& record, VersionText* text) {
  if (rebuild_version(rfile, record, text) != 0) return -1;
  if (record.is(VR_BASE)) diag_log(1, "check out from the base");
  return 0;
}

int reconstruct_version(const RfileHandle& rfile, const CheckoutRequest& request) {
  VersionText text;
  if (rebuild_for_checkout(rfile, *request.record, &text) != 0) return -1;
  // An empty text skips the write; a short count fails like an error.
  if (text.size > 0 && plat::kqwrite(request.out, text.bytes, static_cast<size_t>(text.size)) != text.size) {
    store_errno = kErrOutput;
    return -1;
  }
  return 0;
}

}  // namespace vorn
