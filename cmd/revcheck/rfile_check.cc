#include "cmd/revcheck/rfile_check.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/stream.h"
#include "store/rfile/checksum.h"
#include "store/rfile/record_write.h"
#include "store/history/select.h"
#include "store/history/version_list.h"
#include "store/history/version_text.h"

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

// What the walk of an area found of its records' own checksums.
struct RecordTally {
  int records = 0;
  int unsealed = 0;              // records without a record checksum
  std::vector<std::string> bad;  // one text per record whose checksum failed
};

// Walks one record area from start to end, collecting its version records.
// Answers "" when the records run whole exactly to end, else what is wrong.
// A record whose record checksum fails is told in tally and not taken as a
// version: its flags, sizes and name may be anything.
std::string walk_area(plat::Stream* s, int64_t size, int64_t start, int64_t end,
                      std::vector<VersionRecord>* versions, RecordTally* tally) {
  if (start < 0 || start > size) return format("starts at offset %" PRId64 ", outside the file", start);
  if (end < start || end > size)
    return format("ends at offset %" PRId64 ", outside the file or before its start", end);
  int64_t at = start;
  while (at < end) {
    VersionRecord r;
    if (plat::kqseek(s, at, 0) != at) return format("cannot be read at offset %" PRId64, at);
    const size_t head = static_cast<size_t>(std::min<int64_t>(end - at, kRecordHead));
    if (head >= 4 && !read_n(s, r.raw, head)) return format("record at offset %" PRId64 " is cut short", at);
    const RecordStep step = step_record(r.raw, at, end);
    // A record whose data runs past the area is read and tallied first.
    bool data_past = false;
    switch (step.kind) {
      case RecordStepKind::kRecord:
      case RecordStepKind::kAreaEnd:
        break;
      case RecordStepKind::kTornData:
      case RecordStepKind::kBadData:
        data_past = true;
        break;
      case RecordStepKind::kTornLength:
        return format("record at offset %" PRId64 " is cut short", at);
      case RecordStepKind::kZeros:
      case RecordStepKind::kBadLength:
        return format("record at offset %" PRId64 " has the impossible length %" PRId64, at, step.length);
      case RecordStepKind::kTornRecord:
        return format(end == size ? "record at offset %" PRId64 " is cut short"
                                  : "record at offset %" PRId64 " runs past the end of the area",
                      at);
    }
    const int32_t length = step.length;
    if (!read_n(s, r.raw + kRecordHead, static_cast<size_t>(length) - kRecordHead))
      return format("record at offset %" PRId64 " is cut short", at);
    ++tally->records;
    if (!r.is(VR_RECORD_CHECKSUM)) ++tally->unsealed;
    const bool sound = record_checksum_ok(r.raw, length);
    if (!sound) tally->bad.push_back(format("at offset %" PRId64 ": record checksum mismatch", at));
    r.raw[kRecordMax - 1] = 0;
    if (data_past) return format("data of the record at offset %" PRId64 " runs past the end of the area", at);
    if (r.is(VR_INLINE)) r.set_data_offset(step.data_offset);
    if (sound && !r.is(VR_ALIAS) && !r.is(VR_MARKER)) versions->push_back(r);
    at = step.next;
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

// Whether what lies from at to the end of the file, which looks like a
// torn tail, is a sealed record whose own checksum says it was whole.
bool tail_is_damaged(plat::Stream* s, int64_t at, int64_t size) {
  uint8_t bytes[kRecordMax];
  const size_t n = static_cast<size_t>(std::min<int64_t>(size - at, kRecordMax));
  if (plat::kqseek(s, at, 0) != at || !read_n(s, bytes, n)) return false;
  return sealed_tail_is_damaged(bytes, n);
}

// Every LATEST alias of the list (one per domain) must lead, through any
// aliases, to a version: one that leads nowhere makes a check-out without
// a selection fail, or take another domain's LATEST.  The texts of those
// that do not.
std::vector<std::string> stray_latest(const VersionNode* list) {
  std::vector<std::string> out;
  for (const VersionNode* node = list; node != nullptr; node = node->next) {
    const VersionRecord& r = node->record;
    if (!r.is(VR_ALIAS) || std::strcmp(r.name(), "LATEST") != 0) continue;
    const VersionRecord* to =
        node->alias ? resolve_alias(list, node->alias.c_str(), kSelectFollowAlias | kSelectSkipMarkers, 0) : nullptr;
    if (to != nullptr && !to->is(VR_ALIAS) && !to->is(VR_MARKER)) continue;
    char text[kPathMax];
    std::snprintf(text, sizeof text, "of domain %d names %s, which is no version", r.domain(),
                  node->alias ? node->alias.c_str() : "nothing");
    out.push_back(text);
  }
  return out;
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
  RecordTally tally;
  area("table area", walk_area(s, size, h.table_offset(), h.table_end(), &versions, &tally));
  // A torn tail, what a writer killed in the middle of its append leaves,
  // is no record to every reader, and the next writer cuts it back: the
  // area is walked up to it, and it is told apart from damage.
  int64_t appended_end = size;
  AppendedTail tail;
  if (read_appended_tail(s, h, &tail) == 0 && tail.torn() && !tail_is_damaged(s, tail.whole_end, size)) {
    appended_end = tail.whole_end;
    report.torn_bytes = size - tail.whole_end;
  }
  area("appended area", walk_area(s, size, h.append_offset(), appended_end, &versions, &tally));
  // Only worth saying when the areas themselves read whole.
  if (report.damaged_areas == 0 && size >= 0) area("layout", unaccounted(size, h, versions));
  report.records = tally.records;
  report.records_unsealed = tally.unsealed;
  for (const std::string& what : tally.bad) {
    ++report.damaged_records;
    report.damage.push_back(Damage{"record", false, what});
  }
  const VersionList list = read_version_list(s, h);
  for (const std::string& what : stray_latest(list.get())) {
    ++report.damaged_records;
    report.damage.push_back(Damage{"LATEST", false, what});
  }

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
