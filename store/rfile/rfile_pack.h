// Packing an rfile's appended area: the delta streams that check-ins left
// behind their records move in front of the area, and the records close up
// behind them, so that a reader walking the records touches a few pages at
// the end of the file instead of every page of it.
//
// The packed file holds, in this order:
//   1. the bytes in front of the appended area, as they were, except the
//      header's append_offset word;
//   2. the delta streams of the appended area's VR_INLINE records with
//      data_size > 0, in record order, byte for byte;
//   3. the appended area's records in the same order, one after another:
//      each record whose delta moved has VR_INLINE cleared and data_offset
//      naming the delta's new place; every other record (markers, aliases,
//      inline records without data) is byte for byte as it was.  The new
//      append_offset is where this run starts; it runs to the end.
// So the records, their order and their areas stay what they were, and so
// does every version's text; records appended later go behind the run as
// before, in the same order relative to it.
//
// This part works on streams and byte sinks alone; putting the packed file
// in place of the old one belongs to the writer (revput).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/stream.h"
#include "store/rfile/rfile.h"

namespace vorn {

// When a writer packs: once the appended area's inline delta bytes reach
// kPackFromBytes and 1/kPackShare of the rfile's size.  Each pack empties
// the area of inline data, so a history is rewritten whole only each time
// it has grown by an eighth: the bytes rewritten stay within a small
// multiple of the final size.
constexpr int64_t kPackFromBytes = int64_t{64} << 10;
constexpr int64_t kPackShare = 8;

// Whether an rfile of rfile_size bytes whose appended area holds
// inline_bytes bytes of inline delta streams is to be packed.
bool pack_wanted(int64_t inline_bytes, int64_t rfile_size);

// One record of the appended area as it lies in the file.
struct PackedEntry {
  int64_t offset = 0;      // where the record starts
  int32_t length = 0;      // its length word
  int32_t data_size = 0;   // its delta's size when the delta moves, else 0
};

// What packing an rfile does, found by walking it with the record reader.
struct PackPlan {
  int64_t size = 0;            // the file's size
  int64_t append_offset = 0;   // the appended area's start, now
  int64_t new_append_offset = 0;
  int64_t inline_bytes = 0;    // the delta bytes that move
  std::vector<PackedEntry> entries;
};

// Plans the packing of the rfile on s (size: its size as just looked up).
// False when the file is not plain enough to be packed safely: a header no
// rfile's, an appended area that does not run whole to the end of the file
// (a torn or damaged tail), a record in it with a negative data_size, a
// table area that does not end where its records do, a size past the
// 32-bit limit, or a base text, table area or data of a record that is not
// moved lying inside the appended area.
bool plan_pack(plat::Stream* s, int64_t size, PackPlan* plan);

// Takes the packed file's bytes, in order; false stops the packing.
using PackSink = std::function<bool(const char* bytes, size_t n)>;

// Gives the bytes of the packed file to sink, read from s as the plan
// found it.  False when a read fails or the sink refuses.
bool emit_packed(plat::Stream* s, const PackPlan& plan, const PackSink& sink);

// Whether packed (the file emit_packed made from s) is s packed as the plan
// says: the same size; the same bytes in front of the appended area but
// the append_offset word; its appended area walked by the record reader
// runs whole to the end and gives the same records in the same order, each
// byte for byte as stored but for the moved records' VR_INLINE bit and
// data_offset; and each moved record's data the same bytes as before.
bool check_packed(plat::Stream* s, const PackPlan& plan, plat::Stream* packed);

}  // namespace vorn
