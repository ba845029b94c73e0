/*
 * Moves bytes between the coders and a DeltaIo, in place when the descriptor holds its bytes,
 * otherwise through the local buffer and the callbacks. The integer and bulk routines work on the
 * span from cur to end and turn to channel_fill or channel_flush only when it runs short. Reading
 * and writing share cur, end and offset, so a channel serves one direction. In buffer mode,
 * written bytes reach the callback only at a flush, so a writer must finish with channel_flush.
 */
#include "delta/channel.h"

#include <algorithm>
#include <cstring>

#include "platform/varint.h"

namespace vorn {

namespace {

// Sets up the buffer on first use: the descriptor's own bytes when it has
// them, the local buffer otherwise.
template <int32_t N>
void setup(IoBufferOf<N>* buf) {
  if (buf->base) return;
  if (buf->io->data) {
    buf->base = buf->io->data;
    buf->capacity = std::max<int32_t>(buf->io->size, 0);
  } else {
    buf->base = buf->local;
    buf->capacity = N;
  }
  buf->cur = buf->base;
  buf->end = buf->base + buf->capacity;
}

template <int32_t N>
bool memory_mode(const IoBufferOf<N>* buf) {
  // A null base would also pass for memory mode, so setup must run first.
  return buf->base != buf->local;
}

}  // namespace

template <int32_t N>
int32_t channel_fill(IoBufferOf<N>* buf) {
  setup(buf);
  if (memory_mode(buf)) return static_cast<int32_t>(buf->end - buf->cur);
  if (!buf->io->read) return -1;
  // Offsets are 32-bit: a stream ends at 2^31 - 1 bytes.
  int32_t want = std::min(buf->capacity, INT32_MAX - buf->offset);
  if (want <= 0) return 0;
  // The read lands at base, over any bytes not yet taken, so callers fill only once cur has
  // reached end.
  int32_t got = buf->io->read(buf->base, want, buf->offset, buf->io);
  if (got <= 0) return got;
  if (got > want) return -1;  // a callback that claims more than it was given
  buf->offset += got;
  buf->cur = buf->base;
  buf->end = buf->base + got;
  return got;
}

template <int32_t N>
int32_t channel_flush(IoBufferOf<N>* buf) {
  setup(buf);
  if (memory_mode(buf)) return static_cast<int32_t>(buf->end - buf->cur);
  auto pending = static_cast<int32_t>(buf->cur - buf->base);
  if (pending > 0) {
    // Compared by subtraction because offset + pending could itself overflow.
    if (!buf->io->write || pending > INT32_MAX - buf->offset) return -1;
    if (buf->io->write(buf->base, pending, buf->offset, buf->io) != pending) return -1;
    buf->offset += pending;
    // end still marks the full capacity, so moving cur back frees the whole buffer.
    buf->cur = buf->base;
  }
  return buf->capacity;
}

template <int32_t N>
int32_t channel_get_uint(IoBufferOf<N>* buf, int32_t first) {
  const plat::VarUint v =
      plat::read_var_uint([buf] { return take_byte(buf); }, static_cast<uint32_t>(first) & 0x7F);
  if (!v.complete) return -1;
  // The groups shifted out past bit 31 are dropped.
  return static_cast<int32_t>(static_cast<uint32_t>(v.low));
}

template <int32_t N>
int32_t channel_put_uint(IoBufferOf<N>* buf, uint32_t value) {
  // Sizing the integer first means a failure leaves no part of it stored.
  const int count = plat::var_uint_size(value);
  // A memory-mode flush reports the room left without making more.
  if (buf->end - buf->cur < count && channel_flush(buf) < count) return -1;
  buf->cur += plat::write_var_uint(value, buf->cur);
  return count;
}

template <int32_t N>
int32_t channel_read_bytes(IoBufferOf<N>* buf, void* dst, int32_t n) {
  auto* out = static_cast<uint8_t*>(dst);
  int32_t done = 0;
  while (done < n) {
    if (buf->end - buf->cur <= 0 && channel_fill(buf) <= 0) break;
    // With a 1024-byte buffer and full reads, n = 1500 is copied as 1024, then 476.
    auto k = static_cast<int32_t>(std::min<int64_t>(buf->end - buf->cur, n - done));
    std::memcpy(out + done, buf->cur, static_cast<size_t>(k));
    buf->cur += k;
    done += k;
  }
  return done;
}

template <int32_t N>
int32_t channel_write_bytes(IoBufferOf<N>* buf, const void* src, int32_t n) {
  const auto* in = static_cast<const uint8_t*>(src);
  int32_t done = 0;
  while (done < n) {
    // On a fresh channel cur and end are both null, so this first flush writes nothing and only
    // sets up the buffer.
    if (buf->end - buf->cur <= 0 && channel_flush(buf) <= 0) break;
    auto k = static_cast<int32_t>(std::min<int64_t>(buf->end - buf->cur, n - done));
    std::memcpy(buf->cur, in + done, static_cast<size_t>(k));
    buf->cur += k;
    done += k;
  }
  return done;
}

#define VORN_CHANNEL_INSTANCES(N)                                           \
  template int32_t channel_fill<N>(IoBufferOf<N>*);                         \
  template int32_t channel_flush<N>(IoBufferOf<N>*);                        \
  template int32_t channel_get_uint<N>(IoBufferOf<N>*, int32_t);            \
  template int32_t channel_put_uint<N>(IoBufferOf<N>*, uint32_t);           \
  template int32_t channel_read_bytes<N>(IoBufferOf<N>*, void*, int32_t);   \
  template int32_t channel_write_bytes<N>(IoBufferOf<N>*, const void*, int32_t);

// The templates are defined here, so a further buffer size needs its own line.
VORN_CHANNEL_INSTANCES(1024)  // current format
VORN_CHANNEL_INSTANCES(512)   // older format (delta/kz01.h)

#undef VORN_CHANNEL_INSTANCES

}  // namespace vorn
