// read_version_list over rfiles of 1,000 and 10,000 records.  Names are
// check-in dates, so in file order each record lands at the end of the list
// (the longest walk); the shuffled variant inserts in random order.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "store/version_list.h"
#include "tests/support/rfile_writer.h"
#include "tests/support/run.h"

namespace {

using vorn::testing::RecordSpec;
using vorn::testing::RfileBuilder;

std::string make_rfile(int n, bool shuffled) {
  std::vector<RecordSpec> records;
  records.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%04d-%02d-%02d.%05d", 2000 + i / 360, 1 + i / 30 % 12, 1 + i % 30, i);
    RecordSpec r{.name = name, .mtime = 946684800 + i * 3600, .ctime = 946684800 + i * 3600 + 5, .size = i};
    if (i % 4 == 0) {
      r.flags = vorn::VR_INLINE;
      r.data = std::string(64, 'd');
    } else {
      r.data = std::string(64, 'e');
      r.data_elsewhere = true;
    }
    records.push_back(std::move(r));
  }
  if (shuffled) std::shuffle(records.begin(), records.end(), std::mt19937(7));
  RfileBuilder b;
  b.set_base(std::string(4096, 'b'));
  // Most records in the table, the last tenth appended, as after some
  // check-ins into an existing rfile.
  const size_t table = records.size() - records.size() / 10;
  for (size_t i = 0; i < records.size(); ++i) (i < table ? b.add_table(records[i]) : b.add_appended(records[i]));
  return b.bytes();
}

void count_nodes(benchmark::State& state, const vorn::VersionNode* n) {
  int64_t count = 0;
  for (; n != nullptr; n = n->next) ++count;
  if (count != state.range(0)) state.SkipWithError("wrong number of nodes");
}

void BM_ReadVersionList_Memory(benchmark::State& state) {
  std::string bytes = make_rfile(static_cast<int>(state.range(0)), state.range(1) != 0);
  for (auto _ : state) {
    plat::StreamPtr s(plat::kqnew(bytes.data(), bytes.size(), plat::KQ_MEM_READ));
    vorn::RfileHeader h;
    if (vorn::read_header(s.get(), &h) != 0) state.SkipWithError("bad header");
    vorn::VersionList list = vorn::read_version_list(s.get(), h);
    benchmark::DoNotOptimize(list.get());
    state.PauseTiming();
    count_nodes(state, list.get());
    list.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ReadVersionList_File(benchmark::State& state) {
  vorn::testing::TempDir dir;
  dir.write_file("VORN/f", make_rfile(static_cast<int>(state.range(0)), state.range(1) != 0));
  const std::string path = dir.file("VORN/f");
  for (auto _ : state) {
    plat::StreamPtr s(plat::kqopen(path.c_str(), "r"));
    vorn::RfileHeader h;
    if (vorn::read_header(s.get(), &h) != 0) state.SkipWithError("bad header");
    vorn::VersionList list = vorn::read_version_list(s.get(), h);
    benchmark::DoNotOptimize(list.get());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_ReadVersionList_Memory)
    ->ArgsProduct({{1000, 10000}, {0, 1}})
    ->ArgNames({"records", "shuffled"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadVersionList_File)
    ->ArgsProduct({{1000, 10000}, {0}})
    ->ArgNames({"records", "shuffled"})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
