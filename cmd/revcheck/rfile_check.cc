#include "cmd/revcheck/rfile_check.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <utility>

#include "platform/stream.h"
#include "store/version_text.h"

namespace vorn {

namespace {

std::string format(const char* fmt, int64_t a, int64_t b = 0) {
  char buf[160];
  std::snprintf(buf, sizeof buf, fmt, a, b);
  return buf;
}

// Reads exactly n bytes at the stream's position; false when fewer come.
bool read_n(plat::Stream* s, uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ptrdiff_t r = plat::kqread(s, out + got, n - got);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// Walks one record area from start to end, collecting its version records.
// Answers "" when the records run whole exactly to end, else what is wrong.
std::string walk_area(plat::Stream* s, int64_t size, int64_t start, int64_t end,
                      std::vector<VersionRecord>* versions) {
  if (start < 0 || start > size) return format("starts at offset %" PRId64 ", outside the file", start);
  if (end < start || end > size)
    return format("ends at offset %" PRId64 ", outside the file or before its start", end);
  int64_t at = start;
  while (at < end) {
    VersionRecord r;
    if (plat::kqseek(s, at, 0) != at) return format("cannot be read at offset %" PRId64, at);
    if (end - at < 4 || !read_n(s, r.raw, 4))
      return format("record at offset %" PRId64 " is cut short", at);
    const int32_t length = r.length();
    if (length < kRecordMin || length > kRecordMax)
      return format("record at offset %" PRId64 " has the impossible length %" PRId64, at, length);
    if (length > end - at)
      return format(end == size ? "record at offset %" PRId64 " is cut short"
                                : "record at offset %" PRId64 " runs past the end of the area",
                    at);
    if (!read_n(s, r.raw + 4, static_cast<size_t>(length) - 4))
      return format("record at offset %" PRId64 " is cut short", at);
    r.raw[kRecordMax - 1] = 0;
    int64_t next = at + length;
    if (r.is(VR_INLINE)) {
      const int64_t data = r.data_size();
      if (data < 0 || data > end - next)
        return format("data of the record at offset %" PRId64 " runs past the end of the area", at);
      r.set_data_offset(static_cast<int32_t>(next));
      next += data;
    }
    if (!r.is(VR_ALIAS) && !r.is(VR_MARKER)) versions->push_back(r);
    at = next;
  }
  return "";
}

std::string describe_failure(int error, const VersionText& text, const VersionRecord& record) {
  switch (error) {
    case kErrBaseText:
      return "cannot be rebuilt: the base text cannot be read";
    case kErrDeltaRead:
      return "cannot be rebuilt: its delta cannot be read or its header is bad";
    case kErrTarget:
      return "cannot be rebuilt: no memory for its text";
    case kErrDecode:
      return "cannot be rebuilt: its delta does not decode";
    case kErrLength:
      return format("rebuilds to %" PRId64 " bytes, its record says %" PRId64, text.size, record.st_size());
    case kErrChecksum:
      return "checksum mismatch: its text or delta has changed";
    default:
      return format("cannot be rebuilt (error %" PRId64 ")", error);
  }
}

// The first stretch of the file that belongs to nothing: not the header,
// the base text, an area, or the delta of a version whose delta lies
// elsewhere.  Such bytes mean a header offset that no longer points where
// the records begin (records between would be lost without a word), or
// records cut out of the middle.  "" when every byte is accounted for.
std::string unaccounted(int64_t size, const RfileHeader& h, const std::vector<VersionRecord>& versions) {
  std::vector<std::pair<int64_t, int64_t>> parts = {
      {0, kHeaderSize},
      {h.base_offset(), int64_t{h.base_offset()} + h.base_size()},
      {h.table_offset(), h.table_end()},
      {h.append_offset(), size},
  };
  for (const VersionRecord& r : versions)
    if (!r.is(VR_BASE) && !r.is(VR_INLINE)) parts.push_back({r.data_offset(), int64_t{r.data_offset()} + r.data_size()});
  std::sort(parts.begin(), parts.end());
  int64_t covered = 0;
  for (const auto& [from, to] : parts) {
    if (from > covered) {
      return format("bytes %" PRId64 " to %" PRId64 " belong to no record area or version", covered, from - 1);
    }
    covered = std::max(covered, to);
  }
  return "";
}

}  // namespace

CheckReport check_rfile(const RfileHandle& handle) {
  CheckReport report;
  plat::Stream* s = handle.rfile_stream;
  const RfileHeader& h = handle.header;
  const int64_t size = plat::kqsize(s);

  auto area = [&](const char* name, const std::string& what) {
    if (what.empty()) return;
    ++report.damaged_areas;
    report.damage.push_back(Damage{name, false, what});
  };
  const int64_t base_offset = h.base_offset(), base_size = h.base_size();
  if (size < 0 || base_offset < 0 || base_size < 0 || base_offset > size || base_size > size - base_offset)
    area("base text", "does not lie inside the file");

  std::vector<VersionRecord> versions;
  area("table area", walk_area(s, size, h.table_offset(), h.table_end(), &versions));
  area("appended area", walk_area(s, size, h.append_offset(), size, &versions));
  // Only worth saying when the areas themselves read whole.
  if (report.damaged_areas == 0 && size >= 0) area("layout", unaccounted(size, h, versions));

  for (const VersionRecord& r : versions) {
    ++report.versions;
    if (!r.is(VR_CHECKSUM)) ++report.unsealed;
    VersionText text;
    store_errno = 0;
    if (rebuild_version(handle, r, &text) == 0) continue;
    ++report.damaged_versions;
    report.damage.push_back(Damage{r.name(), true, describe_failure(store_errno, text, r)});
  }
  return report;
}

}  // namespace vorn
