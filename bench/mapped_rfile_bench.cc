// Reading an rfile from a file through its mapping against reading it with
// pread: the version list of an rfile laid out as check-ins leave it (each
// record followed by its inline delta), and the rebuild of a version whose
// delta copies a large base text.  The read variant runs with a file-system
// table whose mmap fails, which is the path a reader takes when a file
// cannot be mapped.
//
//   build/bench/mapped_rfile_bench
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/fs.h"
#include "platform/stream.h"
#include "store/rfile/rfile.h"
#include "store/history/version_list.h"
#include "store/history/version_text.h"
#include "tests/support/delta_streams.h"
#include "tests/support/rebuild_records.h"
#include "tests/support/rfile_writer.h"
#include "tests/support/run.h"

namespace {

using vorn::testing::RfileBuilder;

std::string text_of(size_t n, int seed) {
  std::string s;
  while (s.size() < n) s += "line " + std::to_string(seed) + " " + std::to_string(s.size()) + "\n";
  s.resize(n);
  return s;
}

// records versions after a base text of base_size bytes, each with an
// inline delta of delta_size bytes; the last copies the base text.
std::string make_rfile(int records, size_t delta_size, size_t base_size) {
  RfileBuilder b;
  const std::string base = text_of(base_size, 0);
  b.set_base(base);
  b.add_appended(vorn::testing::base_record("v0", base.size()));
  for (int i = 1; i < records; ++i) {
    const std::string t = text_of(delta_size, i);
    b.add_appended(vorn::testing::delta_record("v" + std::to_string(i), vorn::testing::literal_delta(t), true,
                                               t.size()));
  }
  b.add_appended(vorn::testing::delta_record(
      "v" + std::to_string(records),
      vorn::testing::copy_source_delta(static_cast<uint32_t>(base.size()), "one more line\n"), true,
      base.size() + 14));
  return b.bytes();
}

void* failing_mmap(void*, size_t, int, int, int, off_t) {
  errno = ENODEV;
  return MAP_FAILED;
}

// Installs the table whose mmap fails for the read variant.
struct Variant {
  explicit Variant(bool mapped) : table(plat::posix_fs()) {
    table.mmap = failing_mmap;
    if (!mapped) plat::set_fs_table(&table);
  }
  ~Variant() { plat::set_fs_table(nullptr); }
  plat::FsTable table;
};

// Arguments: records, delta size, base size, mapped (1) or read (0).
void BM_VersionListOfFile(benchmark::State& state) {
  vorn::testing::TempDir dir;
  const std::string bytes = make_rfile(static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)),
                                       static_cast<size_t>(state.range(2)));
  dir.write_file("VORN/f", bytes);
  const std::string path = dir.file("VORN/f");
  Variant variant(state.range(3) != 0);
  for (auto _ : state) {
    vorn::RfileHandle handle;
    plat::StreamPtr s = vorn::open_rfile(path.c_str(), "r", &handle);
    vorn::VersionList list = vorn::read_version_list(s.get(), handle.header);
    benchmark::DoNotOptimize(list.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
}

void BM_RebuildNewestOfFile(benchmark::State& state) {
  vorn::testing::TempDir dir;
  const int records = static_cast<int>(state.range(0));
  dir.write_file("VORN/f", make_rfile(records, static_cast<size_t>(state.range(1)), static_cast<size_t>(state.range(2))));
  const std::string path = dir.file("VORN/f");
  const std::string newest = "v" + std::to_string(records);
  Variant variant(state.range(3) != 0);
  for (auto _ : state) {
    vorn::RfileHandle handle;
    plat::StreamPtr s = vorn::open_rfile(path.c_str(), "r", &handle);
    vorn::VersionList list = vorn::read_version_list(s.get(), handle.header);
    const vorn::VersionNode* n = list.get();
    while (n != nullptr && newest != n->record.name()) n = n->next;
    vorn::VersionText text;
    if (n == nullptr || vorn::rebuild_version(handle, n->record, &text) != 0) {
      state.SkipWithError("rebuild failed");
      break;
    }
    benchmark::DoNotOptimize(text.bytes);
  }
}

// Records between their deltas, as in a long history of a small text; and
// a short history of a large one.
void shapes(benchmark::internal::Benchmark* b) {
  for (int mapped : {0, 1}) {
    b->Args({5000, 1300, 20000, mapped});
    b->Args({1000, 300, 1 << 20, mapped});
    b->Args({200, 300, 32 << 10, mapped});
    b->Args({600, 300, 32 << 10, mapped});
    b->Args({1500, 300, 32 << 10, mapped});
  }
}

BENCHMARK(BM_VersionListOfFile)->Apply(shapes)->ArgNames({"records", "delta", "base", "mapped"});
BENCHMARK(BM_RebuildNewestOfFile)->Apply(shapes)->ArgNames({"records", "delta", "base", "mapped"});

}  // namespace

BENCHMARK_MAIN();
