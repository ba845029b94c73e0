#include "store/rfile/checksum.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#endif

namespace vorn {

namespace {

// Reflected Castagnoli polynomial.
constexpr uint32_t kPoly = 0x82F63B78u;

// Eight tables for slicing by eight bytes at a time.
struct Tables {
  uint32_t t[8][256];
};

constexpr Tables make_tables() {
  Tables tab{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
    tab.t[0][i] = c;
  }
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
    lo = __builtin_bswap32(lo);
    hi = __builtin_bswap32(hi);
#endif
    lo ^= crc;
    crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
          t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
  return crc;
}

// Multiplication modulo the polynomial, in the reflected order the CRC
// register uses (bit 31 stands for x^0).
uint32_t multmodp(uint32_t a, uint32_t b) {
  uint32_t m = 1u << 31, p = 0;
  for (;;) {
    if (a & m) {
      p ^= b;
      if ((a & (m - 1)) == 0) break;
    }
    m >>= 1;
    b = (b & 1) ? (b >> 1) ^ kPoly : b >> 1;
  }
  return p;
}

// x^(2^k) modulo the polynomial, k = 0..31.
struct Powers {
  uint32_t x2n[32];
};

Powers make_powers() {
  Powers pw{};
  uint32_t p = 1u << 30;  // x^1
  for (int k = 0; k < 32; ++k) {
    pw.x2n[k] = p;
    p = multmodp(p, p);
  }
  return pw;
}

// x^(8 * bytes) modulo the polynomial: what a register is multiplied by
// when bytes zero bytes run through it.
uint32_t shift_op(uint64_t bytes) {
  static const Powers pw = make_powers();
  uint32_t p = 1u << 31;  // x^0
  for (unsigned k = 3; bytes != 0; bytes >>= 1, ++k)
    if (bytes & 1) p = multmodp(pw.x2n[k & 31], p);
  return p;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Below this many bytes one chain of the instruction is as fast as three.
constexpr size_t kThreeWayFrom = 4096;

// The processor's own CRC-32C instruction, where it has one.  Long runs
// are cut into three parts whose registers advance side by side (the
// instruction takes three cycles, but starts one every cycle), then joined:
// crc(A B) = crc(A) * x^(8|B|) + crc0(B).
__attribute__((target("sse4.2"))) uint32_t crc_hard(uint32_t crc, const uint8_t* p, size_t n) {
  uint64_t c = crc;
  if (n >= kThreeWayFrom) {
    const size_t part = (n / 3) & ~size_t{7};
    uint64_t c1 = 0, c2 = 0;
    const uint8_t* p1 = p + part;
    const uint8_t* p2 = p1 + part;
    for (size_t i = 0; i < part; i += 8) {
      uint64_t v0, v1, v2;
      std::memcpy(&v0, p + i, 8);
      std::memcpy(&v1, p1 + i, 8);
      std::memcpy(&v2, p2 + i, 8);
      c = __builtin_ia32_crc32di(c, v0);
      c1 = __builtin_ia32_crc32di(c1, v1);
      c2 = __builtin_ia32_crc32di(c2, v2);
    }
    const uint32_t op = shift_op(part);
    c = multmodp(op, multmodp(op, static_cast<uint32_t>(c)) ^ static_cast<uint32_t>(c1)) ^
        static_cast<uint32_t>(c2);
    p += 3 * part;
    n -= 3 * part;
  }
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

// Asked of the processor once, when the first checksum is taken.  (The
// compiler's own feature test would bring in a start-up routine that asks
// the processor a dozen questions in every run, checksum or not; each one
// is a trap to the hypervisor on a virtual machine.)
bool have_hard() {
  static const bool yes = [] {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_SSE4_2) != 0;
  }();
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

uint32_t version_checksum(const void* text, size_t text_size, const void* delta, size_t delta_size,
                          const char* name) {
  uint32_t crc = crc32c(0, text, text_size);
  if (delta != nullptr && delta_size > 0) crc = crc32c(crc, delta, delta_size);
  if (name != nullptr) crc = crc32c(crc, name, std::strlen(name));
  return crc;
}

void seal_version(VersionRecord* record, const void* text, size_t text_size, const void* delta,
                  size_t delta_size) {
  record->stat_set(stat_off::st_dev, static_cast<int32_t>(
                                         version_checksum(text, text_size, delta, delta_size, record->name())));
  record->set_flags(record->flags() | VR_CHECKSUM);
}

uint32_t record_checksum(const uint8_t* bytes, int32_t length) {
  const uint32_t crc = crc32c(0, bytes, kRecordSumAt);
  return crc32c(crc, bytes + kRecordSumAt + 4, static_cast<size_t>(length) - (kRecordSumAt + 4));
}

void seal_record_bytes(uint8_t* bytes, int32_t length) {
  set_record_flags(bytes, record_flags(bytes) | VR_RECORD_CHECKSUM);
  encode_i32(bytes + kRecordSumAt, static_cast<int32_t>(record_checksum(bytes, length)));
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
namespace {

// Four record checksums side by side: the instruction takes three cycles
// but starts one every cycle, so four independent chains cost little more
// than one.  The fixed part before the checksum word is 12 words in every
// record; the rest runs side by side for the words all four have, each
// finishing alone.
__attribute__((target("sse4.2"))) void record_checksums4(const uint8_t* const* b, const int32_t* len,
                                                           uint32_t* out) {
  uint64_t c[4] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
  static_assert(kRecordSumAt % 8 == 0);
  for (int at = 0; at < kRecordSumAt; at += 8) {
    for (int k = 0; k < 4; ++k) {
      uint64_t v;
      std::memcpy(&v, b[k] + at, 8);
      c[k] = __builtin_ia32_crc32di(c[k], v);
    }
  }
  constexpr int kRest = kRecordSumAt + 4;
  int common = len[0];
  for (int k = 1; k < 4; ++k) common = std::min(common, len[k]);
  const int words = (common - kRest) / 8;
  for (int w = 0; w < words; ++w) {
    for (int k = 0; k < 4; ++k) {
      uint64_t v;
      std::memcpy(&v, b[k] + kRest + 8 * w, 8);
      c[k] = __builtin_ia32_crc32di(c[k], v);
    }
  }
  for (int k = 0; k < 4; ++k) {
    const uint8_t* p = b[k] + kRest + 8 * words;
    size_t n = static_cast<size_t>(len[k] - kRest - 8 * words);
    uint64_t ck = c[k];
    for (; n >= 8; n -= 8, p += 8) {
      uint64_t v;
      std::memcpy(&v, p, 8);
      ck = __builtin_ia32_crc32di(ck, v);
    }
    uint32_t c32 = static_cast<uint32_t>(ck);
    while (n-- > 0) c32 = __builtin_ia32_crc32qi(c32, *p++);
    out[k] = ~c32;
  }
}

}  // namespace
#endif

void record_checksums(const uint8_t* const* bytes, const int32_t* lengths, int n, uint32_t* out) {
  int i = 0;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  if (have_hard())
    for (; i + 4 <= n; i += 4) record_checksums4(bytes + i, lengths + i, out + i);
#endif
  for (; i < n; ++i) out[i] = record_checksum(bytes[i], lengths[i]);
}

bool sealed_tail_is_damaged(const uint8_t* bytes, size_t n) {
  if (n < static_cast<size_t>(kRecordMin)) return false;
  if ((record_flags(bytes) & VR_RECORD_CHECKSUM) == 0) return false;
  const int32_t stated = record_length(bytes);
  if (record_length_fits(stated) && static_cast<size_t>(stated) <= n)
    return !record_checksum_ok(bytes, stated);
  // The length word is itself covered: each length the bytes could hold
  // is tried in its place.  A chance match of the 32-bit checksum among
  // these 256 lengths is about one in sixteen million.
  const uint32_t stored = static_cast<uint32_t>(decode_i32(bytes + kRecordSumAt));
  uint8_t copy[kRecordMax];
  const size_t most = std::min(n, static_cast<size_t>(kRecordMax));
  std::memcpy(copy, bytes, most);
  for (int32_t length = kRecordMin; static_cast<size_t>(length) <= most; ++length) {
    encode_i32(copy + record_off::length, length);
    if (record_checksum(copy, length) == stored) return true;
  }
  return false;
}

VersionRecord sealed_record(const VersionRecord& record) {
  VersionRecord out = record;
  seal_record_bytes(out.raw, out.length());
  return out;
}

bool checksum_matches(const VersionRecord& record, const void* text, size_t text_size, const void* delta,
                      size_t delta_size) {
  if (!record.is(VR_CHECKSUM)) return true;
  return version_checksum(text, text_size, delta, delta_size, record.name()) == stored_checksum(record);
}

}  // namespace vorn
