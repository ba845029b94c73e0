#include "cmd/revput/checkin_delta.h"

#include <cstdint>

#include "delta/encode.h"
#include "store/history/version_text.h"

namespace vorn {

namespace {

// Reads record's delta stream from rs.  False when it does not lie inside
// the file or cannot be read.
bool read_delta(plat::Stream* rs, const VersionRecord& record, std::string* out) {
  const int64_t total = plat::kqsize(rs);
  const int64_t offset = record.data_offset(), size = record.data_size();
  if (total < 0 || offset < 0 || size < 0 || size > total || offset > total - size ||
      plat::kqseek(rs, offset, 0) != offset)
    return false;
  out->resize(static_cast<size_t>(size));
  for (size_t done = 0; done < out->size();) {
    const ptrdiff_t n = plat::kqread(rs, out->data() + done, out->size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool checkin_delta(plat::Stream* rs, const VersionRecord* followed, const std::string& base, const std::string& text,
                   std::string* delta) {
  if (followed != nullptr && holds_text(*followed) && base.size() >= kFollowFrom) {
    // The base version is followed by its text itself: no delta to read.
    std::string guide;
    if (followed->is(VR_BASE) || read_delta(rs, *followed, &guide)) {
      const uint8_t* g = followed->is(VR_BASE) ? nullptr : reinterpret_cast<const uint8_t*>(guide.data());
      const int32_t n = delta_encode_along(base, text, g, static_cast<int32_t>(guide.size()), delta);
      if (n >= 0) return true;
      if (n != kGuideOfNoUse) return false;
    }
  }
  return delta_encode(base, text, delta);
}

}  // namespace vorn
