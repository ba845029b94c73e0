// The rfile reader with the version list and selection, as a check-out
// uses them: the header, both record areas, the merge in name order, the
// selection expression within a domain, aliases followed or not, markers
// passed over or not, and the marker that lies on the chosen version.
//
// Input: fuzz/rfile_input.h.  Besides the sanitizers' checks: the version
// list equals the one the former construction (the tests' reference)
// builds from the same bytes; a chosen record lies in the list, is no
// marker when markers are passed over, and no alias when aliases are
// followed.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/rfile_input.h"
#include "platform/stream.h"
#include "store/history/marker.h"
#include "store/rfile/rfile.h"
#include "store/history/select.h"
#include "store/history/version_list.h"
#include "tests/support/version_list_oracle.h"

namespace {

using namespace vorn;

// A fixed clock, so that an input expires the same markers on every run.
constexpr int64_t kNow = 1'800'000'000;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::quiet_stdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::RfileInput in;
  if (!fuzzing::split_rfile_input(data, size, &in)) return 0;
  RfileHeader header;
  plat::StreamPtr s = fuzzing::open_input_rfile(&in, &header);
  if (!s) return 0;

  VersionList fast = read_version_list(s.get(), header, kNow);
  VersionList reference = testing::reference_version_list(s.get(), header, kNow);
  if (!fuzzing::same_version_list(fast.get(), reference.get())) std::abort();

  const int flags = in.select_flags();
  const VersionRecord* chosen = nullptr;
  VersionList list;
  const int rc = select_version(s.get(), header, in.expr_or_null(), in.domain, &chosen, flags, &list);
  if (rc == 0) {
    if (!chosen || !fuzzing::in_list(list.get(), chosen)) std::abort();
    if ((flags & kSelectSkipMarkers) && chosen->is(VR_MARKER)) std::abort();
    if ((flags & kSelectFollowAlias) && chosen->is(VR_ALIAS)) std::abort();
    if (const VersionRecord* marker = find_marker(list.get(), chosen->name())) {
      if (!fuzzing::in_list(list.get(), marker)) std::abort();
      marker_access(marker->stat(), 0, 0);
    }
  }
  // Without keeping the list (the clock may have moved on: no comparison).
  select_version(s.get(), header, in.expr_or_null(), in.domain, nullptr, flags, nullptr);

  // The expression over the list held, as the listing evaluates it.
  if (in.has_expr()) {
    const VersionRecord* out = nullptr;
    if (eval_selection(fast.get(), in.expr.c_str(), in.domain, &out, flags) == 0 && !fuzzing::in_list(fast.get(), out))
      std::abort();
  }
  return 0;
}
