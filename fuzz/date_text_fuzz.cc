// Every date text a program reads, and the date names of new versions:
// the time window of a selection alternative (pattern2time), the date
// reader under it (plat::tmdate), revmark's -e expiry (through revmark's
// own entry, stopped by a bad -p before it looks at any file), and the
// name new_version_name makes for a date beside the names in use.
//
// Input:
//   bytes 0-3  t, seconds since the epoch, little-endian, signed
//   byte 4     k, how many names in use follow the text (at most 8)
//   the rest   the date text, then k names, each ended by a NUL
//
// Besides the sanitizers' checks:
//   - tmdate's end lies within the text;
//   - revmark prints exactly one "<ERR>" line, then its usage line, and
//     exits 1: about -e when the expiry is refused, else about -p;
//   - new_version_name answers a valid version name that is in use by no
//     node of the list, that begins with the date name of t, and that is
//     that date name alone when no name in use begins with it.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cmd/revmark/revmark.h"
#include "fuzz/scratch_dir.h"
#include "platform/timefmt.h"
#include "store/history/select.h"
#include "store/history/version_list.h"
#include "store/history/version_list_build_internal.h"
#include "store/history/version_name.h"

namespace {

using namespace vorn;

void check_expiry(const std::string& text) {
  static fuzzing::CapturedStdout out;
  std::string e = text, perm = "9", marker = "m", working = fuzzing::scratch_dir() + "/w";
  std::string prog = "revmark", opt_e = "-e", opt_p = "-p";
  char* argv[] = {prog.data(), opt_e.data(), e.data(), opt_p.data(), perm.data(), marker.data(), working.data(),
                  nullptr};
  out.start();
  const int status = revmark_main(7, argv);
  const std::string printed = out.text();
  if (status != 1) std::abort();
  if (fuzzing::count_lines_starting(printed, "<ERR> ") != 1 || fuzzing::count_lines_starting(printed, "Usage: ") != 1)
    std::abort();
  const bool about_e = printed.compare(0, 9, "<ERR> -e ") == 0;
  const bool about_p = printed.compare(0, 17, "<ERR> -p 9: not a") == 0;
  if (about_e == about_p) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "UTC", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const auto t = static_cast<int32_t>(static_cast<uint32_t>(data[0] | data[1] << 8 | data[2] << 16) |
                                      static_cast<uint32_t>(data[3]) << 24);
  const size_t k = data[4] % 9;
  std::vector<std::string> parts;
  const std::string rest(reinterpret_cast<const char*>(data) + 5, size - 5);
  for (size_t at = 0; at <= rest.size() && parts.size() < 1 + k;) {
    const size_t stop = std::min(rest.find('\0', at), rest.size());
    parts.push_back(rest.substr(at, stop - at));
    at = stop + 1;
  }
  const std::string& text = parts[0];

  int32_t lower = 0, upper = 0;
  pattern2time(text.c_str(), &lower, &upper);
  char* stop = nullptr;
  plat::tmdate(text.c_str(), &stop, t);
  if (stop && (stop < text.c_str() || stop > text.c_str() + text.size())) std::abort();
  // revmark repeats the text in its message as given: a newline in it
  // would make a line of its own.
  if (!text.empty() && text[0] != '-' && !has_control_character(text)) check_expiry(text);

  // The list of names in use, in input order.
  VersionList list;
  VersionNode* last = nullptr;
  for (size_t i = 1; i < parts.size(); ++i) {
    std::string name = parts[i].substr(0, kNameMax);
    VersionNode* node = VersionNode::make(kRecordMax, nullptr);
    std::memcpy(node->record.name(), name.c_str(), name.size() + 1);
    if (last) {
      last->next = node;
    } else {
      list.reset(node);
    }
    last = node;
  }
  const std::string bare = new_version_name(nullptr, t);
  const std::string made = new_version_name(list.get(), t);
  if (!valid_version_name(bare) || !valid_version_name(made)) std::abort();
  if (made.compare(0, bare.size(), bare) != 0) std::abort();
  bool any_shares_date = false;
  for (const VersionNode* n = list.get(); n; n = n->next) {
    if (made == n->record.name()) std::abort();
    any_shares_date = any_shares_date || std::strncmp(n->record.name(), bare.c_str(), bare.size()) == 0;
  }
  if (!any_shares_date && made != bare) std::abort();
  return 0;
}
