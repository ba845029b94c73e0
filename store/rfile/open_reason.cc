/*
 * Opens an rfile for reading and turns whichever step failed into a short reason text. An open
 * failure is sorted by the not-regular flag first, then by errno; a header failure is explained by
 * reading the same stream again from its start. Reporting prints nothing while the text is empty.
 */
#include "store/rfile/open_reason.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/fs.h"
#include "store/diag.h"

namespace vorn {

bool repository_dir_missing(const char* path) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return false;
  const std::string dir(path, slash);
  const char* base = std::strrchr(dir.c_str(), '/');
  base = base != nullptr ? base + 1 : dir.c_str();
  if (std::strcmp(base, kRepositoryDir) != 0) return false;
  struct stat st;
  // Only ENOENT counts as missing; after another stat error the caller keeps the system's own
  // text.
  return plat::fs::stat(dir.c_str(), &st) != 0 && errno == ENOENT;
}

namespace {

// Why the header at the start of s is none: a read error, too few bytes,
// or a wrong magic.
std::string header_reason(plat::Stream* s) {
  if (plat::kqseek(s, 0, 0) != 0) return std::strerror(errno);
  unsigned char raw[kHeaderSize];
  size_t got = 0;
  while (got < sizeof raw) {
    // Cleared so that a read failing without setting errno yields EIO, not a stale error.
    errno = 0;
    const ptrdiff_t n = plat::kqread(s, raw + got, sizeof raw - got);
    if (n < 0) return std::strerror(errno != 0 ? errno : EIO);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < sizeof raw) return "not an rfile: short header";
  // Reached by elimination: the caller's header check failed, yet all 48 bytes could be read.
  return "not an rfile: bad magic";
}

}  // namespace

std::string not_regular_reason(const char* path) {
  struct stat st;
  if (plat::fs::stat(path, &st) != 0) return std::strerror(errno);
  if (S_ISDIR(st.st_mode)) return "is a directory";
  return "not a regular file";
}

plat::StreamPtr open_rfile_for_reading(const char* path, RfileHeader* header, OpenReason* why) {
  *why = OpenReason();
  bool not_regular = false;
  errno = 0;
  plat::StreamPtr s(plat::kqopen_regular(path, "r", &not_regular));
  if (s == nullptr) {
    // Saved at once, since the stat in repository_dir_missing can overwrite errno before strerror
    // needs it.
    const int saved = errno != 0 ? errno : ENOENT;
    why->opened = not_regular;
    if (not_regular) {
      why->text = not_regular_reason(path);
    } else if (saved == ENOENT && repository_dir_missing(path)) {
      why->text = "no VORN directory here";
    } else {
      why->text = std::strerror(saved);
    }
    return nullptr;
  }
  if (read_header(s.get(), header) != 0) {
    why->opened = true;
    why->text = header_reason(s.get());
    return nullptr;
  }
  return s;
}

void report_open_reason(const char* path, const OpenReason& why) {
  if (!why.text.empty()) diag_reason(path, "%s", why.text.c_str());
}

}  // namespace vorn
