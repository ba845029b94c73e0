/*
 * Computes CRC-32C, by the processor's instruction where it exists and by lookup tables elsewhere,
 * and stores the checksum of a version in its record. Both routes take and return the raw
 * register, while the public functions invert it on entry and exit. A result can therefore be
 * passed back as the crc argument to continue over more bytes, which is how text and delta are
 * joined into one checksum.
 */
#include "store/checksum.h"

#include <array>
#include <cstring>

namespace vorn {

namespace {

// Reflected Castagnoli polynomial.
constexpr uint32_t kPoly = 0x82F63B78u;

// Eight tables for slicing by eight bytes at a time.
struct Tables {
  uint32_t t[8][256];
};

// t[0][i] is the register after byte i alone; t[s][i] is the same with s zero bytes after it.
constexpr Tables make_tables() {
  Tables tab{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
    tab.t[0][i] = c;
  }
  // Needs t[0] complete, since any of its entries may be looked up here.
  for (uint32_t i = 0; i < 256; ++i) {
    for (int s = 1; s < 8; ++s) tab.t[s][i] = (tab.t[s - 1][i] >> 8) ^ tab.t[0][tab.t[s - 1][i] & 0xFF];
  }
  return tab;
}

constexpr Tables kTables = make_tables();

uint32_t crc_soft(uint32_t crc, const uint8_t* p, size_t n) {
  const auto& t = kTables.t;
  while (n >= 8) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    // The lookups below expect the first byte of the data in the low bits.
    lo = __builtin_bswap32(lo);
    hi = __builtin_bswap32(hi);
#endif
    // The old register overlaps only the first four bytes. The first byte has seven more behind it
    // in the block, hence t[7], and the last has none, hence t[0]. With n = 20, two blocks are
    // taken and four bytes are left for the loop below.
    lo ^= crc;
    crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
          t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
  return crc;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The processor's own CRC-32C instruction, where it has one.
__attribute__((target("sse4.2"))) uint32_t crc_hard(uint32_t crc, const uint8_t* p, size_t n) {
  uint64_t c = crc;
  while (n >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    c = __builtin_ia32_crc32di(c, v);
    p += 8;
    n -= 8;
  }
  uint32_t c32 = static_cast<uint32_t>(c);
  while (n-- > 0) c32 = __builtin_ia32_crc32qi(c32, *p++);
  return c32;
}

bool have_hard() {
  // The processor is asked once, on the first call.
  static const bool yes = __builtin_cpu_supports("sse4.2");
  return yes;
}
#endif

}  // namespace

uint32_t crc32c(uint32_t crc, const void* data, size_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  crc = ~crc;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  if (have_hard()) return ~crc_hard(crc, p, n);
#endif
  return ~crc_soft(crc, p, n);
}

uint32_t crc32c_portable(uint32_t crc, const void* data, size_t n) {
  return ~crc_soft(~crc, static_cast<const uint8_t*>(data), n);
}

uint32_t version_checksum(const void* text, size_t text_size, const void* delta, size_t delta_size) {
  uint32_t crc = crc32c(0, text, text_size);
  // An empty delta gives the same checksum as no delta.
  if (delta != nullptr && delta_size > 0) crc = crc32c(crc, delta, delta_size);
  return crc;
}

void seal_version(VersionRecord* record, const void* text, size_t text_size, const void* delta,
                  size_t delta_size) {
  // st_dev gives up its former value to hold the checksum, and VR_CHECKSUM marks it as such.
  record->stat_set(stat_off::st_dev,
                   static_cast<int32_t>(version_checksum(text, text_size, delta, delta_size)));
  record->set_flags(record->flags() | VR_CHECKSUM);
}

}  // namespace vorn
