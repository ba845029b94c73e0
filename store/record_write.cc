// Building records, setting markers, finding records by name, and version
// names made from dates.

#include "store/record_write.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/fs.h"
#include "platform/timefmt.h"
#include "store/diag.h"
#include "store/replica.h"
#include "store/select.h"

namespace vorn {

namespace {

constexpr size_t kDateNameLength = 8;  // "mm.dd.yy"

// Reads an integer as atoi does (leading white space, an optional sign,
// digits), saturating instead of overflowing.
int64_t read_number(const char* p) {
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  constexpr int64_t kCap = INT64_MAX / 10 - 1;
  int64_t value = 0;
  while (std::isdigit(static_cast<unsigned char>(*p))) {
    if (value < kCap) value = value * 10 + (*p - '0');
    ++p;
  }
  return negative ? -value : value;
}

// Appends a marker record to the rfile and then to its replicas.  A damaged
// tail would hide the record from every reader, so it is refused; so is a
// failed write, which append_to_rfile has cut back.
int append_marker(const RfileHandle& handle, const VersionRecord& record) {
  const int32_t length = record.length();
  if (handle.path == nullptr || !appended_area_is_whole(handle.rfile_stream, handle.header) ||
      append_to_rfile(handle.path, record.raw, static_cast<size_t>(length)) != 0) {
    diag_log(0, "Marker %s not written to %s", record.name(), handle.path != nullptr ? handle.path : "");
    return -1;
  }
  // A replica that cannot be written does not undo the marker.
  replicate_append(handle.path, nullptr, record);
  return 0;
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
  buffer->stat_set(stat_off::st_ctime, static_cast<int32_t>(std::time(nullptr)));
  buffer->set_domain(domain != 0 ? domain : current_domain_index());
  std::memcpy(buffer->name(), name, name_length + 1);
  int length = static_cast<int>(name_length) + kRecordMin;
  buffer->set_length(length);
  return length;
}

int create_marker(const RfileHandle& handle, const char* expr, const char* text,
                  const StatBlock& stat, int32_t expiry, bool force) {
  if (text == nullptr) text = "";
  // Held until the marker is written, so that writers of this family never
  // decide on a list another one is changing.  Without it the marker is not
  // written (below, once its name is known).
  RfileLock lock(handle.path);

  // The version to mark, and the list every later test looks at.
  VersionList list;
  const VersionRecord* version = nullptr;
  if (expr != nullptr && expr[0] != '\0') {
    if (select_version(handle.rfile_stream, handle.header, expr, 0, &version,
                       kSelectFollowAlias, &list) != 0) {
      diag_log(0, "Version %s not found", expr);
      return -1;
    }
  } else {
    list = read_version_list(handle.rfile_stream, handle.header);
  }

  // The marker's text must not itself select a record.
  const VersionRecord* clash = nullptr;
  if (eval_selection(list.get(), text, 0, &clash) == 0) {
    diag_log(0, "Version %s existed", text);
    return -1;
  }

  std::string marker_name = text;
  marker_name += '<';
  if (version != nullptr) marker_name += version->name();

  if (!force) {
    if (const VersionRecord* taken = find_record(list.get(), marker_name.c_str())) {
      if (!taken->is(VR_MARKER)) {
        diag_log(0, "Version %s existed", marker_name.c_str());
        return -1;
      }
      if (taken->st_ino() != stat.st_ino()) {
        diag_log(0, "Marker %s existed", marker_name.c_str());
        return -1;
      }
      // Same holder's claim: the new marker supersedes the old one.
    }
  }

  VersionRecord record;
  int length = build_record(&record, stat, marker_name.c_str(), 0, 0, kMarkerFlags);
  if (length < 0) {
    diag_log(0, "Marker %s too long", marker_name.c_str());
    return -1;
  }
  record.stat_set(stat_off::st_mtime, expiry);

  if (!lock.held()) {
    diag_log(0, "Marker %s not written to %s", marker_name.c_str(), handle.path != nullptr ? handle.path : "");
    return -1;
  }
  return append_marker(handle, record);
}

int append_to_rfile(const char* path, const void* bytes, size_t n) {
  if (path == nullptr || (bytes == nullptr && n != 0)) return -1;
  const int fd = plat::fs::open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return -1;

  const ssize_t written = plat::fs::write(fd, bytes, n);

  bool whole = written >= 0 && static_cast<size_t>(written) == n;
  if (!whole && written > 0) {
    // In append mode the descriptor ends up behind our bytes, which start
    // `written` bytes before; a second write to finish them could land
    // behind another writer's record, so they are cut off instead.
    const off_t end = plat::fs::lseek(fd, 0, SEEK_CUR);
    if (end >= written) plat::fs::ftruncate(fd, end - written);
  }
  if (plat::fs::close(fd) != 0) whole = false;
  return whole ? 0 : -1;
}

bool appended_area_is_whole(plat::Stream* s, const RfileHeader& header) {
  int64_t size = plat::kqsize(s);
  const int64_t start = header.append_offset();
  if (size < 0 || start < 0 || start > size) return false;
  if (plat::kqseek(s, start, 0) != start) return false;
  VersionRecord buffer;
  for (;;) {
    const int64_t at = plat::kqtell(s);
    if (at < 0) return false;
    if (at >= size) {
      // A writer that does not take the lock may have appended meanwhile;
      // its records count as long as they are whole.
      size = plat::kqsize(s);
      if (size < 0) return false;
      if (at == size) return true;
    }
    if (read_record(s, &buffer) == nullptr) return false;
    // read_record lets a record whose data runs past the end stand and
    // ends the area behind it; an append would become that data.
    if (buffer.is(VR_INLINE)) {
      const int64_t data_end = int64_t{buffer.data_offset()} + buffer.data_size();
      if (data_end > size) size = plat::kqsize(s);
      if (data_end > size) return false;
    }
  }
}

RfileLock::RfileLock(const char* path) {
  if (path == nullptr) return;
  fd_ = plat::fs::open(path, O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return;
  if (plat::fs::flock(fd_, LOCK_EX) != 0) {
    plat::fs::close(fd_);
    fd_ = -1;
  }
}

RfileLock::~RfileLock() {
  // Closing the descriptor lets the lock go.
  if (fd_ >= 0) plat::fs::close(fd_);
}

int build_release(VersionRecord* out, const VersionRecord& marker, int32_t now) {
  const int length = build_record(out, marker.stat(), marker.name(), 0, marker.domain(),
                                  kMarkerFlags);
  if (length < 0) return -1;
  // build_record stands in the current domain for 0; the release must carry
  // the marker's own domain to supersede it.
  out->set_domain(marker.domain());
  out->stat_set(stat_off::st_mtime, now - 1);
  return length;
}

int release_marker(const RfileHandle& handle, const VersionRecord& marker) {
  VersionRecord record;
  if (build_release(&record, marker, static_cast<int32_t>(std::time(nullptr))) < 0) {
    diag_log(0, "Marker %s not written to %s", marker.name(), handle.path != nullptr ? handle.path : "");
    return -1;
  }
  return append_marker(handle, record);
}

const VersionRecord* find_record(const VersionNode* list, const char* name) {
  if (name == nullptr) return nullptr;
  for (const VersionNode* node = list; node != nullptr; node = node->next) {
    if (std::strcmp(node->record.name(), name) == 0) return &node->record;
  }
  return nullptr;
}

std::string new_version_name(const VersionNode* list, time_t t) {
  char date[32] = {};
  plat::tmform(date, sizeof date, "%x", t);
  std::string base(date, std::strlen(date));
  if (base.size() > kDateNameLength) base.resize(kDateNameLength);
  if (base.size() > 2) base[2] = '.';
  if (base.size() > 5) base[5] = '.';
  if (list == nullptr) return base;

  bool in_use = false;
  int64_t highest = 0;
  for (const VersionNode* node = list; node != nullptr; node = node->next) {
    const char* name = node->record.name();
    if (std::strncmp(name, base.c_str(), base.size()) != 0) continue;
    size_t name_length = std::strlen(name);
    if (name_length == base.size()) {
      // The bare date name holds number 0.
      in_use = true;
      continue;
    }
    // The character behind the date (normally ':') is not looked at.
    if (name_length <= base.size() + 1) continue;
    int64_t number = read_number(name + base.size() + 1);
    if (number > 0) {
      if (number > highest) highest = number;
      in_use = true;
    }
  }
  if (!in_use) return base;
  return base + ":" + std::to_string(highest + 1);
}

}  // namespace vorn
