// Window decoding: the per-call decoder state and the instruction
// interpreter that produces one window of the target.
//
// Within a window, address a below src_len is byte a of the source segment,
// and address a at or above src_len is byte a - src_len of the window
// itself.  Instructions: ADD (literal bytes from the delta), COPY (bytes
// found at an address) and ADD+COPY, with addresses coded against the same
// cache (768 recent addresses, indexed by address mod 768) and the near
// cache (the last 4 addresses, as a ring).
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "delta/buffer.h"
#include "delta/channel.h"
#include "delta/delta.h"

namespace vorn {

constexpr int32_t kSameSize = 768;
constexpr int32_t kNearSize = 4;

// Cache contents at the start of a window.
extern const std::array<int32_t, kSameSize> kSameStart;  // 128 + i
extern const std::array<int32_t, kNearSize> kNearStart;  // 256, 512, 768, 1024

// The state of one decoding call.  LocalSize is the delta channel's buffer,
// ScratchSize the buffer for moves from one callback to another and thus
// the piece size of such moves.
template <int32_t LocalSize, int32_t ScratchSize>
struct DecodeStateOf {
  IoBufferOf<LocalSize> in;   // channel over the delta
  DeltaIo* source = nullptr;  // may be null when the stream has no source
  DeltaIo* target = nullptr;
  uint8_t* src_data = nullptr;  // the source segment in memory, or null
  int32_t src_len = 0;          // length of the segment (addresses 0 .. src_len-1)
  uint8_t* tgt_data = nullptr;  // the window in memory, or null
  int32_t tgt_len = 0;          // length of the window
  int32_t src_offset = 0;       // offset in the source of segment address 0
  int32_t tgt_offset = 0;       // offset in the target of the window's first byte
  uint8_t scratch[ScratchSize];
  uint8_t src_owned = 0;  // the source buffer was allocated by this call
  uint8_t tgt_owned = 0;  // the window buffer was allocated by this call
  uint8_t no_source = 0;  // the stream has no source: segments are earlier target text
  int32_t same[kSameSize];
  int32_t near[kNearSize];
  int32_t near_slot = 0;  // near entry written last
  // Segment addresses that lie before the start of the source (an older
  // stream's source shorter than its window).  src_data holds the byte of
  // address src_lead; those addresses are refused.
  int32_t src_lead = 0;
  // When tgt_data is the window buffer: that buffer, which grows on demand,
  // and the bytes it can hold now.  Null when tgt_data holds the whole window.
  GrowBuffer* window = nullptr;
  int32_t tgt_room = 0;

  static constexpr int32_t kPiece = ScratchSize;
};

using DecodeState = DecodeStateOf<1024, 1024>;  // current format
using DecodeStateV1 = DecodeStateOf<512, 128>;  // older format

// Resets both address caches, as at the start of every window:
// same[i] = 128 + i, near = 256, 512, 768, 1024, next update to near[0].
template <class State>
void reset_caches(State* st) {
  std::memcpy(st->same, kSameStart.data(), sizeof st->same);
  std::memcpy(st->near, kNearStart.data(), sizeof st->near);
  st->near_slot = kNearSize - 1;
}

// Decodes one window of a current-format stream as the driver set it up in
// st: 0 when all tgt_len bytes are produced, -1 on any failure (bytes of
// the window may then have been stored).  Reads nothing past the
// instruction that completes the window.
int32_t decode_window(DecodeState* st);

// The same for an older-format stream: the delta goes through the "kz01"
// channel and callback moves go in pieces of 128 bytes.
int32_t decode_window_v1(DecodeStateV1* st);

// Decodes an older-format ("kz01") stream; the contract of delta_decode.
// Answers -1 for any stream whose magic is not "kz01".
int32_t delta_decode_v1(DeltaIo* source, DeltaIo* target, DeltaIo* delta);

}  // namespace vorn
