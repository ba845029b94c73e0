// read_version_list over rfiles of 10^3 to 10^6 records, and the selection
// of one version on top of it.  Three shapes of history:
//   ascending: names are check-in dates, in file order, as check-ins append
//     them (each record lands at the end of the list);
//   random:    the same names in random order;
//   domains:   a name checked in at each of 64 sites, in random order, so
//     that every name has 64 nodes.
// Each shape also comes sealed (shape + 3), every record carrying its record
// checksum as the writers make them, for the cost of checking those.
// Items per second is the per-record rate: it should stay about the same
// from 10^3 to 10^6 records.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "store/history/select.h"
#include "store/history/version_list.h"
#include "store/history/version_list_build_internal.h"
#include "tests/support/rfile_writer.h"
#include "tests/support/run.h"

namespace {

using vorn::testing::RecordFields;
using vorn::testing::RfileBuilder;

enum Shape { kAscending = 0, kRandom = 1, kDomains = 2, kSealed = 3 };
constexpr int kSites = 64;

std::string version_name(int i) {
  char name[40];
  // No '-': a selection by name would read it as an offset.
  std::snprintf(name, sizeof name, "%04d%02d%02d.%07d", 2000 + i / 360, 1 + i / 30 % 12, 1 + i % 30, i);
  return name;
}

std::string make_rfile(int n, int shape_arg) {
  const Shape shape = static_cast<Shape>(shape_arg % kSealed);
  const uint32_t seal = shape_arg >= kSealed ? vorn::VR_RECORD_CHECKSUM : 0;
  std::vector<RecordFields> records;
  records.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const int version = shape == kDomains ? i / kSites : i;
    RecordFields r{.name = version_name(version), .mtime = 946684800 + i * 60, .ctime = 946684800 + i * 60 + 5,
                 .size = i, .domain = shape == kDomains ? 1 + i % kSites : 1};
    if (i % 4 == 0) {
      r.flags = vorn::VR_INLINE | seal;
      r.data = std::string(64, 'd');
    } else {
      r.flags = seal;
      r.data = std::string(64, 'e');
      r.data_elsewhere = true;
    }
    records.push_back(std::move(r));
  }
  if (shape != kAscending) std::shuffle(records.begin(), records.end(), std::mt19937(7));
  RfileBuilder b;
  b.set_base(std::string(4096, 'b'));
  // Most records in the table, the last tenth appended, as after some
  // check-ins into an existing rfile.
  const size_t table = records.size() - records.size() / 10;
  for (size_t i = 0; i < records.size(); ++i) (i < table ? b.add_table(records[i]) : b.add_appended(records[i]));
  return b.bytes();
}

// The rfiles are built once per size and shape: building them is slower
// than reading them.
const std::string& rfile_bytes(int n, int shape) {
  static std::map<std::pair<int, int>, std::string> made;
  auto key = std::make_pair(n, shape);
  auto it = made.find(key);
  if (it == made.end()) {
    made.clear();  // one at a time: the largest take hundreds of megabytes
    it = made.emplace(key, make_rfile(n, shape)).first;
  }
  return it->second;
}

// Checks the number of nodes, and shows the bytes a node takes on average.
void count_nodes(benchmark::State& state, const vorn::VersionNode* n) {
  int64_t count = 0;
  size_t bytes = 0;
  for (; n != nullptr; n = n->next, ++count) bytes += vorn::node_bytes(n->room);
  if (count != state.range(0)) state.SkipWithError("wrong number of nodes");
  if (count > 0) state.counters["node_bytes"] = static_cast<double>(bytes) / static_cast<double>(count);
}

void BM_ReadVersionList_Memory(benchmark::State& state) {
  std::string bytes = rfile_bytes(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  bool counted = false;
  for (auto _ : state) {
    plat::StreamPtr s(plat::kqnew(bytes.data(), bytes.size(), plat::KQ_MEM_READ));
    vorn::RfileHeader h;
    if (vorn::read_header(s.get(), &h) != 0) {
      state.SkipWithError("bad header");
      break;
    }
    vorn::VersionList list = vorn::read_version_list(s.get(), h);
    benchmark::DoNotOptimize(list.get());
    state.PauseTiming();
    if (!counted) count_nodes(state, list.get());
    counted = true;
    list.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ReadVersionList_File(benchmark::State& state) {
  vorn::testing::TempDir dir;
  dir.write_file("VORN/f", rfile_bytes(static_cast<int>(state.range(0)), static_cast<int>(state.range(1))));
  const std::string path = dir.file("VORN/f");
  for (auto _ : state) {
    plat::StreamPtr s(plat::kqopen(path.c_str(), "r"));
    vorn::RfileHeader h;
    if (vorn::read_header(s.get(), &h) != 0) state.SkipWithError("bad header");
    vorn::VersionList list = vorn::read_version_list(s.get(), h);
    benchmark::DoNotOptimize(list.get());
    state.PauseTiming();
    list.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// select_version: the list read, then one version chosen by name (a
// version in the middle of the history), by an offset from LATEST (which
// sorts the list by version time) or by a time window.
void BM_SelectVersion(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::string bytes = rfile_bytes(n, static_cast<int>(state.range(1)));
  const int kind = static_cast<int>(state.range(2));
  const std::string middle = version_name(state.range(1) == kDomains ? n / kSites / 2 : n / 2);
  const std::string expr = kind == 0 ? middle : kind == 1 ? "LATEST-1" : "<Jan 1 2000 00:00>";
  for (auto _ : state) {
    plat::StreamPtr s(plat::kqnew(bytes.data(), bytes.size(), plat::KQ_MEM_READ));
    vorn::RfileHeader h;
    if (vorn::read_header(s.get(), &h) != 0) state.SkipWithError("bad header");
    const vorn::VersionRecord* chosen = nullptr;
    vorn::VersionList list;
    if (vorn::select_version(s.get(), h, expr.c_str(), 0, &chosen, vorn::kSelectFollowAlias, &list) != 0) {
      state.SkipWithError("nothing selected");
      break;
    }
    benchmark::DoNotOptimize(chosen);
    state.PauseTiming();
    list.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Every case first runs unmeasured for a while, then for at least a second.
// The node pool keeps the memory of the largest list made so far, so only
// the first case of each size would otherwise pay for fresh node memory
// (page faults, which on a virtual machine may cost a few milliseconds per
// huge page): which case that is depends on the order they run in, and at
// 10^6 records that one slow list was the single iteration measured.
constexpr double kWarmUpSeconds = 0.3;
constexpr double kMinSeconds = 1.0;

BENCHMARK(BM_ReadVersionList_Memory)
    ->ArgsProduct({{1000, 10000, 100000, 1000000}, {kAscending, kRandom, kDomains, kSealed + kAscending, kSealed + kRandom}})
    ->ArgNames({"records", "shape"})
    ->MinWarmUpTime(kWarmUpSeconds)
    ->MinTime(kMinSeconds)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadVersionList_File)
    ->ArgsProduct({{1000, 10000, 100000, 1000000}, {kAscending, kRandom}})
    ->ArgNames({"records", "shape"})
    ->MinWarmUpTime(kWarmUpSeconds)
    ->MinTime(kMinSeconds)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SelectVersion)
    ->ArgsProduct({{1000, 10000, 100000, 1000000}, {kAscending, kRandom}, {0, 1, 2}})
    ->ArgNames({"records", "shape", "by"})
    ->MinWarmUpTime(kWarmUpSeconds)
    ->MinTime(kMinSeconds)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
