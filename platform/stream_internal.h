// The inside of a stream, shared by the files that open streams and the
// ones that read and write them.  Not for use outside platform/.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/mapped_file.h"
#include "platform/stream.h"

namespace plat {

inline constexpr size_t kBufferSize = 64 * 1024;
// The first read-ahead of a stream is this small: most streams are read
// for a header and little else, and 64 KiB of buffer, zeroed and then
// filled from the file, would cost sixteen fresh pages for 48 bytes.
// The buffer grows to kBufferSize on the next fill.
inline constexpr size_t kFirstFill = 4 * 1024;

enum class Kind { File, Memory, Pipe };

struct Stream {
  Kind kind = Kind::File;
  bool readable = false;
  bool writable = false;
  bool append = false;
  bool failed = false;  // some write failed; sync and close report it

  // File and pipe.
  int fd = -1;
  int64_t fdpos = 0;           // kernel offset of fd (file, not append)
  std::vector<char> rbuf;      // read-ahead
  size_t rpos = 0, rlen = 0;   // consumed / valid bytes of rbuf
  std::vector<char> wbuf;      // pending writes
  std::vector<char> reserved;  // kqreserve bytes that did not fit in rbuf
  pid_t pid = -1;              // pipe: the child
  int64_t written = 0;         // pipe: bytes taken so far
  MappedFile map;              // file read alone: kqmap's mapping
  bool map_tried = false;

  // Memory.
  char* mem = nullptr;
  size_t msize = 0;
  size_t mpos = 0;
};

}  // namespace plat
