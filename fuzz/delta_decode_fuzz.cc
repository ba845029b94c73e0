// Feeds arbitrary bytes as source and delta to delta_decode, with each of
// the three sequences in memory or behind the stream-backed callbacks.
//
// Input: two bytes of source length (little-endian), the source, then the
// delta.  Besides the sanitizers' checks, every way of holding the
// sequences must give the same count and the same bytes whenever the
// header's claims fit what was given.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "delta/channel.h"
#include "delta/delta.h"
#include "platform/stream.h"
#include "tests/delta/string_io.h"

namespace {

// Target room.  Decoding through callbacks stores a window before writing
// it, so it runs only when the claimed window fits this too.
constexpr int32_t kRoom = 64 << 10;

struct Header {
  bool ok = false;
  int32_t d = 0, e = 0, f = 0;
};

Header peek_header(std::string& delta) {
  Header h;
  vorn::DeltaIo io;
  io.data = reinterpret_cast<uint8_t*>(delta.data());
  io.size = static_cast<int32_t>(delta.size());
  vorn::IoBuffer in;
  vorn::start_channel(&in, &io);
  char magic[4];
  if (vorn::kz02_format.read_bytes(&in, magic, 4) != 4) return h;
  h.d = vorn::kz02_format.get_uint(&in, 0);
  h.e = vorn::kz02_format.get_uint(&in, 0);
  h.f = vorn::kz02_format.get_uint(&in, 0);
  h.ok = h.d >= 0 && h.e >= 0 && h.f >= 0;
  return h;
}

using vorn::testing::describe;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t source_len = std::min<size_t>(data[0] | data[1] << 8, size - 2);
  std::string source(reinterpret_cast<const char*>(data) + 2, source_len);
  std::string delta(reinterpret_cast<const char*>(data) + 2 + source_len, size - 2 - source_len);

  Header h = peek_header(delta);
  const bool fits = h.ok && h.d <= kRoom && std::min(h.d, h.f) <= kRoom;
  const bool comparable = fits && h.e <= static_cast<int32_t>(source.size());

  bool have_first = false;
  int32_t first_count = 0;
  std::string first_bytes;
  for (int mode = 0; mode < 8; ++mode) {
    const bool source_mem = mode & 1, target_mem = mode & 2, delta_mem = mode & 4;
    if (!target_mem && !fits) continue;
    std::string target(kRoom, '\0');
    std::string src = source, del = delta;
    plat::StreamPtr ss, ts, ds;
    vorn::DeltaIo s = describe(src, source_mem, plat::KQ_MEM_READ, &ss);
    vorn::DeltaIo t = describe(target, target_mem, plat::KQ_MEM_WRITE, &ts);
    vorn::DeltaIo d = describe(del, delta_mem, plat::KQ_MEM_READ, &ds);
    int32_t count = vorn::delta_decode(&s, &t, &d);
    if (count < -1 || count > kRoom || (h.ok && count > h.d)) std::abort();
    if (!comparable) continue;
    std::string produced = target.substr(0, static_cast<size_t>(std::max(count, 0)));
    if (!have_first) {
      have_first = true;
      first_count = count;
      first_bytes = produced;
    } else if (count != first_count || produced != first_bytes) {
      std::abort();  // the way the sequences are held changed the result
    }
  }
  return 0;
}
