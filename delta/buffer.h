// Heap buffers of the decoders: the window buffer and the source buffer.
// A buffer is sized by a delta header, which is outside input, so it is
// allocated in steps as bytes really arrive instead of all at once: a few
// header bytes that claim a 2 GiB window take no more memory than the bytes
// the stream then produces.
#pragma once

#include <cstdint>

namespace vorn {

// Largest buffer limit the decoders accept.  A buffer whose limit exceeds
// it is not made, and the decoder moves its bytes through the callbacks as
// it does when an allocation fails.  Tests lower it to reach those paths.
extern int64_t delta_buffer_cap;

struct GrowBuffer {
  uint8_t* data = nullptr;  // the bytes, or null before start()
  int32_t room = 0;         // bytes allocated at data
  int32_t limit = 0;        // the most the buffer may grow to

  GrowBuffer() = default;
  GrowBuffer(const GrowBuffer&) = delete;
  GrowBuffer& operator=(const GrowBuffer&) = delete;
  ~GrowBuffer();

  // Allocates the first step of a buffer that may grow to limit bytes.
  // False, leaving the buffer empty, when limit is 0 or less, above
  // delta_buffer_cap, or the allocation fails.
  bool start(int32_t limit);
  // Makes room for need bytes (need <= limit), keeping the bytes held.
  // False when need exceeds the limit or the allocation fails.
  bool reserve(int64_t need);
};

}  // namespace vorn
