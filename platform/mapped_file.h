// A read-only mapping of an open file's first bytes that a reader can use in
// place of copying them out with pread.
//
// A file may be cut shorter while it is mapped: a writer cutting back the
// torn tail of an append, a user's truncate, a hostile file.  Touching a
// page that no longer has file bytes behind it raises SIGBUS, which would
// kill the process.  A SIGBUS handler, installed on the first mapping, takes
// those faults: when the faulting address lies inside a live mapping, it puts
// a zero-filled page in place of the lost one, marks that mapping damaged and
// returns, so that the access reads zeros.  Any other SIGBUS goes to the
// disposition that was in place before the handler came.
//
// So bytes read from a mapping are the file's bytes only while damaged()
// answers false after they were read: a reader uses the bytes, then asks
// damaged(), and when it answers true throws away what it made of them and
// reads the file another way (or reports the file as changed while read).
#pragma once

#include <cstddef>
#include <cstdint>

namespace plat {

class MappedFile {
 public:
  MappedFile() = default;
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // Maps the first size bytes of the open file fd read-only (size < 0: the
  // file's size now), releasing a mapping held before.  0, or -1 with errno
  // set when the file cannot be mapped (fstat or mmap failed, the handler
  // cannot be installed, too many live mappings): the caller then reads the
  // file with pread.  An empty file maps as no bytes.
  int map(int fd, int64_t size = -1);
  // Releases the mapping; damaged() keeps its answer.
  void unmap();

  bool mapped() const { return mapped_; }
  const uint8_t* data() const { return data_; }
  int64_t size() const { return size_; }
  // Whether [offset, offset + n) lies inside the mapped bytes.
  bool covers(int64_t offset, int64_t n) const {
    return mapped_ && offset >= 0 && n >= 0 && offset <= size_ && n <= size_ - offset;
  }

  // Lets the whole pages inside [offset, offset + n) leave this process's
  // memory (the file's pages stay cached): a reader that walked through
  // them and keeps nothing of them so adds no more than a stretch of the
  // file to its resident size.  They read the same when touched again.
  void release(int64_t offset, int64_t n) const;

  // Whether some page of the mapping was found cut off since it was mapped
  // (and reads as zeros from then on).  Every read of the mapping made
  // before the call is ordered before it.
  bool damaged() const;

 private:
  uint8_t* data_ = nullptr;
  int64_t size_ = 0;
  size_t length_ = 0;  // bytes mapped: size_ rounded up to whole pages
  int slot_ = -1;      // the registration the SIGBUS handler looks at
  bool mapped_ = false;
  bool damaged_ = false;  // the answer kept once unmapped
};

}  // namespace plat
