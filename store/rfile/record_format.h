// The byte layout of an rfile, written down once for its readers and its
// writers: the 48-byte header, the version record with its flag bits and
// its 84-byte stat block, accessors over the bytes (little-endian, through
// store/rfile/coding.h), and step_record(), the one rule for where a record ends
// and what lies there when no whole record does.
//
// All integers are 32-bit two's-complement little-endian; offsets count from
// the start of the rfile; times are seconds since 1970-01-01 UTC.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

// The C library defines st_atime, st_mtime and st_ctime as macros for the
// members of struct stat; they would rewrite the accessors below.  Take the
// header here once and drop the three macros: code that reads a struct stat
// uses st_atim.tv_sec, st_mtim.tv_sec and st_ctim.tv_sec.
#include <sys/stat.h>
#undef st_atime
#undef st_mtime
#undef st_ctime

#include "store/rfile/coding.h"

namespace vorn {

constexpr int kHeaderSize = 48;
constexpr int kRecordMax = 360;     // largest record, and the record buffer
constexpr int kRecordFixed = 104;   // bytes before the name
constexpr int kRecordMin = 105;     // a record with an empty name
constexpr int kNameMax = kRecordMax - kRecordMin;  // 255 characters
constexpr int kStatSize = 84;

// Offsets of the header's fields.
namespace header_off {
constexpr int file_magic = 0;  // "VORN", four bytes
constexpr int kMagicSize = 4;
constexpr int table_offset = 24;
constexpr int table_end = 28;
constexpr int append_offset = 32;
constexpr int base_offset = 40;
constexpr int base_size = 44;
}  // namespace header_off

// Offsets of a record's fixed fields.
namespace record_off {
constexpr int length = 0;
constexpr int flags = 4;
constexpr int data_offset = 8;
constexpr int data_size = 12;
constexpr int stat = 16;
constexpr int domain = 100;
constexpr int name = kRecordFixed;
}  // namespace record_off
static_assert(record_off::stat + kStatSize == record_off::domain);
static_assert(record_off::domain + 4 == record_off::name);

// The bytes of a record's start that decide where it ends: its length,
// flags and data size.
constexpr int kRecordHead = record_off::data_size + 4;

// Flag bits of a record.
constexpr uint32_t VR_INLINE = 0x01;
constexpr uint32_t VR_ALIAS = 0x04;
constexpr uint32_t VR_BASE = 0x10;
constexpr uint32_t VR_MARKER = 0x20;
// The device-number word of the stat block holds the version's checksum
// (store/rfile/checksum.h).  Set by revput on every version it writes.
constexpr uint32_t VR_CHECKSUM = 0x40;
// The record's last stat word holds a checksum of the record itself
// (store/rfile/checksum.h: record_checksum).  Set by every writer on every record
// it writes.
constexpr uint32_t VR_RECORD_CHECKSUM = 0x80;
// The version whose text was the base text before the rfile was re-based
// around another one: selection takes it for BASE where no record carries
// VR_BASE, in its own place in time order.  Older readers pass over the bit
// and find BASE through the aliases BASE and base that the re-base writes
// for them; selection and listings here pass over those aliases.
constexpr uint32_t VR_WAS_BASE = 0x100;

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
constexpr int kRecordSumAt = record_off::stat + stat_off::record_sum;

// Accessors over a record's bytes where they lie (a block read, a
// mapping), for readers that do not copy the record into a VersionRecord.
inline int32_t record_length(const uint8_t* r) { return decode_i32(r + record_off::length); }
inline uint32_t record_flags(const uint8_t* r) { return static_cast<uint32_t>(decode_i32(r + record_off::flags)); }
inline int32_t record_data_offset(const uint8_t* r) { return decode_i32(r + record_off::data_offset); }
inline int32_t record_data_size(const uint8_t* r) { return decode_i32(r + record_off::data_size); }
inline int32_t record_domain(const uint8_t* r) { return decode_i32(r + record_off::domain); }
inline int32_t record_stat_word(const uint8_t* r, int off) { return decode_i32(r + record_off::stat + off); }
inline void set_record_flags(uint8_t* r, uint32_t v) { encode_i32(r + record_off::flags, static_cast<int32_t>(v)); }
inline void set_record_data_offset(uint8_t* r, int32_t v) { encode_i32(r + record_off::data_offset, v); }
inline bool record_length_fits(int32_t length) { return length >= kRecordMin && length <= kRecordMax; }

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

// A version record in its zero-filled 360-byte buffer.  Only the first
// length() bytes are part of the record.
struct VersionRecord {
  uint8_t raw[kRecordMax];

  VersionRecord() : raw{} {}
  // A record whose bytes the maker writes itself, all 360 of them.
  struct Unfilled {};
  explicit VersionRecord(Unfilled) {}

  int32_t length() const { return record_length(raw); }
  uint32_t flags() const { return record_flags(raw); }
  int32_t data_offset() const { return record_data_offset(raw); }
  int32_t data_size() const { return record_data_size(raw); }
  int32_t domain() const { return record_domain(raw); }
  const char* name() const { return reinterpret_cast<const char*>(raw + record_off::name); }
  char* name() { return reinterpret_cast<char*>(raw + record_off::name); }

  void set_length(int32_t v) { encode_i32(raw + record_off::length, v); }
  void set_flags(uint32_t v) { set_record_flags(raw, v); }
  void set_data_offset(int32_t v) { set_record_data_offset(raw, v); }
  void set_data_size(int32_t v) { encode_i32(raw + record_off::data_size, v); }
  void set_domain(int32_t v) { encode_i32(raw + record_off::domain, v); }

  StatBlock stat() const {
    StatBlock s;
    std::memcpy(s.raw, raw + record_off::stat, kStatSize);
    return s;
  }
  void set_stat(const StatBlock& s) { std::memcpy(raw + record_off::stat, s.raw, kStatSize); }
  int32_t stat_get(int off) const { return record_stat_word(raw, off); }
  void stat_set(int off, int32_t v) { encode_i32(raw + record_off::stat + off, v); }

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

  int32_t table_offset() const { return decode_i32(raw + header_off::table_offset); }
  int32_t table_end() const { return decode_i32(raw + header_off::table_end); }
  int32_t append_offset() const { return decode_i32(raw + header_off::append_offset); }
  int32_t base_offset() const { return decode_i32(raw + header_off::base_offset); }
  int32_t base_size() const { return decode_i32(raw + header_off::base_size); }
  bool has_magic() const { return std::memcmp(raw + header_off::file_magic, "VORN", header_off::kMagicSize) == 0; }

  void set_magic() { std::memcpy(raw + header_off::file_magic, "VORN", header_off::kMagicSize); }
  void set_table_offset(int32_t v) { encode_i32(raw + header_off::table_offset, v); }
  void set_table_end(int32_t v) { encode_i32(raw + header_off::table_end, v); }
  void set_append_offset(int32_t v) { encode_i32(raw + header_off::append_offset, v); }
  void set_base_offset(int32_t v) { encode_i32(raw + header_off::base_offset, v); }
  void set_base_size(int32_t v) { encode_i32(raw + header_off::base_size, v); }
};

// What lies at an offset of a record area, as step_record() finds it.
enum class RecordStepKind {
  kRecord,      // a whole record (its inline data too); next is behind it
  kAreaEnd,     // the offset is the area's end: no more records
  kZeros,       // a zero length word: the area ends in zeros (a lost write)
  kBadLength,   // a length word below kRecordMin or above kRecordMax
  kTornLength,  // fewer than 4 bytes left: a length word cut off
  kTornRecord,  // a record whose bytes run past the area's end
  kTornData,    // a VR_INLINE record whose data runs past the area's end
  kBadData,     // a negative data size, or data behind an offset past 32 bits
};

struct RecordStep {
  RecordStepKind kind = RecordStepKind::kAreaEnd;
  int32_t length = 0;       // the length word, when it could be read
  int32_t data_offset = 0;  // VR_INLINE records: the offset behind the record
  int64_t next = -1;        // kRecord: where the next record starts
  bool whole() const { return kind == RecordStepKind::kRecord; }
  // What an append cut off in the middle leaves at the end of the file.
  bool torn() const {
    return kind == RecordStepKind::kTornLength || kind == RecordStepKind::kTornRecord ||
           kind == RecordStepKind::kTornData;
  }
};

// Steps over the record at offset at of an area that ends at end (for the
// appended area, the file's size).  head holds the first min(kRecordHead,
// end - at) bytes there; the length word, flags and data size alone
// decide.  Every reader of records asks this where a record ends, so that
// the walkers, the tail check of the writers and revcheck agree on what is
// a record, a torn tail and damage.
inline RecordStep step_record(const uint8_t* head, int64_t at, int64_t end) {
  RecordStep step;
  const int64_t left = end - at;
  if (left <= 0) return step;
  if (left < 4) {
    step.kind = RecordStepKind::kTornLength;
    return step;
  }
  const int32_t length = record_length(head);
  step.length = length;
  if (!record_length_fits(length)) {
    step.kind = length == 0 ? RecordStepKind::kZeros : RecordStepKind::kBadLength;
    return step;
  }
  if (left < length) {
    step.kind = RecordStepKind::kTornRecord;
    return step;
  }
  const int64_t behind = at + length;
  if ((record_flags(head) & VR_INLINE) == 0) {
    step.kind = RecordStepKind::kRecord;
    step.next = behind;
    return step;
  }
  const int32_t size = record_data_size(head);
  if (size < 0) {
    step.kind = RecordStepKind::kBadData;
  } else if (size > end - behind) {
    step.kind = RecordStepKind::kTornData;
  } else if (behind > INT32_MAX) {
    // The record's data_offset word could not name its data.
    step.kind = RecordStepKind::kBadData;
  } else {
    step.kind = RecordStepKind::kRecord;
    step.data_offset = static_cast<int32_t>(behind);
    step.next = behind + size;
  }
  return step;
}

}  // namespace vorn
