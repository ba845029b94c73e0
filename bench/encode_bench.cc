// The delta encoder on real and synthetic text histories, with xdelta3 on
// the same pairs in the same run for comparison.
//
//   Thanks/*      every version v0002..v0228 of the corpus file against v0001,
//                 the way check-in stores a history against its base text
//   Synthetic/*   a 10 MiB text against copies of it with 100 and 10,000
//                 random edits
//   NoSource      the same 10 MiB text with no source: every COPY refers
//                 to earlier target text
//
// Counter "encoded" is the total delta size of one pass over the pairs;
// bytes per second count target bytes.  The xdelta3 runs spawn the program
// once per pair (as `xdelta3 -e -9 -S none -s SOURCE TARGET OUT`, without
// `-s SOURCE` for NoSource), so their times include process start-up.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "delta/delta.h"
#include "delta/encode.h"
#include "tests/support/run.h"

namespace {

using vorn::testing::TempDir;

struct Pair {
  std::string source_path, target_path;
  std::string source, target;
};

std::string read_file(const std::string& path, bool* ok) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  *ok = static_cast<bool>(in);
  return ss.str();
}

bool write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// ---- the pairs ------------------------------------------------------------------

const std::string kCorpus = std::string(VORN_SOURCE_DIR) + "/../shared/corpus/thanks";

// Every version against the first; empty when the corpus is absent.
const std::vector<Pair>& thanks_pairs() {
  static const std::vector<Pair> pairs = [] {
    std::vector<Pair> out;
    bool ok = false;
    std::string base_path = kCorpus + "/v0001";
    std::string base = read_file(base_path, &ok);
    if (!ok) return out;
    for (int v = 2;; ++v) {
      char name[16];
      std::snprintf(name, sizeof name, "/v%04d", v);
      std::string path = kCorpus + name;
      std::string text = read_file(path, &ok);
      if (!ok) break;
      out.push_back({base_path, path, base, std::move(text)});
    }
    return out;
  }();
  return pairs;
}

// Prose-like text: words of one to four syllables, drawn with a skew so
// that some are common and most are rare, in lines of varying length.
const std::vector<std::string>& vocabulary() {
  static const std::vector<std::string> words = [] {
    static const char* syllables[] = {
        "a",  "be", "co", "de", "el", "fa", "gi", "ho", "in", "ju", "ka", "lo", "ma", "ne",
        "or", "pu", "qui", "ra", "se", "ti", "un", "ve", "wo", "xe", "ya", "zo", "ar", "st",
        "th", "ng", "ch", "sh", "tr", "pl", "ion", "ent", "ous", "ing", "er", "ly"};
    constexpr size_t kSyllables = sizeof syllables / sizeof *syllables;
    std::mt19937 rng(1);
    std::vector<std::string> out;
    for (int i = 0; i < 20000; ++i) {
      std::string w;
      for (int k = 1 + static_cast<int>(rng() % 4); k > 0; --k) w += syllables[rng() % kSyllables];
      out.push_back(w);
    }
    return out;
  }();
  return words;
}

std::string synthetic_text(std::mt19937& rng, size_t n) {
  const std::vector<std::string>& words = vocabulary();
  std::string s;
  s.reserve(n + 64);
  int in_line = 0;
  while (s.size() < n) {
    // Squaring a uniform index favours the front of the word list.
    double u = std::uniform_real_distribution<double>(0, 1)(rng);
    s += words[static_cast<size_t>(u * u * static_cast<double>(words.size()))];
    if (++in_line >= 4 + static_cast<int>(rng() % 12)) {
      s += rng() % 5 == 0 ? ".\n\n" : "\n";
      in_line = 0;
    } else {
      s += rng() % 10 == 0 ? ", " : " ";
    }
  }
  s.resize(n);
  return s;
}

// base with `edits` edits at random places, applied in one pass from the
// front: new text inserted, text deleted, text replaced, or a block from
// elsewhere in the base copied in.
std::string edited(std::mt19937& rng, const std::string& base, int edits) {
  std::vector<size_t> at(static_cast<size_t>(edits));
  for (auto& pos : at) pos = rng() % base.size();
  std::sort(at.begin(), at.end());
  std::string t;
  t.reserve(base.size() + base.size() / 8);
  size_t done = 0;
  for (size_t pos : at) {
    if (pos < done) continue;  // inside the previous edit
    t.append(base, done, pos - done);
    done = pos;
    size_t len = 1 + rng() % 200;
    switch (rng() % 4) {
      case 0:  // insert
        t += synthetic_text(rng, len);
        break;
      case 1:  // delete
        done += len;
        break;
      case 2:  // replace
        t += synthetic_text(rng, len);
        done += len;
        break;
      default:  // a block from elsewhere
        t.append(base, rng() % base.size(), len * 10);
        break;
    }
    done = std::min(done, base.size());
  }
  t.append(base, done, std::string::npos);
  return t;
}

struct SyntheticSet {
  TempDir dir;
  std::vector<Pair> pairs;
};

// The 10 MiB pairs, written to files once for xdelta3.
const SyntheticSet& synthetic(int edits) {
  static SyntheticSet few, many;
  SyntheticSet& set = edits <= 100 ? few : many;
  if (set.pairs.empty()) {
    std::mt19937 rng(42);
    std::string base = synthetic_text(rng, 10u << 20);
    std::string target = edited(rng, base, edits);
    Pair p{set.dir.file("source"), set.dir.file("target"), base, target};
    write_file(p.source_path, p.source);
    write_file(p.target_path, p.target);
    set.pairs.push_back(std::move(p));
  }
  return set;
}

// The 10 MiB text alone, as a target without a source.
const SyntheticSet& no_source() {
  static SyntheticSet set;
  if (set.pairs.empty()) {
    const Pair& base = synthetic(100).pairs.front();
    Pair p{"", base.source_path, "", base.source};
    set.pairs.push_back(std::move(p));
  }
  return set;
}

// ---- the runs ---------------------------------------------------------------------

int64_t total_target(const std::vector<Pair>& pairs) {
  int64_t n = 0;
  for (const Pair& p : pairs) n += static_cast<int64_t>(p.target.size());
  return n;
}

// Counters for the console; the exact total also goes into the label, which
// machine-readable output prints in full.
void report(benchmark::State& state, int64_t encoded, const std::vector<Pair>& pairs) {
  state.counters["encoded"] = static_cast<double>(encoded);
  state.counters["pairs"] = static_cast<double>(pairs.size());
  state.SetLabel("encoded=" + std::to_string(encoded));
  state.SetBytesProcessed(state.iterations() * total_target(pairs));
}

void run_encoder(benchmark::State& state, const std::vector<Pair>& pairs) {
  int64_t encoded = 0;
  for (auto _ : state) {
    encoded = 0;
    for (const Pair& p : pairs) {
      std::string delta;
      if (!vorn::delta_encode(p.source, p.target, &delta)) {
        state.SkipWithError("encoding failed");
        return;
      }
      encoded += static_cast<int64_t>(delta.size());
      benchmark::DoNotOptimize(delta.data());
    }
  }
  report(state, encoded, pairs);
}

std::string find_xdelta() {
  for (const char* p : {"/usr/bin/xdelta3", "/usr/local/bin/xdelta3"})
    if (access(p, X_OK) == 0) return p;
  return "";
}

void run_xdelta(benchmark::State& state, const std::vector<Pair>& pairs) {
  std::string exe = find_xdelta();
  if (exe.empty()) {
    state.SkipWithError("xdelta3 is not installed (apt-get install -y xdelta3)");
    return;
  }
  TempDir dir;
  std::string out = dir.file("delta");
  int64_t encoded = 0;
  for (auto _ : state) {
    encoded = 0;
    for (const Pair& p : pairs) {
      unlink(out.c_str());
      std::vector<std::string> args = {"-e", "-9", "-S", "none"};
      if (!p.source_path.empty()) args.insert(args.end(), {"-s", p.source_path});
      args.insert(args.end(), {p.target_path, out});
      auto r = vorn::testing::run_program(exe, args);
      if (r.status != 0) {
        state.SkipWithError(("xdelta3 failed: " + r.err).c_str());
        return;
      }
      state.PauseTiming();
      bool ok = false;
      encoded += static_cast<int64_t>(read_file(out, &ok).size());
      state.ResumeTiming();
    }
  }
  report(state, encoded, pairs);
}

void BM_Encode_Thanks(benchmark::State& state) {
  const auto& pairs = thanks_pairs();
  if (pairs.empty()) {
    state.SkipWithError(("corpus not found at " + kCorpus + "; skipped").c_str());
    return;
  }
  run_encoder(state, pairs);
}

void BM_Xdelta3_Thanks(benchmark::State& state) {
  const auto& pairs = thanks_pairs();
  if (pairs.empty()) {
    state.SkipWithError(("corpus not found at " + kCorpus + "; skipped").c_str());
    return;
  }
  run_xdelta(state, pairs);
}

void BM_Encode_Synthetic(benchmark::State& state) {
  run_encoder(state, synthetic(static_cast<int>(state.range(0))).pairs);
}

void BM_Xdelta3_Synthetic(benchmark::State& state) {
  run_xdelta(state, synthetic(static_cast<int>(state.range(0))).pairs);
}

void BM_Encode_NoSource(benchmark::State& state) { run_encoder(state, no_source().pairs); }

void BM_Xdelta3_NoSource(benchmark::State& state) { run_xdelta(state, no_source().pairs); }

BENCHMARK(BM_Encode_Thanks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Xdelta3_Thanks)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Encode_Synthetic)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Xdelta3_Synthetic)
    ->Arg(100)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
BENCHMARK(BM_Encode_NoSource)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Xdelta3_NoSource)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
