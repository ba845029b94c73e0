// DeltaIo callbacks over a platform stream.  io->position mirrors the
// stream's offset, so a request that continues where the last one stopped
// needs no seek.
#include <algorithm>
#include <cstdint>

#include "delta/delta.h"
#include "platform/stream.h"

namespace vorn {

namespace {

// Brings the stream to offset; false when that cannot be done.
bool seek_to(DeltaIo* io, int32_t offset) {
  if (offset < 0) return false;
  if (offset == io->position) return true;
  if (plat::kqseek(static_cast<plat::Stream*>(io->stream), offset, 0) != offset) return false;
  io->position = offset;
  return true;
}

// Offsets stay within 32 bits: a transfer ends at 2^31 - 1.
int32_t clamp_count(int32_t n, int32_t offset) { return std::min(n, INT32_MAX - offset); }

}  // namespace

int32_t delta_stream_read(void* buf, int32_t n, int32_t offset, DeltaIo* io) {
  if (!io || !io->stream || n < 0 || !seek_to(io, offset)) return -1;
  ptrdiff_t count = plat::kqread(static_cast<plat::Stream*>(io->stream), buf,
                                 static_cast<size_t>(clamp_count(n, offset)));
  if (count > 0) io->position += static_cast<int32_t>(count);
  return static_cast<int32_t>(count);
}

int32_t delta_stream_write(const void* buf, int32_t n, int32_t offset, DeltaIo* io) {
  if (!io || !io->stream || n < 0 || !seek_to(io, offset)) return -1;
  ptrdiff_t count = plat::kqwrite(static_cast<plat::Stream*>(io->stream), buf,
                                  static_cast<size_t>(clamp_count(n, offset)));
  if (count > 0) io->position += static_cast<int32_t>(count);
  return static_cast<int32_t>(count);
}

}  // namespace vorn
