/*
 * Turns RecordFields into the bytes of a whole rfile and reads such files back as version lists.
 * RfileBuilder only stores what it is given; offsets and contents are worked out afresh on each
 * call, so a record added later moves the offsets answered before. The sizes behind those offsets
 * and the records in bytes() both come from make_record, which keeps the two in step. The helpers
 * at the end change a copy of finished bytes and leave record checksums as they were.
 */
#include "tests/support/rfile_writer.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "store/rfile/checksum.h"
#include "store/rfile/coding.h"

namespace vorn::testing {

namespace {

// Bytes a record takes in its area: the record, and its data when inline.
size_t area_bytes(const RecordFields& rec_fields) {
  // Measured on the built record, because cut names and bytes behind the name change its length:
  // the name "1.1" gives 105 + 3 = 108, and 10 inline bytes make the area share 118.
  size_t n = static_cast<size_t>(make_record(rec_fields).length());
  if (rec_fields.flags & VR_INLINE) n += rec_fields.data.size();
  return n;
}

// VR_INLINE wins when both are set, so the data is never written twice.
bool elsewhere(const RecordFields& rec_fields) {
  return rec_fields.data_elsewhere && !(rec_fields.flags & VR_INLINE);
}

}  // namespace

vorn::VersionRecord make_record(const RecordFields& rec_fields) {
  vorn::VersionRecord r;
  size_t name_len = std::min(rec_fields.name.size(), static_cast<size_t>(kNameMax));
  r.set_length(static_cast<int32_t>(kRecordMin + name_len));
  r.set_flags(rec_fields.flags);
  r.set_data_offset(0);
  r.set_data_size(static_cast<int32_t>(rec_fields.data.size()));
  r.stat_set(stat_off::st_mode, static_cast<int32_t>(rec_fields.mode));
  r.stat_set(stat_off::st_ino, rec_fields.ino);
  r.stat_set(stat_off::st_nlink, rec_fields.nlink);
  r.stat_set(stat_off::st_dev, rec_fields.dev);
  r.stat_set(stat_off::st_uid, rec_fields.uid);
  r.stat_set(stat_off::st_gid, rec_fields.gid);
  r.stat_set(stat_off::st_size, rec_fields.size);
  r.stat_set(stat_off::st_atime, rec_fields.atime);
  r.stat_set(stat_off::st_mtime, rec_fields.mtime);
  r.stat_set(stat_off::st_ctime, rec_fields.ctime);
  r.set_domain(rec_fields.domain);
  std::copy_n(rec_fields.name.data(), name_len, r.name());
  if (!rec_fields.behind_name.empty()) {
    // Only the room left in the buffer is used: after the name "1.1" (length 108) at most 360 -
    // 108 = 252 bytes fit.
    const size_t n = std::min(rec_fields.behind_name.size(), static_cast<size_t>(kRecordMax - r.length()));
    std::copy_n(rec_fields.behind_name.data(), n, r.raw + r.length());
    r.set_length(static_cast<int32_t>(r.length() + n));
  }
  // Sealing comes last because it covers length() bytes; a field changed afterwards needs a new
  // seal, as in bytes().
  if (rec_fields.flags & VR_RECORD_CHECKSUM) seal_record_bytes(r.raw, r.length());
  return r;
}

std::string record_bytes(const vorn::VersionRecord& record) {
  // A length field outside 0 .. kRecordMax must not make the copy run past the buffer; a negative
  // one gives an empty string.
  int32_t len = std::clamp(record.length(), 0, kRecordMax);
  return std::string(reinterpret_cast<const char*>(record.raw), static_cast<size_t>(len));
}

void RfileBuilder::set_base(std::string text) { base_ = std::move(text); }
void RfileBuilder::add_table(RecordFields rec_fields) { table_.push_back(std::move(rec_fields)); }
void RfileBuilder::add_appended(RecordFields rec_fields) { appended_.push_back(std::move(rec_fields)); }

// With a 10-byte base text and a first record "1.1" without inline data, record 0 starts at 48 +
// 10 = 58 and record 1 at 58 + 108 = 166.
size_t RfileBuilder::table_offset_of(size_t index) const {
  size_t off = kHeaderSize + base_.size();
  for (size_t i = 0; i < index && i < table_.size(); ++i) off += area_bytes(table_[i]);
  return off;
}

size_t RfileBuilder::appended_offset_of(size_t index) const {
  size_t off = table_offset_of(table_.size());
  // Data placed elsewhere by appended records counts too, since it also lies before the appended
  // area.
  for (const auto* area : {&table_, &appended_})
    for (const RecordFields& rec_fields : *area)
      if (elsewhere(rec_fields)) off += rec_fields.data.size();
  for (size_t i = 0; i < index && i < appended_.size(); ++i) off += area_bytes(appended_[i]);
  return off;
}

std::string RfileBuilder::bytes() const {
  const size_t table_offset = table_offset_of(0);
  const size_t table_end = table_offset_of(table_.size());
  const size_t append_offset = appended_offset_of(0);

  RfileHeader header;
  header.set_magic();
  header.set_table_offset(static_cast<int32_t>(table_offset));
  header.set_table_end(static_cast<int32_t>(table_end));
  header.set_append_offset(static_cast<int32_t>(append_offset));
  header.set_base_offset(kHeaderSize);
  header.set_base_size(static_cast<int32_t>(base_.size()));

  std::string out(reinterpret_cast<const char*>(header.raw), kHeaderSize);
  out += base_;

  // Data placed elsewhere lies between the table and the appended area, in
  // the order of the records (table records first).
  std::string data_area;
  // Kept apart from out because the data area goes before it and is complete only once the
  // appended records have been emitted.
  std::string appended;
  size_t data_pos = table_end;
  auto emit = [&](const RecordFields& rec_fields, std::string& area) {
    vorn::VersionRecord r = make_record(rec_fields);
    if (elsewhere(rec_fields)) {
      r.set_data_offset(static_cast<int32_t>(data_pos));
      // make_record sealed the record with data_offset 0, so the new offset calls for a second
      // seal.
      if (rec_fields.flags & VR_RECORD_CHECKSUM) seal_record_bytes(r.raw, r.length());
      data_area += rec_fields.data;
      data_pos += rec_fields.data.size();
    }
    area += record_bytes(r);
    if (rec_fields.flags & VR_INLINE) area += rec_fields.data;
  };
  // Table records go first: data_pos and data_area grow together in this order.
  for (const RecordFields& rec_fields : table_) emit(rec_fields, out);
  for (const RecordFields& rec_fields : appended_) emit(rec_fields, appended);
  out += data_area;
  out += appended;
  return out;
}

bool RfileBuilder::write(const std::string& path) const {
  std::error_code ec;
  std::filesystem::path p(path);
  // With ec the call reports failure without throwing; if the directory is still missing, opening
  // the file fails and the answer is false.
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return false;
  std::string b = bytes();
  f.write(b.data(), static_cast<std::streamsize>(b.size()));
  // Flushing here lets an error in writing out buffered bytes show in the result.
  return static_cast<bool>(f.flush());
}

std::string cut_to(const std::string& bytes, size_t n) { return bytes.substr(0, std::min(n, bytes.size())); }

std::string overwrite_at(const std::string& bytes, size_t offset, const std::string& patch) {
  std::string out = bytes;
  // A gap is filled with zeros: a 2-byte patch at offset 5 of a 3-byte string gives 7 bytes, with
  // bytes 3 and 4 zero.
  if (out.size() < offset + patch.size()) out.resize(offset + patch.size(), '\0');
  out.replace(offset, patch.size(), patch);
  return out;
}

std::string le32(int32_t value) {
  uint8_t b[4];
  encode_i32(b, value);
  return std::string(reinterpret_cast<const char*>(b), 4);
}

std::string overwrite_i32(const std::string& bytes, size_t offset, int32_t value) {
  return overwrite_at(bytes, offset, le32(value));
}

VersionList list_of(const std::vector<RecordFields>& records) {
  VersionNode* first = nullptr;
  for (const RecordFields& rec_fields : records) {
    VersionRecord record = make_record(rec_fields);
    // The head may change with each insertion, so the returned one is carried on.
    first = list_insert(first, &record);
  }
  return VersionList(first);
}

VersionList read_list_at(const std::string& path) {
  plat::StreamPtr s(plat::kqopen(path.c_str(), "r"));
  RfileHeader header;
  if (!s || read_header(s.get(), &header) != 0) return nullptr;
  return read_version_list(s.get(), header);
}

}  // namespace vorn::testing
