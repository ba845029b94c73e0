/*
 * Turns version data into the bytes an rfile stores, in memory only. The build functions fill a
 * caller's buffer with one unsealed record and answer its length or -1. Callers may still change
 * such a record, because sealing happens only when new_rfile_bytes or appended_bytes copies it
 * into the output string.
 */
#include "store/rfile/rfile_write.h"

#include <cstring>
#include <ctime>

#include "store/rfile/checksum.h"
#include "store/rfile/domain.h"

namespace vorn {

namespace {

// Every record goes out sealed with its record checksum, taken over its
// final bytes.
void append_record(std::string* out, const VersionRecord& record) {
  const VersionRecord sealed = sealed_record(record);
  out->append(reinterpret_cast<const char*>(sealed.raw), static_cast<size_t>(sealed.length()));
}

}  // namespace

int build_record(VersionRecord* buffer, const StatBlock& stat, const char* name,
                 int32_t data_size, int32_t domain, uint32_t flags) {
  std::memset(buffer->raw, 0, sizeof buffer->raw);
  if (name == nullptr) return -1;
  size_t name_length = std::strlen(name);
  if (name_length > static_cast<size_t>(kNameMax)) return -1;

  buffer->set_flags(flags);
  buffer->set_data_size(data_size);
  buffer->set_stat(stat);
  // Must follow set_stat, which writes the whole stat block and would put the source's st_ctime
  // back.
  buffer->stat_set(stat_off::st_ctime, static_cast<int32_t>(std::time(nullptr)));
  buffer->set_domain(domain != 0 ? domain : current_domain_index());
  std::memcpy(buffer->name(), name, name_length + 1);
  int length = static_cast<int>(name_length) + kRecordMin;
  buffer->set_length(length);
  return length;
}

int build_version_record(VersionRecord* buffer, const StatBlock& stat, const char* name,
                         int32_t data_size, int32_t domain, uint32_t flags, const CheckinNote& note) {
  if (build_record(buffer, stat, name, data_size, domain, flags) < 0) return -1;
  const int length = add_note(buffer, note);
  // build_record has already filled the buffer by now, so a failed note has to wipe it again.
  if (length < 0) std::memset(buffer->raw, 0, sizeof buffer->raw);
  return length;
}

int build_latest_alias(VersionRecord* out, const VersionRecord& version, const std::string& name,
                       int32_t domain) {
  // The prefix counts towards the name limit: with its 7 characters, a name of 248 just fits in
  // 255 and one of 249 gives -1.
  const std::string alias = std::string(kLatestName) + ">" + name;
  return build_record(out, version.stat(), alias.c_str(), 0, domain, VR_ALIAS);
}

int build_release(VersionRecord* out, const VersionRecord& marker, int32_t now) {
  const int length = build_record(out, marker.stat(), marker.name(), 0, marker.domain(),
                                  kMarkerFlags);
  if (length < 0) return -1;
  // build_record stands in the current domain for 0; the release must carry
  // the marker's own domain to supersede it.
  out->set_domain(marker.domain());
  // Readers drop a marker whose st_mtime is below their now, so now itself would keep it alive for
  // the rest of this second.
  out->stat_set(stat_off::st_mtime, now - 1);
  return length;
}

std::string new_rfile_bytes(const std::string& text, const VersionRecord& base,
                            const VersionRecord& latest) {
  const int32_t base_size = static_cast<int32_t>(text.size());
  const int32_t table_offset = kHeaderSize + base_size;
  // A 100-byte text gives table_offset 148; a 108-byte base record then ends the table at 256,
  // where the appended area starts.
  const int32_t table_end = table_offset + base.length();

  RfileHeader header;
  header.set_magic();
  header.set_table_offset(table_offset);
  header.set_table_end(table_end);
  header.set_append_offset(table_end);
  header.set_base_offset(kHeaderSize);
  header.set_base_size(base_size);

  std::string out(reinterpret_cast<const char*>(header.raw), kHeaderSize);
  out += text;
  append_record(&out, base);
  append_record(&out, latest);
  return out;
}

std::string appended_bytes(const AppendedCheckin& checkin) {
  std::string out;
  append_record(&out, checkin.version);
  // Readers step over the delta by the version's data_size, so that must equal delta.size() or the
  // records behind it are lost.
  out += checkin.delta;
  append_record(&out, checkin.latest);
  for (const VersionRecord& r : checkin.other_latest) append_record(&out, r);
  for (const VersionRecord& r : checkin.releases) append_record(&out, r);
  return out;
}

}  // namespace vorn
