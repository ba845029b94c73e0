// Version rebuild and its checks: an rfile made from the input (a base text
// and delta versions, with tests/support's rfile builder), opened from a
// scratch file as the programs open it (through a mapping from 64 KiB on),
// and rebuild_version run on every record of its version list.
//
// Input:
//   byte 0     bit 0x01: pad the base text past 64 KiB, so that the rfile
//              is mapped; bit 0x02: the base record's size is off by one
//   bytes 1-2  n, the base text's length, little-endian (cut to what is left)
//   n bytes    the base text
//   then records, each:
//     byte     bit 0x01 the payload is a text to encode against the base
//              (else it is the delta stream itself, any bytes); 0x02 data
//              inline (else elsewhere); 0x04 the record's size is off by
//              one; 0x08 in the appended area (else the table);
//              0x10 sealed with the version's checksum; 0x20 the checksum
//              sealed is off by one
//     2 bytes  m, the payload's length, little-endian (cut to what is left)
//     m bytes  the payload
//
// Besides the sanitizers' checks: a rebuild that answers 0 gives a text of
// the record's size, and a failed one leaves one of the rebuild's error
// numbers; an intact version (an encoded text, its true size, no checksum
// or the right one) rebuilds, to exactly its text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "delta/encode.h"
#include "fuzz/rfile_input.h"
#include "fuzz/scratch_dir.h"
#include "store/history/version_list.h"
#include "store/history/version_text.h"
#include "store/rfile/checksum.h"
#include "store/rfile/record_walk.h"
#include "store/rfile/rfile.h"
#include "tests/support/rebuild_records.h"
#include "tests/support/rfile_writer.h"

namespace {

using namespace vorn;

struct Expected {
  bool intact = false;
  std::string text;
};

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// The delta streams made for earlier inputs, by base text and text.  The
// encoder is not what this target tests, yet encoding a text against a
// padded base (indexes over 64 KiB, built for every record) was nine tenths
// of its time; a mutation mostly leaves the base and all records but one
// as they were, so most encodings are found here.  The encoder is
// deterministic: a stream found is the one delta_encode would give.
// 105 exec/s without it, 232 with it (40 s from the seeds, one core).
class EncodedTexts {
 public:
  bool encode(const std::string& base, const std::string& text, std::string* delta) {
    auto& by_text = by_base_[base];
    const auto found = by_text.find(text);
    if (found != by_text.end()) {
      *delta = found->second;
      return true;
    }
    if (!delta_encode(base, text, delta)) return false;
    held_ += base.size() + text.size() + delta->size();
    // Bounded: all forgotten at once past 64 MiB.
    if (held_ > (size_t{64} << 20)) {
      by_base_.clear();
      held_ = 0;
      return true;
    }
    by_text.emplace(text, *delta);
    return true;
  }

 private:
  std::map<std::string, std::map<std::string, std::string>> by_base_;
  size_t held_ = 0;
};

EncodedTexts encoded;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::quiet_stdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t mode = data[0];
  size_t at = 3;
  const size_t n = std::min<size_t>(le16(data + 1), size - at);
  std::string base(reinterpret_cast<const char*>(data) + at, n);
  at += n;
  if (mode & 0x01) {
    const std::string unit = base.empty() ? std::string("padding\n") : base;
    while (base.size() <= static_cast<size_t>(kMapRfileFrom)) base += unit;
  }

  testing::RfileBuilder builder;
  builder.set_base(base);
  std::map<std::string, Expected> expected;
  testing::RecordFields b = testing::base_record("1.1", base.size() + ((mode & 0x02) ? 1 : 0));
  builder.add_table(b);
  expected["1.1"] = {!(mode & 0x02), base};

  for (int i = 0; at + 3 <= size && i < 64; ++i) {
    const uint8_t bits = data[at];
    const size_t m = std::min<size_t>(le16(data + at + 1), size - at - 3);
    const std::string payload(reinterpret_cast<const char*>(data) + at + 3, m);
    at += 3 + m;
    std::string delta = payload, text;
    if (bits & 0x01) {
      text = payload;
      if (!encoded.encode(base, text, &delta)) std::abort();
    }
    const std::string name = "1." + std::to_string(i + 2);
    const size_t record_size = text.size() + ((bits & 0x04) ? 1 : 0);
    testing::RecordFields r = testing::delta_record(name, delta, bits & 0x02, record_size);
    if (bits & 0x10) {
      r.flags |= VR_CHECKSUM;
      const uint32_t sum = version_checksum(text.data(), text.size(), delta.data(), delta.size(), name.c_str());
      r.dev = static_cast<int32_t>(sum + ((bits & 0x20) ? 1 : 0));
    }
    if (bits & 0x08) {
      builder.add_appended(r);
    } else {
      builder.add_table(r);
    }
    expected[name] = {(bits & 0x01) && !(bits & 0x04) && (bits & 0x30) != 0x30, text};
  }

  const std::string path = fuzzing::scratch_dir() + "/rebuild";
  if (!builder.write(path)) std::abort();
  RfileHandle handle;
  plat::StreamPtr s = open_rfile(path.c_str(), "r", &handle);
  if (!s) std::abort();
  VersionList list = read_version_list(s.get(), handle.header);
  for (const VersionNode* node = list.get(); node; node = node->next) {
    VersionText text;
    store_errno = 0;
    const int rc = rebuild_version(handle, node->record, &text);
    const auto e = expected.find(node->record.name());
    if (rc == 0) {
      if (text.size != node->record.st_size()) std::abort();
      if (e != expected.end() && e->second.intact &&
          std::string(reinterpret_cast<const char*>(text.bytes), static_cast<size_t>(text.size)) != e->second.text)
        std::abort();
    } else {
      if (rc != -1 || store_errno < kErrBaseText || store_errno > kErrChecksum || store_errno == kErrOutput)
        std::abort();
      if (e != expected.end() && e->second.intact) std::abort();
    }
  }
  return 0;
}
