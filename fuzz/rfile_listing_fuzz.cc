// The listing of an rfile, in-process, as revlist makes it: the version
// list, the expression's record or every record, and each line in the
// format the listing flags ask for (long, owner and group names, dates,
// block and number columns, type marks, alias targets).  The lines go to
// /dev/null; the sanitizers watch the formatting.
//
// Input: fuzz/rfile_input.h (of the select bits only "no expression" is
// used: it lists every record).  Besides the sanitizers' checks: the
// version list equals the one the former construction (the tests'
// reference) builds from the same bytes, as in rfile_select_fuzz (the
// listing's inputs reach the out-of-order merge too), and a line holds the
// record's name and link whole.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cmd/revlist/listing.h"
#include "cmd/revlist/revlist.h"
#include "fuzz/rfile_input.h"
#include "platform/stream.h"
#include "store/rfile/rfile.h"
#include "store/history/version_list.h"
#include "tests/support/version_list_oracle.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Dates are shown in local time: the same for every run.
  setenv("TZ", "UTC", 1);
  vorn::fuzzing::quiet_stdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorn;
  fuzzing::RfileInput in;
  if (!fuzzing::split_rfile_input(data, size, &in)) return 0;
  RfileHeader header;
  plat::StreamPtr s = fuzzing::open_input_rfile(&in, &header);
  if (!s) return 0;
  list_rfile("VORN/f", s.get(), header, in.expr_or_null(), in.domain, in.list_flags);

  // Every record's line once more with an info column (revlist -i shows
  // the domain there).
  static ListingRun run;
  VersionList list = read_version_list(s.get(), header);

  // On a fixed clock, so that both expire the same markers.
  constexpr int64_t kNow = 1'800'000'000;
  if (!fuzzing::same_version_list(read_version_list(s.get(), header, kNow).get(),
                                  testing::reference_version_list(s.get(), header, kNow).get()))
    std::abort();
  for (const VersionNode* n = list.get(); n; n = n->next) {
    std::string line;
    const char* link = n->alias ? n->alias->c_str() : nullptr;
    format_list_line(&line, &run, n->record.name(), n->record.stat(), "1", link, in.list_flags);
    if (line.find(n->record.name()) == std::string::npos) std::abort();
    if (link && line.find(link) == std::string::npos) std::abort();
  }
  return 0;
}
