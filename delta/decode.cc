// The window loop shared by both stream formats: header checks, buffers,
// the source segment of every window, and the hand-over of each finished
// window to the target.
#include <algorithm>
#include <cstring>

#include "delta/buffer.h"
#include "delta/channel.h"
#include "delta/delta.h"
#include "delta/window.h"

namespace vorn {

namespace {

// Reads n bytes at offset of from into buf, growing buf as they arrive.
bool fill_buffer(GrowBuffer* buf, DeltaIo* from, int32_t n, int32_t offset) {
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

template <class State, class Format>
int32_t run_decode(DeltaIo* source, DeltaIo* target, DeltaIo* delta, const Format& fmt,
                   bool older, int32_t (*decode)(State*)) {
  if (!target || (!target->data && !target->write)) return -1;
  if (!delta || (!delta->data && !delta->read)) return -1;

  State st;
  start_channel(&st.in, delta);
  st.source = source;
  st.target = target;

  char magic[kMagicSize];
  if (fmt.read_bytes(&st.in, magic, kMagicSize) != kMagicSize) return -1;
  if (std::memcmp(magic, fmt.magic, kMagicSize) != 0) {
    // Not this format: the older decoder starts afresh from the first byte.
    return older ? -1 : delta_decode_v1(source, target, delta);
  }

  const int32_t d = fmt.get_uint(&st.in, 0);  // target size
  if (d < 0 || (target->data && target->size < d)) return -1;
  const int32_t e = fmt.get_uint(&st.in, 0);  // source size
  if (e < 0) return -1;
  if (e > 0) {
    if (!source || (source->data && source->size < e) || (!source->data && !source->read)) return -1;
  }
  const int32_t f = fmt.get_uint(&st.in, 0);  // window size
  // A window of 0 bytes would never advance the loop.
  if (f < 0 || (f == 0 && d > 0)) return -1;

  st.no_source = e == 0;

  // Buffers for the descriptors that are not in memory.  They grow as bytes
  // arrive, so a window size of up to 2^31 - 1 costs only what the stream
  // really produces.
  int32_t window_size = target->data ? 0 : std::min(f, d);
  int32_t segment_size = 0;
  if (e > 0) {
    if (!source->data) segment_size = std::min(e, f);
  } else if (!target->data && d > f) {
    segment_size = f / 4;
  }
  GrowBuffer window, segment;
  if (window_size > 0 && window.start(window_size)) st.tgt_owned = 1;
  if (segment_size > 0 && segment.start(segment_size)) st.src_owned = 1;

  const int32_t h = f / 4;
  int32_t loaded_first = -1, loaded_count = -1;  // the source bytes in the segment buffer
  int32_t p = 0;
  while (p < d) {
    st.tgt_offset = p;

    if (e > 0) {
      // A window starting inside the source sees the source bytes that line
      // up with it; later windows keep the last segment.
      if (p < e) {
        int32_t m, len;
        if (older) {
          m = std::min(p, e - f);  // before the source when it is shorter than a window
          len = f;
        } else {
          m = e <= f ? 0 : std::min(p, e - f);
          len = std::min(f, e - m);
        }
        st.src_offset = m;
        st.src_len = len;
        st.src_lead = std::max(0, -m);
        const int32_t first = m + st.src_lead;  // segment bytes that lie in the source
        const int32_t count = len - st.src_lead;
        if (source->data) {
          st.src_data = source->data + first;
        } else if (st.src_owned) {
          if (first != loaded_first || count != loaded_count) {
            loaded_first = loaded_count = -1;
            if (!fill_buffer(&segment, source, count, first)) break;
            loaded_first = first;
            loaded_count = count;
          }
          st.src_data = segment.data;
        } else {
          st.src_data = nullptr;
        }
      }
    } else {
      // Without a source, a later window refers to the h target bytes just
      // before it.
      st.src_offset = 0;
      st.src_lead = 0;
      if (p == 0) {
        st.src_len = 0;
        st.src_data = nullptr;
      } else {
        st.src_len = h;
        if (target->data) {
          st.src_data = target->data + (p - h);
        } else if (st.src_owned) {
          if (st.tgt_owned) {
            // The window buffer still holds the previous window, f bytes.
            if (!segment.reserve(h)) break;
            std::memcpy(segment.data, window.data + (f - h), static_cast<size_t>(h));
          } else if (!fill_buffer(&segment, target, h, p - h)) {
            break;
          }
          st.src_data = segment.data;
        } else {
          st.src_data = nullptr;
        }
      }
    }

    st.tgt_len = std::min(d - p, f);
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

    reset_caches(&st);
    if (decode(&st) < 0) break;
    if (!target->data && st.tgt_owned &&
        target->write(window.data, st.tgt_len, p, target) != st.tgt_len) {
      break;
    }
    p += st.tgt_len;
  }
  return p;
}

}  // namespace

int32_t delta_decode(DeltaIo* source, DeltaIo* target, DeltaIo* delta) {
  return run_decode<DecodeState>(source, target, delta, kz02_format, false, &decode_window);
}

int32_t delta_decode_v1(DeltaIo* source, DeltaIo* target, DeltaIo* delta) {
  return run_decode<DecodeStateV1>(source, target, delta, kz01_format, true, &decode_window_v1);
}

}  // namespace vorn
