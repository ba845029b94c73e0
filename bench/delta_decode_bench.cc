// delta_decode throughput, in target bytes per second, beside memcpy of the
// same size: copy-heavy, literal-heavy, run-length and an edit mix, on 1 MiB
// and 64 MiB targets, with all three sequences in memory or all behind the
// stream-backed callbacks over memory streams.  Beside them, the shape of a
// text file's long history as our encoder writes it: a base of lines of
// words, and a newest version with every 40th line rewritten and half as
// much text again appended, which makes a delta of many COPYs of 4 to 18
// bytes between ADDs of a few bytes (on a 1 MiB base some 60,000 COPYs and
// 9,000 ADDs); on 1 MiB and 16 KiB bases.
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "delta/delta.h"
#include "delta/encode.h"
#include "delta/format.h"
#include "platform/stream.h"
#include "tests/delta/delta_writer.h"
#include "tests/support/bytes.h"

namespace {

using vorn::testing::DeltaWriter;

enum Kind { kCopy, kLiteral, kRun, kEdit, kHistory };

struct Case {
  std::string source, delta;
  int32_t size = 0;
};

std::string noise(size_t n, uint32_t seed) { return vorn::testing::pseudo_random(n, seed); }

// Text-like bytes: words of lower-case letters, spaces and newlines.
std::string text(size_t n, uint32_t seed) {
  std::string s(n, ' ');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245 + 12345;
    uint32_t r = (seed >> 16) % 40;
    s[i] = r < 26 ? static_cast<char>('a' + r) : r < 38 ? ' ' : '\n';
  }
  return s;
}

uint32_t next(uint32_t* seed) {
  *seed = *seed * 1103515245 + 12345;
  return *seed >> 8;
}

// Lines of 4 to 12 words drawn from a vocabulary of 4,000 made-up words.
class Lines {
 public:
  explicit Lines(uint32_t seed) : seed_(seed) {
    for (int i = 0; i < 4000; ++i) {
      std::string w;
      const uint32_t letters = 2 + next(&seed_) % 10;
      for (uint32_t j = 0; j < letters; ++j) w += static_cast<char>('a' + next(&seed_) % 26);
      words_.push_back(w);
    }
  }
  std::string line() {
    std::string out;
    const uint32_t count = 4 + next(&seed_) % 9;
    for (uint32_t i = 0; i < count; ++i) {
      if (i > 0) out += ' ';
      out += words_[next(&seed_) % words_.size()];
    }
    return out + '\n';
  }
  std::string text(size_t bytes) {
    std::string out;
    while (out.size() < bytes) out += line();
    return out;
  }

 private:
  uint32_t seed_;
  std::vector<std::string> words_;
};

Case build(Kind kind, int32_t size) {
  Case c;
  c.size = size;
  const auto d = static_cast<uint32_t>(size);
  uint32_t seed = 99;
  switch (kind) {
    case kCopy: {
      // 64 KiB COPYs from scattered places in a source as large as the target.
      c.source = noise(size, 1);
      const uint32_t piece = 64 << 10;
      DeltaWriter w(d, d, d);
      for (uint32_t done = 0; done < d; done += piece) w.copy(4, piece, next(&seed) % (d - piece));
      c.delta = w.str();
      break;
    }
    case kLiteral: {
      std::string lit = noise(size, 2);
      DeltaWriter w(d, 0, d);
      const uint32_t piece = 64 << 10;
      for (uint32_t done = 0; done < d; done += piece) w.add(std::string_view(lit).substr(done, piece));
      c.delta = w.str();
      break;
    }
    case kRun: {
      // Runs of 4 KiB to 64 KiB of one byte or a short period, each made by
      // a COPY that overlaps its own output.
      DeltaWriter w(d, 0, d);
      uint32_t done = 0;
      while (done < d) {
        uint32_t period = 1 + next(&seed) % 8;
        uint32_t run = std::min(d - done, period + 4096 + next(&seed) % (60 << 10));
        if (run < period + 4) {
          w.add(noise(d - done, seed));
          break;
        }
        w.add(noise(period, seed)).copy(5, run - period, period);
        done += run;
      }
      c.delta = w.str();
      break;
    }
    case kEdit: {
      // The source with an edit every few hundred bytes: most of the target
      // is COPYs of source stretches (by near and same addresses and
      // absolute ones), between short ADDs, insertions and deletions.
      c.source = text(size, 3);
      DeltaWriter w(d, d, d);
      uint32_t at = 0, done = 0;
      while (done < d) {
        uint32_t stretch = 20 + next(&seed) % 1500;
        stretch = std::min({stretch, d - done, d - std::min(at, d)});
        if (stretch >= 4) {
          w.copy(4, stretch, at);
          done += stretch;
          at += stretch;
        }
        uint32_t lit = std::min(1 + next(&seed) % 24, d - done);
        if (lit == 0) break;
        std::string insert = text(lit, seed);
        if (lit <= 4 && done + lit + 4 <= d && at + 4 <= d) {
          w.add_copy(insert, 4, 6, 0);  // the next 4 source bytes, near the last COPY's end
          done += lit + 4;
          at += 4;
        } else {
          w.add(insert);
          done += lit;
        }
        at = next(&seed) % 4 == 0 ? at + next(&seed) % 64 : at;  // a deletion now and then
        if (at + 4 > d) at = next(&seed) % (d / 2);
      }
      c.delta = w.str();
      break;
    }
    case kHistory: {
      Lines lines(7);
      c.source = lines.text(static_cast<size_t>(size));
      std::string newest;
      size_t line_no = 0;
      for (size_t pos = 0; pos < c.source.size(); ++line_no) {
        size_t end = c.source.find('\n', pos);
        end = end == std::string::npos ? c.source.size() : end + 1;
        newest += line_no % 40 == 39 ? lines.line() : c.source.substr(pos, end - pos);
        pos = end;
      }
      newest += lines.text(c.source.size() / 2);
      c.size = static_cast<int32_t>(newest.size());
      if (!vorn::delta_encode(c.source, newest, &c.delta)) c.delta.clear();
      break;
    }
  }
  return c;
}

// The number of instructions in a well-formed delta (delta/format.h), for
// the rate of instructions decoded: an ADD+COPY counts as two.
int64_t count_instructions(const std::string& delta) {
  const auto* p = reinterpret_cast<const uint8_t*>(delta.data()) + vorn::kMagicSize;
  const auto* end = reinterpret_cast<const uint8_t*>(delta.data()) + delta.size();
  auto integer = [&] {
    uint32_t v = 0;
    while (p < end) {
      const int x = *p++;
      v = v << 7 | static_cast<uint32_t>(x & 0x7F);
      if (!(x & 0x80)) break;
    }
    return v;
  };
  for (int i = 0; i < 3; ++i) integer();  // the header
  auto address = [&](int mode) {
    if (mode < vorn::kModeAbsolute) {
      ++p;
    } else {
      integer();
    }
  };
  int64_t count = 0;
  while (p < end) {
    const int b = *p++;
    if (vorn::is_add_byte(b)) {
      p += b != 0 ? b : integer() + vorn::kAddBias;
      count += 1;
    } else if (vorn::is_copy_byte(b)) {
      if (vorn::copy_short_size(b) == 0) integer();
      address(vorn::copy_mode(b));
      count += 1;
    } else {
      p += vorn::add_copy_add_size(b);
      address(vorn::add_copy_mode(b));
      count += 2;
    }
  }
  return count;
}

const Case& get_case(Kind kind, int32_t size) {
  static std::map<std::pair<int, int32_t>, Case> cases;
  auto key = std::make_pair(static_cast<int>(kind), size);
  auto it = cases.find(key);
  if (it == cases.end()) it = cases.emplace(key, build(kind, size)).first;
  return it->second;
}

vorn::DeltaIo in_memory(const std::string& bytes) {
  vorn::DeltaIo io;
  io.data = reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.data()));
  io.size = static_cast<int32_t>(bytes.size());
  return io;
}

vorn::DeltaIo through_callbacks(plat::Stream* stream) {
  vorn::DeltaIo io;
  io.read = &vorn::delta_stream_read;
  io.write = &vorn::delta_stream_write;
  io.stream = stream;
  return io;
}

void BM_Decode(benchmark::State& state, Kind kind, bool callbacks) {
  const Case& c = get_case(kind, static_cast<int32_t>(state.range(0)));
  const int32_t size = c.size;
  std::string target(static_cast<size_t>(size), '\0');
  for (auto _ : state) {
    int32_t count;
    if (callbacks) {
      plat::StreamPtr s(plat::kqnew(const_cast<char*>(c.source.data()), c.source.size(), plat::KQ_MEM_READ));
      plat::StreamPtr t(plat::kqnew(target.data(), target.size(), plat::KQ_MEM_WRITE));
      plat::StreamPtr d(plat::kqnew(const_cast<char*>(c.delta.data()), c.delta.size(), plat::KQ_MEM_READ));
      vorn::DeltaIo sio = through_callbacks(s.get()), tio = through_callbacks(t.get()),
                    dio = through_callbacks(d.get());
      count = vorn::delta_decode(&sio, &tio, &dio);
    } else {
      vorn::DeltaIo sio = in_memory(c.source), tio = in_memory(target), dio = in_memory(c.delta);
      count = vorn::delta_decode(&sio, &tio, &dio);
    }
    if (count != size) {
      state.SkipWithError("decoding failed");
      break;
    }
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t{state.iterations()} * size);
  state.counters["delta_bytes"] = static_cast<double>(c.delta.size());
  state.counters["instructions"] =
      benchmark::Counter(static_cast<double>(count_instructions(c.delta)), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Memcpy(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  std::string from = noise(size, 5), to(size, '\0');
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), size);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t{state.iterations()} * static_cast<int64_t>(size));
}

constexpr int64_t kSmall = 1 << 20, kLarge = 64 << 20;

BENCHMARK(BM_Memcpy)->Arg(kSmall)->Arg(kLarge);
BENCHMARK_CAPTURE(BM_Decode, copy_memory, kCopy, false)->Arg(kSmall)->Arg(kLarge);
BENCHMARK_CAPTURE(BM_Decode, copy_callbacks, kCopy, true)->Arg(kSmall)->Arg(kLarge);
BENCHMARK_CAPTURE(BM_Decode, literal_memory, kLiteral, false)->Arg(kSmall)->Arg(kLarge);
BENCHMARK_CAPTURE(BM_Decode, literal_callbacks, kLiteral, true)->Arg(kSmall)->Arg(kLarge);
BENCHMARK_CAPTURE(BM_Decode, run_memory, kRun, false)->Arg(kSmall)->Arg(kLarge);
BENCHMARK_CAPTURE(BM_Decode, run_callbacks, kRun, true)->Arg(kSmall)->Arg(kLarge);
BENCHMARK_CAPTURE(BM_Decode, edit_memory, kEdit, false)->Arg(kSmall)->Arg(kLarge);
BENCHMARK_CAPTURE(BM_Decode, edit_callbacks, kEdit, true)->Arg(kSmall)->Arg(kLarge);
BENCHMARK_CAPTURE(BM_Decode, history_memory, kHistory, false)->Arg(16 << 10)->Arg(kSmall)->Arg(8 << 20);
BENCHMARK_CAPTURE(BM_Decode, history_callbacks, kHistory, true)->Arg(16 << 10)->Arg(kSmall);

}  // namespace

BENCHMARK_MAIN();
