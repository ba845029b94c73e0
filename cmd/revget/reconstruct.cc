#include "cmd/revget/reconstruct.h"

#include <cstdint>
#include <memory>
#include <new>

#include "delta/delta.h"
#include "store/diag.h"

namespace vorn {

namespace {

using Block = std::unique_ptr<uint8_t[]>;

// A heap block of n bytes that is deliberately left uninitialised: sizes come
// from the rfile, and the pages of a block far larger than what is really
// written are then never taken.  Null when the heap refuses.
Block new_block(int64_t n) {
  if (n < 0 || static_cast<uint64_t>(n) > SIZE_MAX) return nullptr;
  return Block(new (std::nothrow) uint8_t[n > 0 ? static_cast<size_t>(n) : 1]);
}

// True when [offset, offset + size) lies inside the stream's bytes.  Checked
// before a block of the claimed size is taken, so that a damaged header
// cannot make us reserve gigabytes for a small file.
bool inside_stream(plat::Stream* s, int64_t offset, int64_t size) {
  const int64_t total = plat::kqsize(s);
  return total >= 0 && offset >= 0 && size >= 0 && size <= total && offset <= total - size;
}

// Reads exactly n bytes from offset of s into buf.
bool read_exact(plat::Stream* s, int64_t offset, uint8_t* buf, int64_t n) {
  if (plat::kqseek(s, offset, 0) != offset) return false;
  int64_t done = 0;
  while (done < n) {
    const ptrdiff_t r = plat::kqread(s, buf + done, static_cast<size_t>(n - done));
    if (r <= 0) return false;
    done += r;
  }
  return true;
}

// One sequence held whole in memory, with a read-only stream over it.
struct Held {
  Block bytes;
  int64_t size = 0;
  plat::StreamPtr stream;
};

// Reads size bytes at offset of the rfile into a Held; false on any failure.
bool hold(plat::Stream* rfile, int64_t offset, int64_t size, Held* out) {
  if (!inside_stream(rfile, offset, size)) return false;
  out->bytes = new_block(size);
  if (!out->bytes) return false;
  if (!read_exact(rfile, offset, out->bytes.get(), size)) return false;
  out->size = size;
  out->stream.reset(plat::kqnew(out->bytes.get(), static_cast<size_t>(size), plat::KQ_MEM_READ));
  return out->stream != nullptr;
}

// The target size from a delta header: 4 magic bytes (left to the decoder)
// and one variable-length integer, read as the decoder reads it (into 32
// bits, so bits beyond the 32nd are lost).  -1 when cut short or negative.
int64_t target_size_of(plat::Stream* delta) {
  uint8_t magic[4];
  if (plat::kqseek(delta, 0, 0) != 0 || plat::kqread(delta, magic, sizeof magic) != 4) return -1;
  uint32_t value = 0;
  for (;;) {
    const int byte = plat::_kqfilbuf(delta);
    if (byte < 0) return -1;
    value = value << 7 | static_cast<uint32_t>(byte & 0x7F);
    if ((byte & 0x80) == 0) break;
  }
  const int32_t size = static_cast<int32_t>(value);
  if (size < 0) return -1;
  if (plat::kqseek(delta, 0, 0) != 0) return -1;
  return size;
}

// A descriptor over a whole sequence whose stream stands at 0; data is handed
// over directly only below the in-memory limit.
DeltaIo describe(plat::Stream* stream, uint8_t* bytes) {
  DeltaIo io;
  const int64_t size = plat::kqsize(stream);
  io.size = static_cast<int32_t>(size);
  io.data = size < kInMemoryLimit ? bytes : nullptr;
  io.read = delta_stream_read;
  io.write = delta_stream_write;
  io.stream = stream;
  io.position = 0;
  plat::kqseek(stream, 0, 0);
  return io;
}

int fail(int error_number) {
  store_errno = error_number;
  return -1;
}

}  // namespace

int reconstruct_version(const RfileHandle& rfile, const CheckoutRequest& request) {
  const VersionRecord& record = *request.record;

  Held base;
  if (!hold(rfile.rfile_stream, rfile.header.base_offset(), rfile.header.base_size(), &base))
    return fail(kErrBaseText);

  if (record.is(VR_BASE)) {
    if (plat::kqseek(base.stream.get(), 0, 0) != 0) return fail(kErrBaseText);
    if (plat::kqmove(base.stream.get(), request.out) != base.size) return fail(kErrOutput);
    diag_log(1, "check out from the base");
    return 0;
  }

  Held delta;
  if (!hold(rfile.rfile_stream, record.data_offset(), record.data_size(), &delta))
    return fail(kErrDeltaRead);
  const int64_t target_size = target_size_of(delta.stream.get());
  if (target_size < 0) return fail(kErrDeltaRead);

  // The decoder writes the target through the callbacks into this block;
  // the reader then hands it on once every byte is there.
  Block target = new_block(target_size);
  if (!target) return fail(kErrTarget);
  plat::StreamPtr writer(plat::kqnew(target.get(), static_cast<size_t>(target_size), plat::KQ_MEM_WRITE));
  plat::StreamPtr reader(plat::kqnew(target.get(), static_cast<size_t>(target_size), plat::KQ_MEM_READ));
  if (!writer || !reader) return fail(kErrTarget);

  DeltaIo source_io = describe(base.stream.get(), base.bytes.get());
  DeltaIo delta_io = describe(delta.stream.get(), delta.bytes.get());
  DeltaIo target_io;
  target_io.size = static_cast<int32_t>(target_size);
  target_io.read = delta_stream_read;
  target_io.write = delta_stream_write;
  target_io.stream = writer.get();
  target_io.position = 0;

  const int32_t produced = delta_decode(&source_io, &target_io, &delta_io);
  if (produced != target_size) return fail(kErrDecode);

  if (plat::kqseek(reader.get(), 0, 0) != 0) return fail(kErrOutput);
  if (plat::kqmove(reader.get(), request.out) != target_size) return fail(kErrOutput);
  return 0;
}

}  // namespace vorn
