// DeltaIo callbacks over a std::string, for tests that need a target that
// can be read back, failing callbacks, or a record of the calls made.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "delta/delta.h"
#include "platform/stream.h"

namespace vorn::testing {

struct StringSeq {
  struct Call {
    char op;  // 'r' or 'w'
    int32_t n, offset;
    bool operator==(const Call&) const = default;
  };
  std::string bytes;
  std::vector<Call> calls;
  int32_t fail_after = -1;  // calls answered before every later one fails
};

inline bool string_io_fails(StringSeq* s) {
  if (s->fail_after < 0) return false;
  if (s->fail_after == 0) return true;
  --s->fail_after;
  return false;
}

inline int32_t string_read(void* buf, int32_t n, int32_t offset, DeltaIo* io) {
  auto* s = static_cast<StringSeq*>(io->stream);
  s->calls.push_back({'r', n, offset});
  if (string_io_fails(s) || offset < 0) return -1;
  if (static_cast<size_t>(offset) >= s->bytes.size()) return 0;
  size_t k = std::min(static_cast<size_t>(n), s->bytes.size() - static_cast<size_t>(offset));
  std::memcpy(buf, s->bytes.data() + offset, k);
  return static_cast<int32_t>(k);
}

inline int32_t string_write(const void* buf, int32_t n, int32_t offset, DeltaIo* io) {
  auto* s = static_cast<StringSeq*>(io->stream);
  s->calls.push_back({'w', n, offset});
  if (string_io_fails(s) || offset < 0) return -1;
  size_t end = static_cast<size_t>(offset) + static_cast<size_t>(n);
  if (s->bytes.size() < end) s->bytes.resize(end);
  std::memcpy(s->bytes.data() + offset, buf, static_cast<size_t>(n));
  return n;
}

// A descriptor whose callbacks serve seq.
inline DeltaIo string_io(StringSeq* seq, bool readable = true, bool writable = true) {
  DeltaIo io;
  io.read = readable ? &string_read : nullptr;
  io.write = writable ? &string_write : nullptr;
  io.stream = seq;
  return io;
}

// A descriptor over bytes held in memory.
inline DeltaIo memory_io(std::string& bytes) {
  DeltaIo io;
  io.data = reinterpret_cast<uint8_t*>(bytes.data());
  io.size = static_cast<int32_t>(bytes.size());
  return io;
}

// A descriptor for bytes: in memory, or through the stream-backed callbacks
// over a memory stream (flags plat::KQ_MEM_READ or KQ_MEM_WRITE), which
// *stream then owns.
inline DeltaIo describe(std::string& bytes, bool in_memory, int flags, plat::StreamPtr* stream) {
  DeltaIo io;
  io.size = static_cast<int32_t>(bytes.size());
  io.read = &delta_stream_read;
  io.write = &delta_stream_write;
  if (in_memory) {
    io.data = reinterpret_cast<uint8_t*>(bytes.data());
  } else {
    stream->reset(plat::kqnew(bytes.data(), bytes.size(), flags));
    io.stream = stream->get();
  }
  return io;
}

}  // namespace vorn::testing
