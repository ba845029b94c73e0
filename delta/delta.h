// Delta streams: a target byte sequence rebuilt from a source sequence and a
// delta.  The caller describes each of the three sequences with a DeltaIo.
#pragma once

#include <cstdint>

#include "platform/stream.h"

namespace vorn {

struct DeltaIo;

// read(buf, n, offset, io): up to n bytes at offset; count (> 0), 0 at the
// end, -1 on failure.  write(buf, n, offset, io): count written or -1.
using DeltaReadFn = int32_t (*)(void* buf, int32_t n, int32_t offset, DeltaIo* io);
using DeltaWriteFn = int32_t (*)(const void* buf, int32_t n, int32_t offset, DeltaIo* io);

struct DeltaIo {
  int32_t size = 0;            // bytes at data (ignored when data is null)
  uint8_t* data = nullptr;     // the whole sequence in memory, or null
  DeltaReadFn read = nullptr;
  DeltaWriteFn write = nullptr;
  void* stream = nullptr;      // the callbacks' stream
  int32_t position = 0;        // offset at which stream stands
};

// Rebuilds the target from source and delta.  Answers the number of target
// bytes produced, or -1 when refused before the first window.  A count below
// the header's target size is a failed decoding.
int32_t delta_decode(DeltaIo* source, DeltaIo* target, DeltaIo* delta);

// The target size that the header of a delta stream held in memory (size
// bytes at delta) claims, read as the decoders read it: into 32 bits, so
// bits beyond the 32nd are lost.  The magic is not checked.  -1 when the
// header is cut short before the size ends or the size reads as negative.
int32_t delta_target_size(const uint8_t* delta, int64_t size);

// Stream-backed callbacks over a plat::Stream held in io->stream: seek only
// when offset differs from io->position.
int32_t delta_stream_read(void* buf, int32_t n, int32_t offset, DeltaIo* io);
int32_t delta_stream_write(const void* buf, int32_t n, int32_t offset, DeltaIo* io);

}  // namespace vorn
