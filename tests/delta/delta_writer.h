// Assembles delta streams for tests and seed corpora, through the writing
// half of the channel (put_uint, write_bytes, flush) in buffer mode, so the
// streams also exercise that half.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "delta/channel.h"
#include "delta/delta.h"

namespace vorn::testing {

class DeltaWriter {
 public:
  // Starts a stream with the given magic (any 4 bytes) and header.
  DeltaWriter(std::string_view magic, uint32_t target_size, uint32_t source_size, uint32_t window_size) {
    io_.write = &append;
    io_.stream = &out_;
    start_channel(&buf_, &io_);
    raw(magic);
    uint(target_size).uint(source_size).uint(window_size);
  }
  DeltaWriter(uint32_t target_size, uint32_t source_size, uint32_t window_size)
      : DeltaWriter("kz02", target_size, source_size, window_size) {}
  DeltaWriter(const DeltaWriter&) = delete;
  DeltaWriter& operator=(const DeltaWriter&) = delete;

  DeltaWriter& uint(uint32_t value) {
    kz02_format.put_uint(&buf_, value);
    return *this;
  }
  DeltaWriter& raw(std::string_view bytes) {
    kz02_format.write_bytes(&buf_, bytes.data(), static_cast<int32_t>(bytes.size()));
    return *this;
  }
  DeltaWriter& byte(int b) {
    char c = static_cast<char>(b);
    return raw(std::string_view(&c, 1));
  }

  // ADD of the given bytes in its shortest form.
  DeltaWriter& add(std::string_view data) {
    if (!data.empty() && data.size() <= 15) {
      byte(static_cast<int>(data.size()));
    } else {
      byte(0x00).uint(static_cast<uint32_t>(data.size() - 16));
    }
    return raw(data);
  }

  // COPY of size bytes (4 or more) in mode 1 to 9; value is the address
  // byte (modes 1-3) or integer (modes 4-9).
  DeltaWriter& copy(int mode, uint32_t size, uint32_t value) {
    if (size >= 4 && size <= 18) {
      byte(mode << 4 | static_cast<int>(size - 3));
    } else {
      byte(mode << 4).uint(size - 19);
    }
    return address(mode, value);
  }

  // ADD of 1-4 literal bytes and COPY of 4-7 bytes in mode 4-9.
  DeltaWriter& add_copy(std::string_view data, uint32_t size, int mode, uint32_t value) {
    byte((mode + 6) << 4 | static_cast<int>(size - 4) << 2 | static_cast<int>(data.size() - 1));
    raw(data);
    return address(mode, value);
  }

  // The stream written so far.
  std::string str() {
    kz02_format.flush(&buf_);
    return out_;
  }

 private:
  DeltaWriter& address(int mode, uint32_t value) {
    if (mode <= 3) return byte(static_cast<int>(value));
    return uint(value);
  }

  static int32_t append(const void* buf, int32_t n, int32_t offset, DeltaIo* io) {
    auto* out = static_cast<std::string*>(io->stream);
    if (static_cast<size_t>(offset) != out->size()) return -1;
    out->append(static_cast<const char*>(buf), static_cast<size_t>(n));
    return n;
  }

  std::string out_;
  DeltaIo io_;
  IoBuffer buf_;
};

}  // namespace vorn::testing
