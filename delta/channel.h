// The buffered channel over a delta stream, its variable-length unsigned
// integers, and the format tables of the two stream formats.
//
// A channel serves one DeltaIo.  When the descriptor holds its bytes in
// memory the channel works on them in place (memory mode); otherwise it
// moves them through its own local buffer and the descriptor's callbacks
// (buffer mode).  The current format ("kz02") uses a 1024-byte local buffer,
// the older one ("kz01", delta/kz01.h) 512 bytes.
#pragma once

#include <cstdint>

#include "delta/delta.h"
#include "delta/format.h"

namespace vorn {

template <int32_t LocalSize>
struct IoBufferOf {
  uint8_t* cur = nullptr;   // next byte to read; when writing, next free byte
  uint8_t* end = nullptr;   // end of the valid bytes, or of the room
  uint8_t* base = nullptr;  // the descriptor's data or local; null until first use
  int32_t capacity = 0;     // size of the buffer at base
  int32_t offset = 0;       // offset of the next callback transfer
  DeltaIo* io = nullptr;    // the descriptor served
  uint8_t local[LocalSize];

  static constexpr int32_t kLocalSize = LocalSize;
};

using IoBuffer = IoBufferOf<1024>;  // current format

// Resets a channel to its start state over io.
template <int32_t N>
void start_channel(IoBufferOf<N>* buf, DeltaIo* io) {
  buf->cur = buf->end = buf->base = nullptr;
  buf->capacity = 0;
  buf->offset = 0;
  buf->io = io;
}

// Refills the read buffer: the number of bytes now available; 0 or less at
// the end of the data or on failure (the channel is then unchanged).
template <int32_t N>
int32_t channel_fill(IoBufferOf<N>* buf);

// Writes out the write buffer: the room now available, or -1 when the write
// callback fails or does not take every byte.
template <int32_t N>
int32_t channel_flush(IoBufferOf<N>* buf);

// Reads one variable-length integer (platform/varint.h).  first is 0, or a
// first byte of 128 or more already taken from the channel.  Bits beyond the 32nd are lost; -1 when
// the data ends first.  A result that reads as negative is the caller's
// to reject.
template <int32_t N>
int32_t channel_get_uint(IoBufferOf<N>* buf, int32_t first);

// Writes value (taken as unsigned) in its shortest form: the byte count, or
// -1 when there is no room for all of it.
template <int32_t N>
int32_t channel_put_uint(IoBufferOf<N>* buf, uint32_t value);

// Copies up to n bytes into dst; fewer only at the end of the data or on
// failure.
template <int32_t N>
int32_t channel_read_bytes(IoBufferOf<N>* buf, void* dst, int32_t n);

// Takes up to n bytes from src; fewer only when the room runs out or a
// flush fails.
template <int32_t N>
int32_t channel_write_bytes(IoBufferOf<N>* buf, const void* src, int32_t n);

// Next byte of the channel, or -1 when it is missing.
template <int32_t N>
inline int take_byte(IoBufferOf<N>* buf) {
  if (buf->end - buf->cur > 0) return *buf->cur++;
  if (channel_fill(buf) > 0) return *buf->cur++;
  return -1;
}

// The operations of one stream format.
template <class Buffer>
struct DeltaFormatOf {
  const char* magic;  // kMagicSize characters
  int32_t (*fill)(Buffer* buf);
  int32_t (*flush)(Buffer* buf);
  int32_t (*get_uint)(Buffer* buf, int32_t first);
  int32_t (*put_uint)(Buffer* buf, uint32_t value);
  int32_t (*read_bytes)(Buffer* buf, void* dst, int32_t n);
  int32_t (*write_bytes)(Buffer* buf, const void* src, int32_t n);
};

// The table of the channel with an N-byte local buffer, under magic.
template <int32_t N>
constexpr DeltaFormatOf<IoBufferOf<N>> channel_table(const char* magic) {
  return {magic,
          &channel_fill<N>,
          &channel_flush<N>,
          &channel_get_uint<N>,
          &channel_put_uint<N>,
          &channel_read_bytes<N>,
          &channel_write_bytes<N>};
}

using DeltaFormat = DeltaFormatOf<IoBuffer>;

inline constexpr DeltaFormat kz02_format = channel_table<1024>(kCurrentMagic);

}  // namespace vorn
