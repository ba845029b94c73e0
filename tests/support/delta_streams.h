// Hand-assembled delta streams for check-out fixtures.  Each stream is one
// window whose size is the target size, so both stream formats decode it
// alike whenever it uses no source or a source at least a window long.
#pragma once

#include <cstdint>
#include <string>

namespace vorn::testing {

// A variable-length unsigned integer: 7-bit groups, most significant first,
// bit 0x80 on every byte but the last.
inline std::string varint(uint32_t v) {
  std::string out(1, static_cast<char>(v & 0x7F));
  while ((v >>= 7) != 0) out.insert(out.begin(), static_cast<char>((v & 0x7F) | 0x80));
  return out;
}

// magic, target size, source size, window size.
inline std::string delta_header(const char* magic, uint32_t target, uint32_t source, uint32_t window) {
  return std::string(magic, 4) + varint(target) + varint(source) + varint(window);
}

// ADD instructions that produce text.
inline std::string add_instructions(const std::string& text) {
  std::string out;
  for (size_t pos = 0; pos < text.size();) {
    const size_t n = text.size() - pos;
    if (n <= 15) {
      out += static_cast<char>(n);
    } else {
      out += '\0';
      out += varint(static_cast<uint32_t>(n - 16));
    }
    out += text.substr(pos);
    pos += n;
  }
  return out;
}

// A stream that rebuilds text from literal bytes alone, without the source.
inline std::string literal_delta(const std::string& text, const char* magic = "kz02") {
  const uint32_t n = static_cast<uint32_t>(text.size());
  return delta_header(magic, n, 0, n > 0 ? n : 1) + add_instructions(text);
}

// A stream that copies the whole source of source_size bytes (at least 19)
// and appends suffix.
inline std::string copy_source_delta(uint32_t source_size, const std::string& suffix, const char* magic = "kz02") {
  const uint32_t target = source_size + static_cast<uint32_t>(suffix.size());
  std::string out = delta_header(magic, target, source_size, target);
  out += '\x40';                   // COPY, mode 4 (absolute address), size follows
  out += varint(source_size - 19);
  out += '\0';                     // address 0
  return out + add_instructions(suffix);
}

}  // namespace vorn::testing
