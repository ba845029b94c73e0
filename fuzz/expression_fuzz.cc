// The selection expression parser alone: alternatives, offsets, time
// windows and their dates, names, LATEST and BASE, over a small fixed
// version list (versions of two domains a day apart, an alias, a marker,
// the base).
//
// Input: byte 0 the domain (signed), byte 1 the selection bits of
// fuzz/rfile_input.h, then the expression (a NUL ends it, as on a command
// line).  Besides the sanitizers' checks: a chosen record lies in the
// list and is no marker when markers are passed over; the window reader
// answers -1, 0 or 1, and bounds only for a readable window.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/rfile_input.h"
#include "platform/timefmt.h"
#include "store/rfile/rfile.h"
#include "store/rfile/rfile_write.h"
#include "store/history/select.h"
#include "store/history/version_list.h"

namespace {

using namespace vorn;

VersionRecord record(const char* name, int32_t mtime, int32_t domain, uint32_t flags) {
  VersionRecord r;
  StatBlock st;
  st.set(stat_off::st_mode, 0100644);
  st.set(stat_off::st_size, 10);
  st.set(stat_off::st_mtime, mtime);
  if (build_record(&r, st, name, 0, domain, flags) < 0) std::abort();
  return r;
}

const VersionNode* fixed_list() {
  static VersionList list = [] {
    constexpr int32_t kDay = 86400, kStart = 1'782'000'000;  // mid 2026
    VersionNode* first = nullptr;
    auto add = [&](VersionRecord r) { first = list_insert(first, &r); };
    add(record("1.1", kStart, 1, VR_BASE));
    for (int i = 2; i <= 6; ++i) {
      const std::string name = "1." + std::to_string(i);
      add(record(name.c_str(), kStart + i * kDay, 1 + i % 2, 0));
    }
    add(record("LATEST>1.6", kStart + 6 * kDay, 1, VR_ALIAS));
    add(record("edit<1.4", kStart + 9 * kDay, 2, kMarkerFlags));
    add(record("release", kStart + 3 * kDay, 1, VR_ALIAS));
    return VersionList(first);
  }();
  return list.get();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "UTC", 1);
  fuzzing::quiet_stdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int domain = static_cast<int8_t>(data[0]);
  fuzzing::RfileInput bits;
  bits.select_bits = data[1];
  const int flags = bits.select_flags();
  std::string expr(reinterpret_cast<const char*>(data) + 2, size - 2);
  expr.resize(expr.find('\0') == std::string::npos ? expr.size() : expr.find('\0'));

  const VersionNode* list = fixed_list();
  const VersionRecord* out = nullptr;
  if (eval_selection(list, expr.c_str(), domain, &out, flags) == 0) {
    if (!fuzzing::in_list(list, out)) std::abort();
    if ((flags & kSelectSkipMarkers) && out->is(VR_MARKER)) std::abort();
  }

  int32_t lower = -7, upper = -7;
  const int window = pattern2time(expr.c_str(), &lower, &upper);
  if (window < -1 || window > 1) std::abort();
  if (window < 0 && (lower != -7 || upper != -7)) std::abort();

  plat::tmdate(expr.c_str(), nullptr, 0);
  return 0;
}
