// Reading a working file for check-in.
#include "cmd/revput/working.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include "platform/fs.h"
#include "platform/stream.h"
#include "store/rfile/rfile_write.h"

namespace vorn {

namespace {

// read_working without the error number; errno says why kOpen was
// answered.
ReadResult read_whole(const char* path, WorkingFile* out) {
  errno = 0;
  out->error = 0;
  struct stat before;
  if (plat::fs::stat(path, &before) != 0) return ReadResult::kOpen;
  if (!S_ISREG(before.st_mode)) return ReadResult::kNotFile;
  // The whole rfile, text, header and records, must stay within 32-bit
  // offsets.
  if (before.st_size > kRfileMax - kHeaderSize - 2 * kRecordMax) return ReadResult::kTooLarge;
  if (before.st_mtim.tv_sec < INT32_MIN || before.st_mtim.tv_sec > INT32_MAX) return ReadResult::kTimeRange;
  if (stat_block_of(path, &out->stat) != 0) return ReadResult::kOpen;

  // The path may have changed into a FIFO or device since the stat.
  bool not_regular = false;
  plat::StreamPtr s(plat::kqopen_regular(path, "r", &not_regular));
  if (s == nullptr) return not_regular ? ReadResult::kNotFile : ReadResult::kOpen;
  out->text.clear();
  out->text.reserve(static_cast<size_t>(before.st_size));
  char chunk[65536];
  for (;;) {
    ptrdiff_t n = plat::kqread(s.get(), chunk, sizeof chunk);
    if (n < 0) return ReadResult::kOpen;
    if (n == 0) break;
    out->text.append(chunk, static_cast<size_t>(n));
    if (static_cast<int64_t>(out->text.size()) > before.st_size) return ReadResult::kChanged;
  }

  struct stat after;
  if (plat::fs::stat(path, &after) != 0) return ReadResult::kOpen;
  if (static_cast<int64_t>(out->text.size()) != before.st_size ||
      after.st_size != before.st_size || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
      after.st_mtim.tv_nsec != before.st_mtim.tv_nsec)
    return ReadResult::kChanged;
  return ReadResult::kOk;
}

}  // namespace

ReadResult read_working(const char* path, WorkingFile* out) {
  const ReadResult result = read_whole(path, out);
  if (result == ReadResult::kOpen && out->error == 0) out->error = errno != 0 ? errno : EIO;
  return result;
}

}  // namespace vorn
