// The buffered channel over a delta stream, its variable-length unsigned
// integers, and the format tables of the two stream formats.
//
// A channel serves one DeltaIo.  When the descriptor holds its bytes in
// memory the channel works on them in place (memory mode); otherwise it
// moves them through its own local buffer and the descriptor's callbacks
// (buffer mode).  The current format ("kz02") uses a 1024-byte local buffer,
// the older one ("kz01") 512 bytes.
#pragma once

#include <cstdint>

#include "delta/delta.h"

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

using IoBuffer = IoBufferOf<1024>;    // current format
using IoBufferV1 = IoBufferOf<512>;   // older format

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

// Reads one integer (7-bit groups, most significant first, bit 0x80 on
// every byte but the last).  first is 0, or a first byte of 128 or more
// already taken from the channel.  Bits beyond the 32nd are lost; -1 when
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
  char magic[8];
  int32_t (*fill)(Buffer* buf);
  int32_t (*flush)(Buffer* buf);
  int32_t (*get_uint)(Buffer* buf, int32_t first);
  int32_t (*put_uint)(Buffer* buf, uint32_t value);
  int32_t (*read_bytes)(Buffer* buf, void* dst, int32_t n);
  int32_t (*write_bytes)(Buffer* buf, const void* src, int32_t n);
};

using DeltaFormat = DeltaFormatOf<IoBuffer>;
using DeltaFormatV1 = DeltaFormatOf<IoBufferV1>;

// Length of a magic string.
constexpr int32_t kMagicSize = 4;

inline constexpr DeltaFormat kz02_format = {
    "kz02",
    &channel_fill<1024>,
    &channel_flush<1024>,
    &channel_get_uint<1024>,
    &channel_put_uint<1024>,
    &channel_read_bytes<1024>,
    &channel_write_bytes<1024>,
};

inline constexpr DeltaFormatV1 kz01_format = {
    "kz01",
    &channel_fill<512>,
    &channel_flush<512>,
    &channel_get_uint<512>,
    &channel_put_uint<512>,
    &channel_read_bytes<512>,
    &channel_write_bytes<512>,
};

}  // namespace vorn
