// The checksum of a version: a CRC-32C (Castagnoli) kept in the device-number
// word of a version record's stat block, and the flag bit that says it is
// there.
//
// The word holds the CRC-32C of the version's text, continued over the
// bytes of its delta stream (a delta version; the base version has none),
// and then over the version's name.  So damage to the stored bytes is found
// even where it happens to decode to the same text (a window size that
// still covers a short text, say), and a record whose name was changed into
// another version's does not pass that version's text off as its own.
// Records without VR_CHECKSUM (rfiles written before, aliases, markers)
// carry no text checksum, and readers that do not know the bit only ever see an
// unusual device number in a regular file's stat image, which nothing shows.
//
// Every record a writer makes, alias and marker records too, also carries
// a checksum of its own bytes (VR_RECORD_CHECKSUM) in the stat block's
// last word, which the platform's stat structure never fills: so a flipped
// flag bit, time, domain or letter of a name is found, where it would
// otherwise hide a version or change which one LATEST names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "store/rfile/rfile.h"

namespace vorn {

// CRC-32C of n bytes, continuing from crc (0 to start).  Uses the
// processor's CRC-32C instruction where it has one.
uint32_t crc32c(uint32_t crc, const void* data, size_t n);
// The same from tables alone, as on processors without the instruction.
uint32_t crc32c_portable(uint32_t crc, const void* data, size_t n);

// The checksum of a version: its text, then its delta stream (none for the
// base version), then its name (without the terminator).
uint32_t version_checksum(const void* text, size_t text_size, const void* delta, size_t delta_size,
                          const char* name);

// Stores the checksum of record (whose name is set) in it and sets
// VR_CHECKSUM.
void seal_version(VersionRecord* record, const void* text, size_t text_size, const void* delta,
                  size_t delta_size);

// Whether record's checksum matches the text and delta; true for a record
// without VR_CHECKSUM.
bool checksum_matches(const VersionRecord& record, const void* text, size_t text_size, const void* delta,
                      size_t delta_size);

// The checksum of a record's own bytes: the CRC-32C of its first length
// bytes as stored (length kRecordMin to kRecordMax), the four bytes of the
// record checksum itself left out.  It covers the length word, the flag
// word, the data offset and size, the stat block, the domain and the whole
// name field (an alias's target too).
uint32_t record_checksum(const uint8_t* bytes, int32_t length);

// Whether the stored record of length bytes at bytes passes its record
// checksum: true for one without VR_RECORD_CHECKSUM.
inline bool record_checksum_ok(const uint8_t* bytes, int32_t length) {
  if ((record_flags(bytes) & VR_RECORD_CHECKSUM) == 0) return true;
  return record_checksum(bytes, length) == static_cast<uint32_t>(decode_i32(bytes + kRecordSumAt));
}

// Whether the n bytes at bytes (what lies behind the last whole record of
// an area, up to the end of the file) are a sealed record that is whole
// but damaged, rather than the start of one that an append cut off: a
// record that carries VR_RECORD_CHECKSUM and either lies whole in the n
// bytes yet fails its checksum (its inline data then runs past the end:
// a changed data size or flag), or passes it once its length word is taken
// as one of the lengths the n bytes could hold (a changed length word).
// False for anything else, which no checksum can tell from a torn tail.
bool sealed_tail_is_damaged(const uint8_t* bytes, size_t n);

// The record checksums of n records at once (bytes[i] of lengths[i]
// bytes each) into out: the same numbers as record_checksum, with the
// processor's instruction run over four records side by side.
void record_checksums(const uint8_t* const* bytes, const int32_t* lengths, int n, uint32_t* out);

// Sets VR_RECORD_CHECKSUM in the record's bytes and stores its checksum.
// The last thing done to a record before it is written.
void seal_record_bytes(uint8_t* bytes, int32_t length);

// A copy of record, sealed.
VersionRecord sealed_record(const VersionRecord& record);

// The checksum a sealed record carries.
inline uint32_t stored_checksum(const VersionRecord& record) {
  return static_cast<uint32_t>(record.stat_get(stat_off::st_dev));
}

}  // namespace vorn
