// Walking the records of one rfile area: in large blocks read at explicit
// offsets, or in the rfile's mapping, without a system call per record.
// Where each record ends is step_record()'s rule (store/rfile/record_format.h).
#pragma once

#include <cstdint>
#include <string>

#include "platform/stream.h"
#include "store/rfile/record_format.h"

namespace vorn {

// Rfiles of this size or more are read through a mapping of the file
// rather than copied out with reads.  A smaller one is a single block read
// of the record walk, and the mapping would save no more than that copy.
constexpr int64_t kMapRfileFrom = int64_t{64} << 10;
// The size from which rfiles are mapped in force: kMapRfileFrom, unless a
// test set a smaller one, so that a small rfile takes the mapped way.
int64_t map_rfile_from();
void set_map_rfile_from(int64_t bytes);

// The mapping to read the rfile behind s from (size: its size as the caller
// last looked it up), or null when the bytes are to be read with kqpread:
// a file below kMapRfileFrom, a stream that also writes, a file that cannot
// be mapped, or a mapping already found damaged.
const plat::MappedFile* rfile_mapping(plat::Stream* s, int64_t size);

// A walk over the records of one area that gives the records read_record
// would give, one after another from the start offset, without a system
// call per record: the file is read in large blocks at explicit offsets,
// records that lie close together come from one block, and long inline data
// between records is skipped without being read.  A large rfile is not
// read at all but walked in its mapping (rfile_mapping): each record is
// copied out of it, the only bytes copied, and the walk leaves the mapping
// for reads as soon as the mapping turns out damaged.  The stream's own
// offset and read-ahead are left alone.
constexpr int kWalkCopies = 16;  // records a walk holds copied out of its mapping
struct RecordWalk {
  plat::Stream* stream = nullptr;
  int64_t offset = -1;  // where the next record starts; -1 once the walk ended
  int64_t size = -1;    // the file's size as last looked up
  const plat::MappedFile* map = nullptr;  // the mapping walked, or null
  std::string block;    // bytes of the file from block_start on
  int64_t block_start = 0;
  // The records copied out of the mapping since the last call that could
  // fetch (peek_record with may_fetch): the first copies_used of copies.
  uint8_t copies[kWalkCopies][kRecordMax];
  int copies_used = 0;
};

// Starts a walk at offset; a negative offset gives a walk without records.
// size is the file's size as the caller just looked it up, or < 0 to have
// it looked up here.
void start_record_walk(RecordWalk* walk, plat::Stream* s, int64_t offset, int64_t size = -1);

// The next record in buffer (zero-filled first), as read_record would read
// it with the stream at walk->offset; null when the area ends there, and
// every later call answers null too.
VersionRecord* next_record(RecordWalk* walk, VersionRecord* buffer);

// A record where it lies in the walk's block (or in the walk's copy of a
// mapped one), not copied again: its length bytes as stored (a full-size
// record's last byte included, which a buffer would hold as zero), and for
// VR_INLINE records the offset of the data behind it, which next_record
// writes into the copy's data_offset word.  The bytes stay valid until the
// next call on the walk that may fetch.
struct RecordView {
  const uint8_t* bytes = nullptr;
  int32_t length = 0;
  int32_t data_offset = 0;  // VR_INLINE only
};

// The record next_record would answer, as a view: true, or false when the
// area ends there (and every later call answers false too).  Without
// may_fetch the walk reads nothing: a record whose bytes it does not hold
// yet is declined, false with walk->offset left where it was, so that the
// views given before stay valid.  In a mapping the walk holds every record,
// up to kWalkCopies of them since the last call with may_fetch.
bool peek_record(RecordWalk* walk, RecordView* view, bool may_fetch = true);

// Views of the records peek_record would give one after another, up to n of
// them (at most kWalkCopies) and while they begin below limit: the count
// given, 0 when the area ends or the next record begins at limit or after
// it (and every later call answers 0 too).  The first may be fetched, the
// others only as the walk holds them, so all stay valid until the next
// call on the walk that may fetch.  From a mapping the whole batch is
// copied out before the mapping is asked once whether it was found
// damaged; when it was, the batch is read again from the file.
int peek_records(RecordWalk* walk, RecordView* views, int n, int64_t limit = INT64_MAX);

// Copies a viewed record into buffer as next_record fills it.
void copy_viewed_record(const RecordView& view, VersionRecord* buffer);

}  // namespace vorn
