// The version list as it was first built, kept as the reference for the
// fast construction: every record read with read_record from the stream,
// inserted with list_insert's walk from the head of the list, then the
// expired markers unlinked in a last pass.  Quadratic; for tests only.
#pragma once

#include <cstdint>

#include "store/rfile/rfile.h"
#include "store/history/version_list.h"

namespace vorn::testing {

vorn::VersionList reference_version_list(plat::Stream* s, const vorn::RfileHeader& header, int64_t now);

}  // namespace vorn::testing
