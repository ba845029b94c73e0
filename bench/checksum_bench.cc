// The CRC-32C that seals every version and is checked on every check-out:
// bytes per second with the processor's instruction and from tables.
#include <benchmark/benchmark.h>

#include <string>

#include "store/rfile/checksum.h"
#include "tests/support/bytes.h"

namespace {

void BM_Crc32c(benchmark::State& state) {
  const std::string data = vorn::testing::pseudo_random(static_cast<size_t>(state.range(0)), 1);
  for (auto _ : state) benchmark::DoNotOptimize(vorn::crc32c(0, data.data(), data.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32c)->Arg(100)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20)->Arg(16 << 20);

void BM_Crc32cPortable(benchmark::State& state) {
  const std::string data = vorn::testing::pseudo_random(static_cast<size_t>(state.range(0)), 1);
  for (auto _ : state) benchmark::DoNotOptimize(vorn::crc32c_portable(0, data.data(), data.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32cPortable)->Arg(4 << 10)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
