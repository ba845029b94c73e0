// Writes the seed corpus of delta_decode_fuzz: valid streams of both
// formats, each with its source, in the fuzz target's input layout.
//
//   make_corpus DIR
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "delta/channel.h"
#include "delta/delta.h"
#include "tests/delta/delta_writer.h"
#include "tests/support/bytes.h"

namespace {

using vorn::testing::DeltaWriter;

using vorn::testing::hex;

std::string numbered(size_t n, uint32_t seed) { return vorn::testing::pseudo_random(n, seed, 'a', 26); }

struct Seed {
  const char* name;
  std::string source, delta;
};

std::vector<Seed> seeds() {
  std::vector<Seed> out;
  out.push_back({"worked", "abcdefghij", "kz02" + hex("1B 0A 40 43 00 02 58 59 53 02 61 06 A0 21 00 11 10")});
  out.push_back({"worked_nosource", "", "kz02" + hex("0C 00 40 03 61 62 63 56 03")});
  {
    std::string src = numbered(600, 1);
    DeltaWriter w(1000, 600, 256);
    w.copy(4, 256, 0);
    w.copy(4, 200, 10).add("0123456789").copy(1, 40, 0).add_copy("ab", 4, 6, 2);
    w.copy(4, 200, 50).add("tail").copy(5, 52, 4);
    w.copy(4, 130, 0).add_copy("xyz", 7, 6, 0).copy(4, 92, 100);
    out.push_back({"windows_long_source", src, w.str()});
  }
  {
    DeltaWriter w(30, 6, 10);
    w.copy(4, 6, 0).add("1234").copy(4, 4, 2).copy(5, 6, 4).add("xy").copy(4, 6, 0).add("zw");
    out.push_back({"short_source", "ABCDEF", w.str()});
  }
  {
    DeltaWriter w("kz01", 20, 6, 10);
    w.copy(4, 6, 4).add("1234").copy(4, 6, 4).add("5678");
    out.push_back({"older_segment_before_source", "ABCDEF", w.str()});
  }
  {
    DeltaWriter w(200, 0, 64);
    w.add(numbered(40, 2)).copy(5, 24, 40);
    w.copy(4, 16, 0).add("q").copy(5, 47, 1);
    w.copy(4, 16, 0).copy(5, 48, 16);
    w.copy(4, 8, 8);
    out.push_back({"no_source_windows", "", w.str()});
  }
  {
    DeltaWriter w("kz01", 96, 0, 32);
    w.add("0123456789abcdef").copy(5, 16, 16).copy(4, 8, 0).add(numbered(24, 3)).copy(4, 8, 0).copy(5, 24, 8);
    out.push_back({"older_no_source", "", w.str()});
  }
  {
    std::string src = numbered(2000, 4);
    DeltaWriter w(100, 2000, 4096);
    w.copy(1, 4, 0).copy(2, 5, 0).copy(3, 6, 255).copy(6, 7, 0).copy(7, 8, 3).copy(8, 9, 0).copy(9, 10, 1);
    w.add_copy("a", 4, 4, 100).add_copy("bc", 5, 5, 3).add_copy("def", 6, 6, 0).add_copy("ghij", 7, 7, 2);
    w.copy(1, 5, 5).copy(2, 4, 228).add("0123456789");
    out.push_back({"every_mode", src, w.str()});
  }
  {
    DeltaWriter w(300, 0, 0x7FFFFFFF);
    w.add("z").copy(5, 19, 1).add(numbered(16, 5)).copy(5, 264, 36);
    out.push_back({"largest_window", "", w.str()});
  }
  out.push_back({"empty_target", "abc", "kz02" + hex("00 03 40")});
  return out;
}

vorn::DeltaIo io_over(std::string& bytes) {
  vorn::DeltaIo io;
  io.data = reinterpret_cast<uint8_t*>(bytes.data());
  io.size = static_cast<int32_t>(bytes.size());
  return io;
}

// The target size its header claims.
int32_t target_size(std::string& delta) {
  vorn::DeltaIo io = io_over(delta);
  vorn::IoBuffer in;
  vorn::start_channel(&in, &io);
  char magic[vorn::kMagicSize];
  if (vorn::kz02_format.read_bytes(&in, magic, vorn::kMagicSize) != vorn::kMagicSize) return -1;
  return vorn::kz02_format.get_uint(&in, 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  for (Seed& s : seeds()) {
    // A seed must decode whole, or it teaches the fuzzer nothing valid.
    std::string target(1 << 16, '\0');
    vorn::DeltaIo src = io_over(s.source), tgt = io_over(target), del = io_over(s.delta);
    int32_t count = vorn::delta_decode(&src, &tgt, &del);
    if (count < 0 || count != target_size(s.delta)) {
      std::fprintf(stderr, "%s: seed does not decode (%d)\n", s.name, count);
      return 1;
    }
    std::string bytes;
    bytes.push_back(static_cast<char>(s.source.size() & 0xFF));
    bytes.push_back(static_cast<char>(s.source.size() >> 8));
    bytes += s.source + s.delta;
    std::string path = std::string(argv[1]) + "/" + s.name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
      std::perror(path.c_str());
      return 1;
    }
  }
  return 0;
}
