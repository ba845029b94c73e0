// The window interpreter for the common case of a decoding whose delta,
// target and source segment are all in memory (revget rebuilds a version
// this way).  The work is done in delta/window_memory.cc; this header hands
// it a window of either format's decoder state.
//
// It accepts and refuses exactly what the general interpreter in
// delta/window.h does, and produces the same bytes.
#pragma once

#include <cstdint>

namespace vorn {

// One window whose every byte moves within memory: the instruction bytes,
// the target window, the source segment and the address caches, which the
// decoding reads and updates in place.
struct MemoryWindow {
  const uint8_t* delta = nullptr;  // next instruction byte; moves past those taken
  const uint8_t* delta_end = nullptr;
  uint8_t* out = nullptr;  // the window, tgt_len bytes
  int32_t tgt_len = 0;
  // Segment address a (src_lead <= a < src_len) is the byte at
  // src_data + (a - src_lead); those below src_lead are refused.
  const uint8_t* src_data = nullptr;
  int32_t src_len = 0;
  int32_t src_lead = 0;
  int32_t* same = nullptr;  // the caches of delta/format.h
  int32_t* near = nullptr;
  int32_t* near_slot = nullptr;
};

// From a segment this long on, the in-memory decoding takes its far path,
// which stores each COPY's bytes a little after its source is prefetched.
constexpr int64_t kFarSegment = 256 << 10;

// Decodes the window w describes as run_window does: 0 when its tgt_len
// bytes are produced, -1 on any failure (bytes of the window may then have
// been stored).  Reads nothing past the instruction that completes it.
int32_t run_memory_window(MemoryWindow* w);

// True when the window's every byte moves within memory: the delta is read
// in place, the target holds the whole window, and the segment is in memory
// (or empty).
template <class State>
static bool window_in_memory(const State* st) {
  return st->in.io && st->in.io->data && st->in.base == st->in.io->data && st->tgt_data && !st->window &&
         (st->src_data || st->src_len == 0);
}

// run_memory_window over the window of a window_in_memory state.  The
// delta's read position moves past the instructions taken, as the
// channel's would.
template <class State>
static int32_t run_window_in_memory(State* st) {
  MemoryWindow w;
  w.delta = st->in.cur;
  w.delta_end = st->in.end;
  w.out = st->tgt_data;
  w.tgt_len = st->tgt_len;
  w.src_data = st->src_data;
  w.src_len = st->src_len;
  w.src_lead = st->src_lead;
  w.same = st->same;
  w.near = st->near;
  w.near_slot = &st->near_slot;
  const int32_t result = run_memory_window(&w);
  st->in.cur = const_cast<uint8_t*>(w.delta);
  return result;
}

}  // namespace vorn
