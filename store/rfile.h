// The repository file (rfile): its 48-byte header, the version record with
// its 84-byte stat block, the rule that names the rfile of a working file,
// and reading the header and the records.
//
// All integers are 32-bit two's-complement little-endian; offsets count from
// the start of the rfile; times are seconds since 1970-01-01 UTC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

// The C library defines st_atime, st_mtime and st_ctime as macros for the
// members of struct stat; they would rewrite the accessors below.  Take the
// header here once and drop the three macros: code that reads a struct stat
// uses st_atim.tv_sec, st_mtim.tv_sec and st_ctim.tv_sec.
#include <sys/stat.h>
#undef st_atime
#undef st_mtime
#undef st_ctime

#include "platform/stream.h"
#include "store/coding.h"

namespace vorn {

constexpr int kHeaderSize = 48;
constexpr int kRecordMax = 360;     // largest record, and the record buffer
constexpr int kRecordFixed = 104;   // bytes before the name
constexpr int kRecordMin = 105;     // a record with an empty name
constexpr int kNameMax = kRecordMax - kRecordMin;  // 255 characters
constexpr int kStatSize = 84;
constexpr int kPathMax = 1024;      // path, name and message buffers

// Flag bits of a record.
constexpr uint32_t VR_INLINE = 0x01;
constexpr uint32_t VR_ALIAS = 0x04;
constexpr uint32_t VR_BASE = 0x10;
constexpr uint32_t VR_MARKER = 0x20;
// The device-number word of the stat block holds the version's checksum
// (store/checksum.h).  Set by revput on every version it writes.
constexpr uint32_t VR_CHECKSUM = 0x40;
// The record's last stat word holds a checksum of the record itself
// (store/checksum.h: record_checksum).  Set by every writer on every record
// it writes.
constexpr uint32_t VR_RECORD_CHECKSUM = 0x80;

// Mode word encoding of the stat block.
constexpr uint32_t kModeTypeMask = 0x3F000;
constexpr uint32_t kModeDir = 0x4000;
constexpr uint32_t kModeSymlink = 0xA000;
constexpr uint32_t kModeChar = 0x2000;
constexpr uint32_t kModeBlock = 0x6000;
constexpr uint32_t kModeRegular = 0x8000;
constexpr uint32_t kModeExec = 0x49;

// Offsets of the members of the stat block.  The interpreted ones are fixed
// by the format; st_dev, st_rdev, st_blksize and st_blocks are where this
// system stores the other members of the platform's stat structure.
namespace stat_off {
constexpr int st_mode = 0;
constexpr int st_ino = 4;
constexpr int st_dev = 8;
constexpr int st_nlink = 12;
constexpr int st_uid = 16;
constexpr int st_gid = 20;
constexpr int st_size = 24;
constexpr int st_rdev = 28;
constexpr int st_atime = 40;
constexpr int st_mtime = 48;
constexpr int st_ctime = 56;
constexpr int st_blksize = 64;
constexpr int st_blocks = 68;
// The checksum of a record that carries VR_RECORD_CHECKSUM: the block's
// last word, which no stat member fills.
constexpr int record_sum = 80;
}  // namespace stat_off

// Where the record checksum lies in a record's bytes.
constexpr int kRecordSumAt = 16 + stat_off::record_sum;

// The 84-byte image of a working file's stat structure.
struct StatBlock {
  uint8_t raw[kStatSize] = {};

  int32_t get(int off) const { return decode_i32(raw + off); }
  void set(int off, int32_t v) { encode_i32(raw + off, v); }

  uint32_t st_mode() const { return static_cast<uint32_t>(get(stat_off::st_mode)); }
  int32_t st_ino() const { return get(stat_off::st_ino); }
  int32_t st_nlink() const { return get(stat_off::st_nlink); }
  int32_t st_uid() const { return get(stat_off::st_uid); }
  int32_t st_gid() const { return get(stat_off::st_gid); }
  int32_t st_size() const { return get(stat_off::st_size); }
  int32_t st_atime() const { return get(stat_off::st_atime); }
  int32_t st_mtime() const { return get(stat_off::st_mtime); }
  int32_t st_ctime() const { return get(stat_off::st_ctime); }
  uint32_t type() const { return st_mode() & kModeTypeMask; }
};

// Fills a stat block from the platform's stat of path (lstat when nofollow).
// Answers 0, or -1 when the file cannot be examined.
int stat_block_of(const char* path, StatBlock* out, bool nofollow = false);

// A version record in its zero-filled 360-byte buffer.  Only the first
// length() bytes are part of the record.
struct VersionRecord {
  uint8_t raw[kRecordMax];

  VersionRecord() : raw{} {}
  // A record whose bytes the maker writes itself, all 360 of them.
  struct Unfilled {};
  explicit VersionRecord(Unfilled) {}

  int32_t length() const { return decode_i32(raw + 0); }
  uint32_t flags() const { return static_cast<uint32_t>(decode_i32(raw + 4)); }
  int32_t data_offset() const { return decode_i32(raw + 8); }
  int32_t data_size() const { return decode_i32(raw + 12); }
  int32_t domain() const { return decode_i32(raw + 100); }
  const char* name() const { return reinterpret_cast<const char*>(raw + kRecordFixed); }
  char* name() { return reinterpret_cast<char*>(raw + kRecordFixed); }

  void set_length(int32_t v) { encode_i32(raw + 0, v); }
  void set_flags(uint32_t v) { encode_i32(raw + 4, static_cast<int32_t>(v)); }
  void set_data_offset(int32_t v) { encode_i32(raw + 8, v); }
  void set_data_size(int32_t v) { encode_i32(raw + 12, v); }
  void set_domain(int32_t v) { encode_i32(raw + 100, v); }

  // The stat block lives at bytes 16-99.
  StatBlock stat() const {
    StatBlock s;
    std::memcpy(s.raw, raw + 16, kStatSize);
    return s;
  }
  void set_stat(const StatBlock& s) { std::memcpy(raw + 16, s.raw, kStatSize); }
  int32_t stat_get(int off) const { return decode_i32(raw + 16 + off); }
  void stat_set(int off, int32_t v) { encode_i32(raw + 16 + off, v); }

  uint32_t st_mode() const { return static_cast<uint32_t>(stat_get(stat_off::st_mode)); }
  int32_t st_uid() const { return stat_get(stat_off::st_uid); }
  int32_t st_gid() const { return stat_get(stat_off::st_gid); }
  int32_t st_size() const { return stat_get(stat_off::st_size); }
  int32_t st_atime() const { return stat_get(stat_off::st_atime); }
  int32_t st_mtime() const { return stat_get(stat_off::st_mtime); }  // version time
  int32_t st_ctime() const { return stat_get(stat_off::st_ctime); }  // check-in time
  int32_t st_ino() const { return stat_get(stat_off::st_ino); }

  bool is(uint32_t flag) const { return (flags() & flag) != 0; }
};

// The 48-byte header at offset 0.
struct RfileHeader {
  uint8_t raw[kHeaderSize] = {};

  int32_t table_offset() const { return decode_i32(raw + 24); }
  int32_t table_end() const { return decode_i32(raw + 28); }
  int32_t append_offset() const { return decode_i32(raw + 32); }
  int32_t base_offset() const { return decode_i32(raw + 40); }
  int32_t base_size() const { return decode_i32(raw + 44); }

  void set_magic() { std::memcpy(raw, "VORN", 4); }
  void set_table_offset(int32_t v) { encode_i32(raw + 24, v); }
  void set_table_end(int32_t v) { encode_i32(raw + 28, v); }
  void set_append_offset(int32_t v) { encode_i32(raw + 32, v); }
  void set_base_offset(int32_t v) { encode_i32(raw + 40, v); }
  void set_base_size(int32_t v) { encode_i32(raw + 44, v); }
};

// An open rfile as operations receive it.  The holder opens and closes the
// stream; operations position it themselves.
struct RfileHandle {
  const char* path = nullptr;
  plat::Stream* rfile_stream = nullptr;
  RfileHeader header;
};

// The store's last error number: 3 not an rfile; 7 to 10 reconstruction.
extern int store_errno;
constexpr int kErrNotRfile = 3;

// The directory beside a working file that holds its rfile.
constexpr char kRepositoryDir[] = "VORN";

// Writes the rfile path of a working path into out (kPathMax bytes):
// "VORN/name" or "dir/VORN/name".
void rfile_path(const char* working_path, char* out);

// The rfile of a working path, for paths of any length: rfile_override when
// given; else dir_override, '/' and the working path's last component; else
// the location rule of rfile_path().
std::string locate_rfile(const char* working_path, const char* dir_override = nullptr,
                         const char* rfile_override = nullptr);

// Reads the 48-byte header from the stream's position into header.  0 when
// all 48 bytes came and begin with "VORN"; otherwise store_errno = 3, -1.
int read_header(plat::Stream* s, RfileHeader* header);

// Opens the rfile at path with mode ("r", or "r+" for a writer) and reads
// its header into handle, whose path and rfile_stream then name it.  The
// open cannot block, and anything but a regular file (a FIFO, a device, a
// directory) is refused as no rfile.  On failure prints "<ERR> %s open" or
// "<ERR> %s not a rfile" with the path and answers null; *reason, when
// given, then says why (the system's error text, "is a directory", ...).
plat::StreamPtr open_rfile(const char* path, const char* mode, RfileHandle* handle,
                           const char** reason = nullptr);

// Reads the next record into buffer (zero-filled first).  Answers buffer, or
// null at the end of the area: a length word that cannot be read, a length
// below 105 or above 360, a record cut short, or a VR_INLINE record whose
// data cannot be stepped over (negative data_size, an offset that does not
// fit 32 bits, or data that runs past the end of the file: the torn tail
// of an append that was cut off).  For VR_INLINE the record's data_offset
// becomes the offset just behind it and the stream steps over data_size
// bytes.
VersionRecord* read_record(plat::Stream* s, VersionRecord* buffer);

// Rfiles of this size or more are read through a mapping of the file
// rather than copied out with reads.  A smaller one is a single block read
// of the record walk, and the mapping would save no more than that copy.
constexpr int64_t kMapRfileFrom = int64_t{64} << 10;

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
