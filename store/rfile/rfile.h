// The repository file (rfile): its 48-byte header, the version record with
// its 84-byte stat block, the rule that names the rfile of a working file,
// and reading the header and the records.
//
// All integers are 32-bit two's-complement little-endian; offsets count from
// the start of the rfile; times are seconds since 1970-01-01 UTC.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/stream.h"
#include "store/diag.h"
#include "store/rfile/record_format.h"

namespace vorn {

// Fills a stat block from the platform's stat of path (lstat when nofollow).
// Answers 0, or -1 when the file cannot be examined.
int stat_block_of(const char* path, StatBlock* out, bool nofollow = false);
// The same from a stat result the caller already has.
void stat_block_from(const struct stat& st, StatBlock* out);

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

}  // namespace vorn
