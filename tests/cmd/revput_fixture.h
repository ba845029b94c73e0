// Helpers of revput's end-to-end tests: running revput and revmark, and
// reading back the records, names and aliases of the rfiles they write.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <climits>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/revput/checkin.h"
#include "platform/stream.h"
#include "store/diag.h"
#include "store/history/select.h"
#include "store/history/version_list.h"
#include "store/rfile/checksum.h"
#include "store/rfile/domain.h"
#include "store/rfile/rfile.h"
#include "tests/store/child_process.h"
#include "tests/support/rfile_writer.h"
#include "tests/support/run.h"

namespace vorn::revput_e2e {

using testing::exists;
using testing::put_file;
using testing::RecordFields;
using testing::RfileBuilder;
using testing::RunResult;
using testing::TempDir;

constexpr char kUsage[] =
    "Usage: revput [-D VORN_dir] [-r rfile_path] [-o domain] [-v version] [-m message | -F file] file_name ...\n";

constexpr int32_t kT1 = 1000000000;  // Sep  9  2001 01:46:40 UTC
constexpr int32_t kT2 = 1000086400;  // one day later

inline RunResult revput(const TempDir& dir, const std::vector<std::string>& args) {
  return testing::run_program(testing::bin_path("revput"), args, dir.path());
}

inline RunResult revmark(const TempDir& dir, const std::vector<std::string>& args) {
  return testing::run_program(testing::bin_path("revmark"), args, dir.path());
}

// Writes a working file and gives it the modification (and access) time t.


inline std::vector<std::string> dir_entries(const std::string& path) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(path, ec)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// The records of one area, as read_record reads them from offset on, up to
// end (-1: the end of the file).
inline std::vector<VersionRecord> records_at(const std::string& path, int64_t offset, int64_t end = -1) {
  std::vector<VersionRecord> out;
  plat::StreamPtr s(plat::kqopen(path.c_str(), "r"));
  if (s == nullptr || plat::kqseek(s.get(), offset, 0) != offset) return out;
  VersionRecord r;
  while ((end < 0 || plat::kqtell(s.get()) < end) && read_record(s.get(), &r) != nullptr)
    out.push_back(r);
  return out;
}

inline RfileHeader header_of(const std::string& path) {
  RfileHeader h;
  plat::StreamPtr s(plat::kqopen(path.c_str(), "r"));
  EXPECT_NE(s, nullptr) << path;
  if (s != nullptr) {
    EXPECT_EQ(read_header(s.get(), &h), 0) << path;
  }
  return h;
}

// The names of the version list, in list order, aliases shown as
// name>target.
inline std::vector<std::string> list_names(const std::string& path) {
  std::vector<std::string> out;
  VersionList list = testing::read_list_at(path);
  for (const VersionNode* n = list.get(); n != nullptr; n = n->next)
    out.push_back(std::string(n->record.name()) + (n->alias ? ">" + *n->alias : ""));
  return out;
}

// What select_version chooses without an expression, aliases followed.
inline std::string latest_of(const std::string& path, int domain = 0) {
  plat::StreamPtr s(plat::kqopen(path.c_str(), "r"));
  RfileHeader h;
  if (s == nullptr || read_header(s.get(), &h) != 0) return "";
  VersionList list;
  const VersionRecord* r = nullptr;
  if (select_version(s.get(), h, nullptr, domain, &r, kSelectFollowAlias, &list) != 0) return "";
  return r->name();
}

// The target of the LATEST alias that the choice without an expression
// takes in domain, before the alias is followed.
inline std::string latest_alias(const std::string& path, int domain) {
  VersionList list = testing::read_list_at(path);
  const VersionRecord* r = nullptr;
  if (select_latest(list.get(), domain, &r) != 0 || !r->is(VR_ALIAS)) return "";
  // In the list an alias's target follows the terminator of its name.
  return r->name() + std::strlen(r->name()) + 1;
}

// Runs revput under a limit on the size of the files it writes, with
// SIGXFSZ ignored so that writes past the limit fall short or fail.
inline RunResult revput_limited(const TempDir& dir, const std::vector<std::string>& args, rlim_t limit) {
  testing::RunOptions options;
  options.file_size_limit = limit;
  options.on_xfsz = SIG_IGN;
  return testing::run_program(testing::bin_path("revput"), args, dir.path(), options);
}

}  // namespace vorn::revput_e2e
