#include "store/rfile/rfile.h"

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>

#include "platform/fs.h"
#include "platform/mapped_file.h"
#include "store/diag.h"

namespace vorn {

int store_errno = 0;

namespace {

// Reads exactly n bytes unless the stream ends or fails first; answers the
// count that came.
size_t read_fully(plat::Stream* s, uint8_t* buffer, size_t n) {
  size_t got = 0;
  while (got < n) {
    ptrdiff_t r = plat::kqread(s, buffer + got, n - got);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

}  // namespace

int stat_block_of(const char* path, StatBlock* out, bool nofollow) {
  struct stat st;
  if ((nofollow ? plat::fs::lstat(path, &st) : plat::fs::stat(path, &st)) != 0) return -1;
  stat_block_from(st, out);
  return 0;
}

void stat_block_from(const struct stat& st, StatBlock* out) {
  *out = StatBlock();
  // Members wider than 32 bits keep their low 32 bits.
  auto put = [out](int off, auto value) {
    out->set(off, static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value))));
  };
  put(stat_off::st_mode, st.st_mode);
  put(stat_off::st_ino, st.st_ino);
  put(stat_off::st_dev, st.st_dev);
  put(stat_off::st_nlink, st.st_nlink);
  put(stat_off::st_uid, st.st_uid);
  put(stat_off::st_gid, st.st_gid);
  put(stat_off::st_size, st.st_size);
  put(stat_off::st_rdev, st.st_rdev);
  put(stat_off::st_atime, st.st_atim.tv_sec);
  put(stat_off::st_mtime, st.st_mtim.tv_sec);
  put(stat_off::st_ctime, st.st_ctim.tv_sec);
  put(stat_off::st_blksize, st.st_blksize);
  put(stat_off::st_blocks, st.st_blocks);
}

void rfile_path(const char* working_path, char* out) {
  const char* slash = std::strrchr(working_path, '/');
  int n;
  if (slash == nullptr) {
    n = std::snprintf(out, kPathMax, "%s/%s", kRepositoryDir, working_path);
  } else {
    n = std::snprintf(out, kPathMax, "%.*s/%s/%s", static_cast<int>(slash - working_path), working_path,
                      kRepositoryDir, slash + 1);
  }
  // A path that does not fit is not cut to some other file's name: it
  // becomes empty, which names no file.
  if (n < 0 || n >= kPathMax) out[0] = '\0';
}

std::string locate_rfile(const char* working_path, const char* dir_override, const char* rfile_override) {
  if (rfile_override != nullptr) return rfile_override;
  const char* slash = std::strrchr(working_path, '/');
  const char* name = slash != nullptr ? slash + 1 : working_path;
  if (dir_override != nullptr) return std::string(dir_override) + "/" + name;
  const std::string dir = slash != nullptr ? std::string(working_path, slash + 1) : std::string();
  return dir + kRepositoryDir + "/" + name;
}

plat::StreamPtr open_rfile(const char* path, const char* mode, RfileHandle* handle, const char** reason) {
  const char* why = nullptr;
  // A FIFO, device or directory at the path is no rfile; it is opened so
  // that the open itself cannot wait.
  bool not_regular = false;
  plat::StreamPtr s(plat::kqopen_regular(path, mode, &not_regular));
  if (!s) {
    const int error_number = errno;
    if (not_regular) {
      store_errno = kErrNotRfile;
      why = error_number == EISDIR ? "is a directory" : "not a regular file";
      diag_log(0, "<ERR> %s not a rfile", path);
    } else {
      why = std::strerror(error_number);
      diag_log(0, "<ERR> %s open", path);
    }
    if (reason != nullptr) *reason = why;
    return nullptr;
  }
  errno = 0;
  if (read_header(s.get(), &handle->header) != 0) {
    why = errno != 0 ? std::strerror(errno) : "no rfile header (too short, or not beginning with \"VORN\")";
    diag_log(0, "<ERR> %s not a rfile", path);
    if (reason != nullptr) *reason = why;
    return nullptr;
  }
  handle->path = path;
  handle->rfile_stream = s.get();
  return s;
}

int read_header(plat::Stream* s, RfileHeader* header) {
  *header = RfileHeader();
  if (read_fully(s, header->raw, kHeaderSize) != static_cast<size_t>(kHeaderSize) ||
      !header->has_magic()) {
    store_errno = kErrNotRfile;
    return -1;
  }
  return 0;
}

VersionRecord* read_record(plat::Stream* s, VersionRecord* buffer) {
  *buffer = VersionRecord();
  const int64_t at = plat::kqtell(s);
  if (at < 0) return nullptr;
  // The record's head: all of it, or what the file has left.
  const size_t head = read_fully(s, buffer->raw, kRecordHead);
  // Only a VR_INLINE record needs the file's size to be stepped over; the
  // others end where their bytes end.
  int64_t end = at + static_cast<int64_t>(head);
  if (head == static_cast<size_t>(kRecordHead)) {
    const int32_t length = buffer->length();
    end = INT64_MAX;
    if (record_length_fits(length) && (buffer->flags() & VR_INLINE) != 0) {
      end = plat::kqsize(s);
      if (end < 0) return nullptr;
    }
  }
  const RecordStep step = step_record(buffer->raw, at, end);
  if (!step.whole()) return nullptr;
  const size_t rest = static_cast<size_t>(step.length) - kRecordHead;
  if (read_fully(s, buffer->raw + kRecordHead, rest) != rest) return nullptr;
  // A full-size record whose name lacks its terminator must not lead a
  // reader past the buffer.
  buffer->raw[kRecordMax - 1] = 0;

  if (buffer->is(VR_INLINE)) {
    buffer->set_data_offset(step.data_offset);
    if (plat::kqseek(s, step.next, 0) < 0) return nullptr;
  }
  return buffer;
}

}  // namespace vorn
