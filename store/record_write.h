// The write side of an rfile's records: building a new record, setting a
// marker on a version (appended to the rfile and to its replicas), finding a
// record by its exact name, and new version names made from a date.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "platform/stream.h"
#include "store/rfile.h"
#include "store/version_list.h"

namespace vorn {

// Flags of a marker record: its (empty) data follows it, and it is a marker.
constexpr uint32_t kMarkerFlags = VR_INLINE | VR_MARKER;

// Builds a record in buffer (zero-filled first): flags, data_size, the stat
// block with st_ctime set to the current time (the check-in time), domain
// (the current domain index when 0) and name.  Answers the record length,
// 105 + the name's length, or -1 (buffer left zero-filled) for a null name
// or one longer than 255 characters.
int build_record(VersionRecord* buffer, const StatBlock& stat, const char* name,
                 int32_t data_size, int32_t domain, uint32_t flags);

// Sets the marker "text<version" on the version that expr selects (aliases
// followed), or "text<" on every version when expr is null or empty, with
// the stat block of the holder and st_mtime set to expiry.  Refused, with a
// message and nothing written, when expr selects nothing, text itself
// selects a record, or (unless force) the marker's name is taken by a record
// that is no marker or by a marker with another st_ino.
//
// The rfile is held under RfileLock from before the list is read until the
// record is written (the caller must not hold that lock itself).  The record
// is appended to the rfile at handle.path with append_to_rfile,
// so that concurrent writers never overwrite each other's records.  An
// appended area that is not whole (appended_area_is_whole), or a write that
// fails or falls short (the rfile is cut back), answers -1 after "Marker %s
// not written to %s"; no replica is written then.  After a good write the record is appended to
// every replica (whose failures do not count) and 0 is answered.
int create_marker(const RfileHandle& handle, const char* expr, const char* text,
                  const StatBlock& stat, int32_t expiry, bool force);

// Appends n bytes to the end of the existing file at path with one write(2)
// in append mode: the kernel places them at the end, so writers appending at
// the same moment never overlap.  When the write fails or falls short, the
// bytes that did land are cut off again, as a record cut off in the middle
// would make readers misread every record appended after it.  Never creates
// the file.  Answers 0 when all n bytes went, -1 otherwise (also when the cut
// back fails).
int append_to_rfile(const char* path, const void* bytes, size_t n);

// Whether the appended area parses to the end of the file: the records from
// append_offset on, each whole and with any inline data inside the file, end
// exactly at the file's size.  When they do not (a writer died in the middle
// of a record), a record appended now would be hidden from every reader.
bool appended_area_is_whole(plat::Stream* s, const RfileHeader& header);

// An advisory exclusive lock (flock) on the rfile at path, held through a
// descriptor of its own until the object dies.  Writers of this family take
// it from before they read the version list until their append is done, so
// that they never decide on a list that another writer is changing; readers
// do not take it.
class RfileLock {
 public:
  explicit RfileLock(const char* path);
  ~RfileLock();
  RfileLock(const RfileLock&) = delete;
  RfileLock& operator=(const RfileLock&) = delete;
  // Whether the lock is held (false when the rfile cannot be opened or
  // locked).
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The record that releases marker: a marker record (kMarkerFlags) of the
// same name, domain, stat block and claim (st_ino), checked in now and
// expired at now - 1, so that it supersedes the live marker and readers
// then drop it.  Answers its length, or -1 when the name does not fit.
int build_release(VersionRecord* out, const VersionRecord& marker, int32_t now);

// Releases marker, a live marker of the rfile: appends build_release's
// record (refused when the appended area is not whole), then hands it to
// replicate_append.  Answers 0, or -1 after "Marker %s not written to %s".
// The caller holds the RfileLock from before it read the list that marker
// comes from.
int release_marker(const RfileHandle& handle, const VersionRecord& marker);

// The record of the first node, in list order, whose name equals name byte
// for byte, whatever its kind and domain; null when there is none.
const VersionRecord* find_record(const VersionNode* list, const char* name);

// The version name for the (local) date of t: "mm.dd.yy", followed by ":N"
// when names of that date are in the list already, N one above the highest
// sequence number in use (the bare name counts as number 0).
std::string new_version_name(const VersionNode* list, time_t t);

}  // namespace vorn
