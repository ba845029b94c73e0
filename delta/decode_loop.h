// The window loop shared by both stream formats: the header checks, the
// buffers, the source segment of every window, the placing of each window
// and the hand-over of each finished window to the target.  A format
// supplies its state, its channel table, its row of the segment rule and
// its window decoder (delta/decode.cc for "kz02", delta/kz01.cc for "kz01").
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "delta/buffer.h"
#include "delta/channel.h"
#include "delta/delta.h"
#include "delta/format.h"
#include "delta/window.h"

namespace vorn {

// What the window loop needs of a format.
template <class State, class Table>
struct DecoderOf {
  const Table& table;       // the delta channel's operations, and the magic
  SourceRule source_rule;   // the segment of a window that starts inside the source
  int32_t (*decode_window)(State* st);
  // Decodes a stream whose magic is not this format's, starting afresh from
  // its first byte; null to refuse such streams.
  int32_t (*other_magic)(DeltaIo* source, DeltaIo* target, DeltaIo* delta);
};

namespace decode_detail {

// Reads n bytes at offset of from into buf, growing buf as they arrive.
inline bool fill_buffer(GrowBuffer* buf, DeltaIo* from, int32_t n, int32_t offset) {
  if (!from || !from->read) return false;
  int32_t got = 0;
  while (got < n) {
    if (got == buf->room && !buf->reserve(std::min<int64_t>(n, int64_t{buf->room} * 2))) return false;
    int32_t want = std::min(n, buf->room) - got;
    int32_t count = from->read(buf->data + got, want, offset + got, from);
    if (count <= 0 || count > want) return false;
    got += count;
  }
  return true;
}

enum class HeaderCheck { ok, refused, other_magic };

// Reads the magic and the header from st->in and checks them against the
// descriptors.
template <class State, class Table>
HeaderCheck check_header(State* st, const Table& table, StreamHeader* h) {
  char magic[kMagicSize];
  if (table.read_bytes(&st->in, magic, kMagicSize) != kMagicSize) return HeaderCheck::refused;
  if (std::memcmp(magic, table.magic, kMagicSize) != 0) return HeaderCheck::other_magic;
  if (!read_header_sizes([&] { return table.get_uint(&st->in, 0); }, h)) return HeaderCheck::refused;
  const DeltaIo* source = st->source;
  const DeltaIo* target = st->target;
  if (target->data && target->size < h->target_size) return HeaderCheck::refused;
  if (h->source_size > 0 &&
      (!source || (source->data && source->size < h->source_size) || (!source->data && !source->read)))
    return HeaderCheck::refused;
  // A window of 0 bytes would never advance the loop.
  if (h->window_size == 0 && h->target_size > 0) return HeaderCheck::refused;
  return HeaderCheck::ok;
}

// One decoding call past its header: the state, the header and the buffers
// for the descriptors that are not in memory.
template <class State>
struct Decoding {
  State st;
  StreamHeader h;
  SourceRule source_rule = nullptr;
  GrowBuffer window;   // the window, when the target is not in memory
  GrowBuffer segment;  // the source segment, when its bytes are not in memory
  // The source bytes the segment buffer holds: first offset and count.
  int32_t loaded_first = -1;
  int32_t loaded_count = -1;

  // Sets up the buffers.  They grow as bytes arrive, so a window size of up
  // to 2^31 - 1 costs only what the stream really produces.  An allocation
  // that fails is no error: the window decoder then moves the bytes through
  // the callbacks.
  void start_buffers() {
    const int32_t d = h.target_size, e = h.source_size, f = h.window_size;
    st.no_source = e == 0;
    int32_t window_size = st.target->data ? 0 : std::min(f, d);
    int32_t segment_size = 0;
    if (e > 0) {
      if (!st.source->data) segment_size = std::min(e, f);
    } else if (!st.target->data && d > f) {
      segment_size = earlier_text_length(f);
    }
    if (window_size > 0 && window.start(window_size)) st.tgt_owned = 1;
    if (segment_size > 0 && segment.start(segment_size)) st.src_owned = 1;
  }

  // Chooses the source segment of the window at p; false when its bytes
  // cannot be had, which ends the decoding.
  bool choose_segment(int32_t p) {
    Segment seg;
    if (!window_segment(source_rule, h.source_size, h.window_size, p, &seg)) return true;  // kept
    return st.no_source ? earlier_text(seg) : source_segment(seg);
  }

  // A segment of the source.  It may start before the source (an older
  // stream whose source is shorter than a window): those addresses are
  // refused, and only the bytes inside the source are held.
  bool source_segment(const Segment& seg) {
    DeltaIo* source = st.source;
    st.src_offset = seg.start;
    st.src_len = seg.length;
    st.src_lead = std::max(0, -seg.start);
    const int32_t first = seg.start + st.src_lead;
    const int32_t count = seg.length - st.src_lead;
    if (source->data) {
      st.src_data = source->data + first;
    } else if (st.src_owned) {
      if (first != loaded_first || count != loaded_count) {
        loaded_first = loaded_count = -1;
        if (!fill_buffer(&segment, source, count, first)) return false;
        loaded_first = first;
        loaded_count = count;
      }
      st.src_data = segment.data;
    } else {
      st.src_data = nullptr;  // read through the source's callback
    }
    return true;
  }

  // Without a source: the target text just before the window, seg.
  bool earlier_text(const Segment& seg) {
    DeltaIo* target = st.target;
    st.src_offset = 0;
    st.src_lead = 0;
    st.src_len = seg.length;
    if (seg.length == 0) {
      st.src_data = nullptr;
    } else if (target->data) {
      st.src_data = target->data + seg.start;
    } else if (st.src_owned) {
      if (st.tgt_owned) {
        // The window buffer still holds the previous window, f bytes.
        if (!segment.reserve(seg.length)) return false;
        std::memcpy(segment.data, window.data + (h.window_size - seg.length),
                    static_cast<size_t>(seg.length));
      } else if (!fill_buffer(&segment, target, seg.length, seg.start)) {
        return false;
      }
      st.src_data = segment.data;
    } else {
      st.src_data = nullptr;  // read back through the target's callback
    }
    return true;
  }

  // Places the window at p: in the target, in the window buffer, or nowhere
  // (its bytes then go straight to the target's callback).
  void place_window(int32_t p) {
    DeltaIo* target = st.target;
    st.tgt_offset = p;
    st.tgt_len = std::min(h.target_size - p, h.window_size);
    if (target->data) {
      st.tgt_data = target->data + p;
      st.window = nullptr;
    } else if (st.tgt_owned) {
      st.tgt_data = window.data;
      st.window = &window;
      st.tgt_room = window.room;
    } else {
      st.tgt_data = nullptr;
      st.window = nullptr;
    }
  }

  // Hands a finished window that lies in the window buffer to the target.
  bool write_window(int32_t p) {
    DeltaIo* target = st.target;
    if (target->data || !st.tgt_owned) return true;
    return target->write(window.data, st.tgt_len, p, target) == st.tgt_len;
  }
};

}  // namespace decode_detail

// Decodes a stream of the given format: the contract of delta_decode.
template <class State, class Table>
int32_t decode_stream(DeltaIo* source, DeltaIo* target, DeltaIo* delta, const DecoderOf<State, Table>& fmt) {
  if (!target || (!target->data && !target->write)) return -1;
  if (!delta || (!delta->data && !delta->read)) return -1;

  decode_detail::Decoding<State> run;
  State& st = run.st;
  start_channel(&st.in, delta);
  st.source = source;
  st.target = target;
  run.source_rule = fmt.source_rule;

  switch (decode_detail::check_header(&st, fmt.table, &run.h)) {
    case decode_detail::HeaderCheck::ok:
      break;
    case decode_detail::HeaderCheck::refused:
      return -1;
    case decode_detail::HeaderCheck::other_magic:
      return fmt.other_magic ? fmt.other_magic(source, target, delta) : -1;
  }
  run.start_buffers();

  int32_t p = 0;
  while (p < run.h.target_size) {
    if (!run.choose_segment(p)) break;
    run.place_window(p);
    reset_caches(&st);
    if (fmt.decode_window(&st) < 0) break;
    if (!run.write_window(p)) break;
    p += st.tgt_len;
  }
  return p;
}

}  // namespace vorn
