// Writes rfiles of any layout for test fixtures: a header, the base text,
// a table area and an appended area of records (data inline or placed
// elsewhere in the file), plus helpers that damage the resulting bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "store/rfile/rfile.h"
#include "store/history/version_list.h"

namespace vorn::testing {

// A record to write.  data is the record's delta stream: with VR_INLINE in
// flags it follows the record; with data_elsewhere (and no VR_INLINE) it goes
// to the area between the table and the appended area, and data_offset and
// data_size point at it.  Otherwise the data is written nowhere: data_offset
// stays 0 and data_size is data.size().
struct RecordFields {
  std::string name = {};
  uint32_t flags = 0;
  int32_t mtime = 0, ctime = 0, atime = 0;
  uint32_t mode = 0100644;
  int32_t uid = 0, gid = 0, size = 0, ino = 0, nlink = 1;
  int32_t dev = 0;  // the device-number word (a version's checksum under VR_CHECKSUM)
  int32_t domain = 1;
  std::string data = {};
  bool data_elsewhere = false;
  // Bytes behind the name's terminator (which the record holds already), inside the record's length (a
  // check-in note, store/rfile/record_note.h); cut where the record would pass
  // 360 bytes.
  std::string behind_name = {};
};

// The record in its 360-byte buffer: length = 105 + name length, data_size =
// data.size(), data_offset 0 (the builder fills it in for data elsewhere).
// With VR_RECORD_CHECKSUM in flags the record is sealed with its record
// checksum over its final bytes (the builder's data_offset included).
// Names longer than 255 characters are cut to 255.
vorn::VersionRecord make_record(const RecordFields& rec_fields);

// The record's first length() bytes, as they stand in a file.
std::string record_bytes(const vorn::VersionRecord& record);

// A version list of the records, inserted in the order given.
vorn::VersionList list_of(const std::vector<RecordFields>& records);

// The version list of the rfile at path, or null when it cannot be opened,
// is no rfile or has no surviving record.
vorn::VersionList read_list_at(const std::string& path);

// Builds the bytes of an rfile laid out as: 48-byte header, base text, table
// area, data placed elsewhere, appended area (last, up to the end of file).
class RfileBuilder {
 public:
  void set_base(std::string text);
  void add_table(RecordFields rec_fields);
  void add_appended(RecordFields rec_fields);

  // The whole file.
  std::string bytes() const;
  // Writes bytes() to path, creating missing parent directories.
  bool write(const std::string& path) const;

  // Where the index-th record of each area starts in bytes() (for damaging
  // a file at a known place).  Past the last record: where the area ends.
  size_t table_offset_of(size_t index) const;
  size_t appended_offset_of(size_t index) const;

 private:
  std::string base_;
  std::vector<RecordFields> table_;
  std::vector<RecordFields> appended_;
};

// Damage helpers: each answers a changed copy.
// The first n bytes (all of them when n is larger).
std::string cut_to(const std::string& bytes, size_t n);
// patch written over the bytes at offset (the string grows when needed).
std::string overwrite_at(const std::string& bytes, size_t offset, const std::string& patch);
// A little-endian 32-bit word written over the bytes at offset.
std::string overwrite_i32(const std::string& bytes, size_t offset, int32_t value);
// The 4 little-endian bytes of value.
std::string le32(int32_t value);

}  // namespace vorn::testing
