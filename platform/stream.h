// Buffered byte streams over files, memory and the standard input of a
// command.  All streams share one type; a stream is released with kqclose().
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace plat {

struct Stream;
class MappedFile;

// Flags of kqnew(): a memory stream for reading or for writing.
constexpr int KQ_MEM_READ = 5;
constexpr int KQ_MEM_WRITE = 6;

// Opens a file stream.  Modes: "r" read, "w" create or empty then write,
// "a" create or append (every write lands at the end), "r+" read and write
// an existing file.  Returns null on failure (errno says why).
Stream* kqopen(const char* path, const char* mode);

// Opens path with the open(2) flags oflags (O_CLOEXEC is added) in a way
// that cannot block, and keeps the descriptor only when it is a regular
// file.  The open carries O_NONBLOCK and O_NOCTTY, so a FIFO does not wait
// for its other end nor a device for its line; O_NONBLOCK is cleared again
// once the descriptor is known to be a regular file.  Anything else (FIFO,
// device, directory, socket) is closed again: -1 with *not_regular set (when
// given) and errno EINVAL.  Other failures: -1, *not_regular false, errno
// from open(2).
int open_regular(const char* path, int oflags, bool* not_regular = nullptr);

// kqopen() for files that must be regular (rfiles, their replicas): the
// file is opened with open_regular(), and *not_regular (when given) tells a
// FIFO, device or directory at path from a file that cannot be opened.
// Mode "w" truncates only a regular file.
Stream* kqopen_regular(const char* path, const char* mode, bool* not_regular = nullptr);

// fstat(2) of a file stream's descriptor: 0, or -1 (also for memory and
// pipe streams).
struct FileId {
  uint64_t dev = 0;
  uint64_t ino = 0;
};
int kqfileid(Stream* s, FileId* out);

// A stream over size bytes of caller-owned memory; flags KQ_MEM_READ or
// KQ_MEM_WRITE.  A write stream never grows past size bytes: writes beyond it
// are short.  The memory must outlive the stream.
Stream* kqnew(void* buffer, size_t size, int flags);

// Starts argv[0] (looked up on PATH when it holds no '/') with the given
// argument vector, no shell in between, and returns a write stream to its
// standard input.  Only mode "w" is supported.  Returns null when the program
// cannot be started.  kqclose() waits for it and answers -1 unless it exited
// with status 0.
Stream* kqpopen(const char* const argv[], const char* mode);

// Moves up to n bytes; answers the count moved, 0 at the end, -1 on failure.
ptrdiff_t kqread(Stream* s, void* buffer, size_t n);
ptrdiff_t kqwrite(Stream* s, const void* buffer, size_t n);

// whence 0 start, 1 current, 2 end.  Answers the new offset, or -1 (the
// offset is then unchanged).  Negative results are refused.
int64_t kqseek(Stream* s, int64_t offset, int whence);
int64_t kqtell(Stream* s);
// Size in bytes: a file's current size (pending writes included), a memory
// stream's size.  -1 on failure.
int64_t kqsize(Stream* s);

// A direct pointer to the stream's next n bytes, which the stream then steps
// over.  Memory streams answer a pointer into their memory; file streams read
// the bytes into a buffer owned by the stream, valid until the next call on
// it.  Null when fewer than n bytes remain (nothing is consumed then).
void* kqreserve(Stream* s, size_t n, int flags);

// Reads up to n bytes at offset without moving the stream: pending writes
// are handed to the kernel first, the read-ahead and the stream's offset
// stay as they are.  Answers the count read (short only at the end of the
// file), 0 at or past the end, -1 on failure (a pipe, a negative offset, a
// descriptor that cannot be read at an offset, such as a FIFO's).
ptrdiff_t kqpread(Stream* s, void* buffer, size_t n, int64_t offset);

// A read-only mapping of the whole file behind a stream opened for reading
// alone ("r"), for readers that would otherwise copy its bytes out with
// kqpread: made on the first call, it holds the bytes the file had then,
// and lives until the stream is closed.  Null for other streams, or when the
// file cannot be mapped (and on every later call then too): the caller reads
// with kqpread.  size is the file's size as the caller just looked it up,
// or < 0 to have it looked up here.  A reader of the mapping asks its
// damaged() after using the bytes (platform/mapped_file.h).
const MappedFile* kqmap(Stream* s, int64_t size = -1);

// Copies the rest of from into to; answers the number of bytes copied, or -1
// when a read or write failed.
int64_t kqmove(Stream* from, Stream* to, int64_t n = -1, int flags = -1);

// Flushes pending writes: 0 or -1.
int kqsync(Stream* s);
// Flushes and releases the stream: 0, or -1 when a flush, close or the
// command (kqpopen) failed.  A null stream answers -1.
int kqclose(Stream* s);

// Next byte, or -1 at the end or on failure.
int _kqfilbuf(Stream* s);
// One variable-length unsigned integer (7-bit groups, most significant
// first, bit 0x80 on every byte but the last), or -1 when cut short.  A value
// too large for 63 bits answers INT64_MAX; the whole integer is consumed.
int64_t _kqgetu(Stream* s);

int kqprintf(Stream* s, const char* format, ...) __attribute__((format(printf, 2, 3)));
int kqvprintf(Stream* s, const char* format, va_list args);

// Owning handle that closes its stream.
struct StreamCloser {
  void operator()(Stream* s) const { kqclose(s); }
};
using StreamPtr = std::unique_ptr<Stream, StreamCloser>;

}  // namespace plat
