// Putting new records on disk: appending them to an rfile so that writers
// never overlap and a failed write leaves nothing behind, checking that the
// appended area is whole before adding to it, and the lock that writers of
// this family hold while they decide and append.  The bytes themselves are
// built by rfile_write.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/stream.h"
#include "store/rfile.h"

namespace vorn {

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

}  // namespace vorn
