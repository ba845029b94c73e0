// Reading a working file for check-in.
#include "cmd/revput/working.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/fs.h"
#include "store/rfile/rfile.h"
#include "store/rfile/rfile_write.h"

namespace vorn {

namespace {

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) plat::fs::close(fd);
  }
};

// read_working without the error number; errno says why kOpen was
// answered.  One stat of the path, so that a FIFO or device is never
// opened, then the open file alone: its fstat gives the stat block, the
// text is read in one read of its size and a byte more, and a second
// fstat tells whether it changed meanwhile.  (Unchanged files of a
// 10,000-file re-check-in took 11 calls each before: two stats of the
// path before the read, one after, a read up to the end and two more
// reads that found it.)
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

  Fd f{plat::fs::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (f.fd < 0) return errno == EISDIR ? ReadResult::kNotFile : ReadResult::kOpen;
  // The path may have changed into a FIFO or device since the stat.
  struct stat opened;
  if (plat::fs::fstat(f.fd, &opened) != 0) return ReadResult::kOpen;
  if (!S_ISREG(opened.st_mode)) return ReadResult::kNotFile;
  if (opened.st_size > kRfileMax - kHeaderSize - 2 * kRecordMax) return ReadResult::kTooLarge;
  if (opened.st_mtim.tv_sec < INT32_MIN || opened.st_mtim.tv_sec > INT32_MAX) return ReadResult::kTimeRange;
  stat_block_from(opened, &out->stat);

  // One byte more than the size: a file that grew meanwhile fills it.
  const size_t size = static_cast<size_t>(opened.st_size);
  out->text.resize(size + 1);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = plat::fs::read(f.fd, out->text.data() + done, out->text.size() - done);
    if (n < 0) return ReadResult::kOpen;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  out->text.resize(done);
  if (done != size) return ReadResult::kChanged;

  struct stat after;
  if (plat::fs::fstat(f.fd, &after) != 0) return ReadResult::kOpen;
  if (after.st_size != opened.st_size || after.st_mtim.tv_sec != opened.st_mtim.tv_sec ||
      after.st_mtim.tv_nsec != opened.st_mtim.tv_nsec)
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
