// Replication of rfiles into replica directories, and replica lock files.

#include "store/rfile/replica.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>

#include "platform/fs.h"
#include "platform/ids.h"
#include "platform/path.h"
#include "platform/signals.h"
#include "store/diag.h"
#include "store/rfile/record_write.h"

namespace vorn {

namespace {

constexpr const char* kReplicaDirName = "REPLICA";
constexpr const char* kLockName = ".lock";
// Temporary copies; only the holder of the replica's lock makes them, so
// any found by a lock holder is a dead writer's.
constexpr const char* kTempPrefix = ".replica.";
unsigned g_lock_wait = kReplicaLockWait;

// Descriptors of the lock files this process holds, by path.
std::map<std::string, int>& held_locks() {
  static std::map<std::string, int> locks;
  return locks;
}

struct DirCloser {
  void operator()(DIR* d) const { plat::fs::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// A descriptor closed when it goes.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) plat::fs::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Reads n bytes at offset `at` of fd into out.
bool read_at(int fd, int64_t at, int64_t n, std::string* out) {
  out->assign(static_cast<size_t>(n), '\0');
  size_t done = 0;
  while (done < out->size()) {
    const ssize_t r = plat::fs::pread(fd, out->data() + done, out->size() - done,
                                      static_cast<off_t>(at + static_cast<int64_t>(done)));
    if (r <= 0) {
      if (r == 0) errno = EIO;  // the file is shorter than it was
      return false;
    }
    done += static_cast<size_t>(r);
  }
  return true;
}

std::string errno_text(int error_number) { return std::strerror(error_number); }

// The rfile as a replica pass sees it: its whole records (a torn tail a
// dead writer left is not copied) and its header.
struct Source {
  int fd = -1;
  int64_t whole_end = 0;
  RfileHeader header;
  struct stat st = {};  // zero until the rfile is looked at: no file is the same as it
};

// A read-only mapping of a whole file, unmapped when it goes.
struct Mapping {
  void* data = MAP_FAILED;
  size_t size = 0;
  Mapping(int fd, size_t n) : size(n) { data = plat::fs::mmap(nullptr, n, PROT_READ, MAP_SHARED, fd, 0); }
  ~Mapping() {
    if (data != MAP_FAILED) plat::fs::munmap(data, size);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  bool ok() const { return data != MAP_FAILED; }
};

// Whether the last bytes of the copy's first `end` bytes (up to 4096 of
// them) equal the source's at the same place.
bool same_last_bytes(int copy_fd, int64_t end, const Source& src) {
  constexpr int64_t kCompared = 4096;
  const int64_t from = end - kCompared > kHeaderSize ? end - kCompared : kHeaderSize;
  if (end <= from) return true;
  std::string mine, theirs;
  return read_at(copy_fd, from, end - from, &mine) && read_at(src.fd, from, end - from, &theirs) &&
         mine == theirs;
}

// Whether the copy open on copy_fd is the first bytes of the source: the
// same header, records that run whole (a torn tail it has is cut back
// here), ending no later than the source's, and its last bytes equal to the
// source's at the same place.  Answers the copy's length then, or -1.
int64_t copy_prefix(const std::string& shown, int copy_fd, const Source& src) {
  struct stat st;
  if (plat::fs::fstat(copy_fd, &st) != 0 || st.st_size < kHeaderSize) return -1;
  AppendedTail tail;
  {
    Mapping map(copy_fd, static_cast<size_t>(st.st_size));
    if (!map.ok()) return -1;
    plat::StreamPtr s(plat::kqnew(map.data, map.size, plat::KQ_MEM_READ));
    RfileHeader header;
    if (!s || read_header(s.get(), &header) != 0 || std::memcmp(header.raw, src.header.raw, kHeaderSize) != 0)
      return -1;
    if (read_appended_tail(s.get(), header, &tail) != 0 || tail.damaged) return -1;
  }
  const int64_t end = tail.whole_end;
  if (end > src.whole_end || !same_last_bytes(copy_fd, end, src)) return -1;
  if (tail.torn()) {
    plat::HoldSignals hold;
    if (plat::fs::ftruncate(copy_fd, static_cast<off_t>(end)) != 0) return -1;
    diag_log(0, "<CUT> %s torn tail of %lld bytes cut back", shown.c_str(),
             static_cast<long long>(tail.size - end));
  }
  return end;
}

// Appends the source's bytes from `from` to its whole end to the copy, in
// one write; cut back again when it fails.
bool append_rest(int copy_fd, int64_t from, const Source& src, std::string* why) {
  if (from == src.whole_end) return true;
  std::string rest;
  if (!read_at(src.fd, from, src.whole_end - from, &rest)) {
    *why = "the rfile could not be read: " + errno_text(errno);
    return false;
  }
  plat::HoldSignals hold;
  if (plat::fs::lseek(copy_fd, static_cast<off_t>(from), SEEK_SET) == from &&
      plat::fs::write_all(copy_fd, rest.data(), rest.size()) == 0 && plat::fs::fsync(copy_fd) == 0)
    return true;
  *why = errno_text(errno);
  plat::fs::ftruncate(copy_fd, static_cast<off_t>(from));
  return false;
}

// Whether the copy (open on fd, header raw) has the source's reserved
// header bytes and its base text.
bool same_base_text(int fd, const uint8_t* raw, const Source& src) {
  // The magic and reserved bytes lie in front of the table offset; the
  // base text's offset and size are the header's last two words.
  if (std::memcmp(raw, src.header.raw, header_off::table_offset) != 0 ||
      std::memcmp(raw + header_off::base_offset, src.header.raw + header_off::base_offset,
                  kHeaderSize - header_off::base_offset) != 0)
    return false;
  const int64_t at = src.header.base_offset(), size = src.header.base_size();
  if (at < 0 || size < 0) return false;
  constexpr int64_t kChunk = 1 << 20;
  std::string mine, theirs;
  for (int64_t done = 0; done < size; done += kChunk) {
    const int64_t n = size - done < kChunk ? size - done : kChunk;
    if (!read_at(fd, at + done, n, &mine) || !read_at(src.fd, at + done, n, &theirs) || mine != theirs) return false;
  }
  return true;
}

// The first record of the rfile open on fd whose header is header: the
// first of its table area, or of its appended area when the table is empty.
// False when there is none whole.
bool first_record(int fd, const RfileHeader& header, VersionRecord* out) {
  const int64_t at = header.table_offset() < header.table_end() ? header.table_offset() : header.append_offset();
  std::string bytes;
  if (at < kHeaderSize || !read_at(fd, at, kRecordHead, &bytes)) return false;
  const int32_t length = decode_i32(reinterpret_cast<const uint8_t*>(bytes.data()));
  if (length < kRecordMin || length > kRecordMax || !read_at(fd, at, length, &bytes)) return false;
  *out = VersionRecord();
  std::memcpy(out->raw, bytes.data(), static_cast<size_t>(length));
  out->raw[kRecordMax - 1] = 0;
  return true;
}

// Whether the rfile open on fd (header copy) holds the same history as the
// source although its base text is another: a re-base wrote the source anew
// around a new base text, keeping every record in its place.  Its first
// record is then the source's first record by name, domain, owner, inode,
// size and both times; only its delta's place, flags and checksums moved.
bool same_history(int fd, const RfileHeader& copy, const Source& src) {
  VersionRecord mine, theirs;
  if (!first_record(fd, copy, &mine) || !first_record(src.fd, src.header, &theirs)) return false;
  return std::strcmp(mine.name(), theirs.name()) == 0 && mine.domain() == theirs.domain() &&
         mine.st_uid() == theirs.st_uid() && mine.st_ino() == theirs.st_ino() && mine.st_size() == theirs.st_size() &&
         mine.st_mtime() == theirs.st_mtime() && mine.st_ctime() == theirs.st_ctime();
}

// Whether the regular file open on fd is a copy of the source rfile: the
// same magic and reserved bytes, the same base text where the source has
// it, or (a copy made before the source was re-based) the same magic and
// the same history.  The offsets of the table and appended areas may
// differ, as they do once the rfile has been packed.
bool is_copy_of(int fd, const Source& src) {
  std::string header;
  if (!read_at(fd, 0, kHeaderSize, &header)) return false;
  const auto* raw = reinterpret_cast<const uint8_t*>(header.data());
  RfileHeader copy;
  std::memcpy(copy.raw, raw, kHeaderSize);
  if (std::memcmp(raw, src.header.raw, header_off::kMagicSize) != 0) return false;
  if (!same_base_text(fd, raw, src)) return same_history(fd, copy, src);
  return true;
}

// Whether the name in the checked replica directory may be replaced by a
// new copy: nothing stands there, or a regular file that is a copy of this
// rfile.  Anything else (a link, a directory, another file) is left alone,
// with the reason in *why.
bool may_replace(int dir_fd, const char* name, const Source& src, std::string* why) {
  struct stat st;
  if (plat::fs::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return true;
    *why = errno_text(errno);
    return false;
  }
  if (S_ISLNK(st.st_mode)) {
    *why = "a symbolic link stands in the copy's place; left alone";
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *why = "no regular file stands in the copy's place; left alone";
    return false;
  }
  Fd fd(plat::fs::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat opened;
  if (fd.fd < 0 || plat::fs::fstat(fd.fd, &opened) != 0) {
    *why = errno_text(errno);
    return false;
  }
  if (!S_ISREG(opened.st_mode) || !plat::fs::same_file(st, opened) || !is_copy_of(fd.fd, src)) {
    *why = "the file in the copy's place is no copy of this rfile; left alone";
    return false;
  }
  return true;
}

// Makes a temporary file, mode 0600, in the directory open on dir_fd; its
// name goes to *name.
int make_temp_at(int dir_fd, std::string* name) {
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[32];
    const unsigned long mix = static_cast<unsigned long>(::getpid()) * 2654435761UL ^
                              static_cast<unsigned long>(std::time(nullptr)) ^ (++counter * 40503UL);
    std::snprintf(suffix, sizeof suffix, "%06lx", mix & 0xffffffUL);
    *name = std::string(kTempPrefix) + suffix;
    const int fd = plat::fs::openat(dir_fd, name->c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// Rebuilds the copy whole: the source's whole records go to a temporary
// file in the checked replica directory, which then takes the copy's name
// (only in place of nothing or of a copy of this rfile), and the directory
// is forced to the disk.
bool rebuild(int dir_fd, const char* copy_name, const Source& src, std::string* why) {
  if (!may_replace(dir_fd, copy_name, src, why)) return false;
  std::string temp;
  Fd out(make_temp_at(dir_fd, &temp));
  if (out.fd < 0) {
    *why = "no temporary copy could be made: " + errno_text(errno);
    return false;
  }
  bool ok = plat::fs::fchmod(out.fd, src.st.st_mode & 07777) == 0;
  constexpr int64_t kChunk = 1 << 20;
  std::string chunk;
  for (int64_t at = 0; ok && at < src.whole_end; at += kChunk) {
    const int64_t n = src.whole_end - at < kChunk ? src.whole_end - at : kChunk;
    ok = read_at(src.fd, at, n, &chunk) && plat::fs::write_all(out.fd, chunk.data(), chunk.size()) == 0;
  }
  ok = ok && plat::fs::fsync(out.fd) == 0;
  const int fd = out.fd;
  out.fd = -1;
  if (plat::fs::close(fd) != 0) ok = false;
  ok = ok && plat::fs::renameat(dir_fd, temp.c_str(), dir_fd, copy_name) == 0;
  if (!ok) {
    *why = errno_text(errno);
    if (plat::fs::unlinkat(dir_fd, temp.c_str(), 0) != 0 && errno != ENOENT) plat::fs::unlinkat(dir_fd, temp.c_str(), 0);
    return false;
  }
  // The new copy is only safe once the directory's entry for it is.
  if (plat::fs::fsync(dir_fd) != 0) {
    *why = "the replica directory could not be forced to the disk: " + errno_text(errno);
    return false;
  }
  return true;
}

// Removes the temporary copies that a writer killed while it held this
// replica's lock left.  We hold the lock now; the directory is the checked
// one open on dir_fd.
void remove_dead_temps(int dir_fd) {
  const int listing = plat::fs::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  DirPtr d(plat::fs::fdopendir(listing));
  if (!d) {
    plat::fs::close(listing);
    return;
  }
  while (dirent* entry = plat::fs::readdir(d.get())) {
    if (std::strncmp(entry->d_name, kTempPrefix, std::strlen(kTempPrefix)) != 0) continue;
    struct stat st;
    if (plat::fs::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      plat::fs::unlinkat(dir_fd, entry->d_name, 0);
  }
}

// Brings one copy up to the source; we hold the replica's lock.  A copy
// that is a regular file of one name is appended to in place when it is
// the rfile's first part; anything else is rebuilt.
bool update_copy(int dir_fd, const char* copy_name, const std::string& shown, const Source& src,
                 std::string* why) {
  remove_dead_temps(dir_fd);
  struct stat st;
  if (plat::fs::fstatat(dir_fd, copy_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
      st.st_nlink == 1) {
    Fd fd(plat::fs::openat(dir_fd, copy_name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened;
    if (fd.fd >= 0 && plat::fs::fstat(fd.fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
        plat::fs::same_file(st, opened)) {
      const int64_t end = copy_prefix(shown, fd.fd, src);
      if (end >= 0) return append_rest(fd.fd, end, src, why);
    }
  }
  return rebuild(dir_fd, copy_name, src, why);
}

// Whether the copy is up to date, judged cheaply and without the lock: a
// regular file as long as the rfile's whole records, with its header and
// its last bytes.  A copy that is behind, torn or rebuilt since differs in
// its size or its header.
bool copy_is_current(int dir_fd, const char* copy_name, const Source& src) {
  struct stat st;
  if (plat::fs::fstatat(dir_fd, copy_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size != src.whole_end)
    return false;
  Fd fd(plat::fs::openat(dir_fd, copy_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  std::string header;
  struct stat opened;
  return fd.fd >= 0 && plat::fs::fstat(fd.fd, &opened) == 0 && plat::fs::same_file(st, opened) &&
         read_at(fd.fd, 0, kHeaderSize, &header) && std::memcmp(header.data(), src.header.raw, kHeaderSize) == 0 &&
         same_last_bytes(fd.fd, src.whole_end, src);
}

// Whether the lock file `name` in the directory open on dir_fd (shown as
// shown) is stale: its holder's flock is free (it died, or it does not hold
// one) or it is older than kStaleLockAge.  A stale lock is removed, with a
// line, while we hold its flock, so that a writer that just created it and
// then finds it gone tries again.  Answers true when the name is free now.
bool break_stale(int dir_fd, const char* name, const char* shown) {
  Fd fd(plat::fs::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.fd < 0) return errno == ENOENT;
  struct stat st;
  if (plat::fs::fstat(fd.fd, &st) != 0) return false;
  const bool free = plat::fs::flock(fd.fd, LOCK_EX | LOCK_NB) == 0;
  const bool old = std::time(nullptr) - st.st_mtim.tv_sec > kStaleLockAge;
  if (!free && !old) return false;
  struct stat now;
  if (plat::fs::fstatat(dir_fd, name, &now, AT_SYMLINK_NOFOLLOW) != 0 || !plat::fs::same_file(st, now)) return true;
  if (plat::fs::unlinkat(dir_fd, name, 0) != 0) return false;
  diag_log(0, "<UNLOCK> %s stale lock broken", shown);
  return true;
}

// Takes the lock file once: 0 taken, 1 it exists, -1 another failure.
int try_lock(int dir_fd, const char* name, const char* shown) {
  const int fd = plat::fs::openat(dir_fd, name, O_CREAT | O_EXCL | O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return errno == EEXIST ? 1 : -1;
  // Between the create and the flock another writer may have found the
  // lock free and broken it: then it is no longer ours.
  struct stat st;
  if (plat::fs::flock(fd, LOCK_EX) != 0 || plat::fs::fstat(fd, &st) != 0 || st.st_nlink == 0) {
    plat::fs::close(fd);
    return 1;
  }
  auto& locks = held_locks();
  auto it = locks.find(shown);
  if (it != locks.end()) plat::fs::close(it->second);
  locks[shown] = fd;
  return 0;
}

// lock_file for the lock file `name` in the directory open on dir_fd
// (AT_FDCWD: name is a path), known to the held locks and the lines as
// shown.  When the waits run out, -1 with errno EEXIST.
int lock_at(int dir_fd, const char* name, const char* shown, unsigned seconds, int waits) {
  for (;;) {
    const int r = try_lock(dir_fd, name, shown);
    if (r == 0) return 0;
    if (r < 0) return -1;
    if (break_stale(dir_fd, name, shown)) continue;
    if (waits > 0) --waits;
    sleep(seconds);
    if (waits == 0) {
      errno = EEXIST;
      return -1;
    }
  }
}

// unlock_file for a lock taken with lock_at.
int unlock_at(int dir_fd, const char* name, const char* shown) {
  auto& locks = held_locks();
  auto it = locks.find(shown);
  if (it == locks.end()) return plat::fs::unlinkat(dir_fd, name, 0) == 0 ? 0 : -1;
  // Only our own lock file goes: one broken as stale and taken by another
  // writer since stays.
  const int fd = it->second;
  locks.erase(it);
  int result = -1;
  // A look or removal that fails is tried once more: a lock left behind
  // holds up the next writer until it is found stale.
  for (int attempt = 0; attempt < 2; ++attempt) {
    struct stat mine, now;
    if (plat::fs::fstat(fd, &mine) != 0 || plat::fs::fstatat(dir_fd, name, &now, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) break;
      continue;
    }
    if (!plat::fs::same_file(mine, now)) break;
    if (plat::fs::unlinkat(dir_fd, name, 0) == 0) {
      result = 0;
      break;
    }
    if (errno == ENOENT) break;
  }
  plat::fs::close(fd);
  return result;
}

// Takes the rfile's lock, shared, through *shared and describes the locked
// file in *src.  A writer that rewrites the rfile whole renames the new
// file over the path under the lock, so once the lock is held the path must
// still name the locked file, or the new one is locked in its turn; the
// copy is then made of that file alone, whose header and records are read
// here.  False when it cannot be locked or read, or is damaged.
bool lock_source(const char* rfile_path, Fd* shared, Source* src) {
  for (int attempt = 0; attempt < kRfileLockReopens; ++attempt) {
    if (shared->fd >= 0) plat::fs::close(shared->fd);
    shared->fd = plat::open_regular(rfile_path, O_RDONLY);
    struct stat now;
    if (shared->fd < 0 || lock_rfile_shared(shared->fd) != 0 || plat::fs::fstat(shared->fd, &src->st) != 0 ||
        plat::fs::stat(rfile_path, &now) != 0)
      return false;
    if (!plat::fs::same_file(src->st, now)) continue;
    src->fd = shared->fd;
    plat::StreamPtr s(plat::kqopen_regular(rfile_path, "r"));
    plat::FileId id;
    AppendedTail tail;
    if (!s || plat::kqfileid(s.get(), &id) != 0 || id.dev != static_cast<uint64_t>(src->st.st_dev) ||
        id.ino != static_cast<uint64_t>(src->st.st_ino) || read_header(s.get(), &src->header) != 0 ||
        read_appended_tail(s.get(), src->header, &tail) != 0 || tail.damaged)
      return false;
    src->whole_end = tail.whole_end;
    return true;
  }
  return false;
}

// A replica entry (or the replica directory) that is not used: its line,
// which counts as a failure, and the reason.
void refuse(const std::string& shown, const std::string& reason) {
  diag_log(0, "<ERR> replica %s not used: %s", shown.c_str(), reason.c_str());
  diag_reason(shown.c_str(), "%s", reason.c_str());
}

// A copy that could not be brought up to date: its line and the reason.
void not_updated(const std::string& copy, const std::string& reason) {
  diag_log(0, "<ERR> replica %s not brought up to date", copy.c_str());
  diag_reason(copy.c_str(), "%s", reason.c_str());
}

// Opens the replica directory entry `name` of the replica directory open on
// dir_fd, when it may be used: a real directory, not a link, owned by the
// rfile's owner or root.  Answers the descriptor; -1 when it is no replica
// (gone, or no directory: nothing said) or after its refusal line.
int open_replica(int dir_fd, const char* name, const std::string& shown, uid_t owner) {
  struct stat st;
  if (plat::fs::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) refuse(shown, errno_text(errno));
    return -1;
  }
  if (S_ISLNK(st.st_mode)) {
    refuse(shown, "a symbolic link, not a directory of the rfile's owner");
    return -1;
  }
  if (!S_ISDIR(st.st_mode)) return -1;
  const int fd = plat::fs::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) {
      refuse(shown, "no longer a directory");
    } else if (errno != ENOENT) {
      refuse(shown, errno_text(errno));
    }
    return -1;
  }
  // Judged by the directory now open, which the steps after use.
  Fd opened(fd);
  struct stat now;
  if (plat::fs::fstat(fd, &now) != 0) {
    refuse(shown, errno_text(errno));
    return -1;
  }
  if (!S_ISDIR(now.st_mode)) {
    refuse(shown, "no longer a directory");
    return -1;
  }
  if (now.st_uid != owner && now.st_uid != 0) {
    refuse(shown, "owned by " + plat::fmtuid(static_cast<int>(now.st_uid)) + ", not by the rfile's owner " +
                      plat::fmtuid(static_cast<int>(owner)) + " or root");
    return -1;
  }
  opened.fd = -1;
  return fd;
}

// Reads, from the rfile open on src->fd, what its copies are made from: its
// status, its header and the end of its whole part.  Answers why it cannot
// be copied, or nothing when it can; *owner is then the rfile's owner.
std::string read_source(const char* rfile_path, Source* src, uid_t* owner) {
  if (src->fd < 0 || plat::fs::fstat(src->fd, &src->st) != 0 || !S_ISREG(src->st.st_mode))
    return "the rfile cannot be read: " + errno_text(errno);
  *owner = src->st.st_uid;
  std::string unreadable;
  plat::StreamPtr s(plat::kqopen_regular(rfile_path, "r"));
  AppendedTail tail;
  // A damaged rfile is not copied: its copies would lose what follows.
  if (s == nullptr || read_header(s.get(), &src->header) != 0 || read_appended_tail(s.get(), src->header, &tail) != 0 ||
      tail.damaged)
    unreadable = "the rfile is damaged or cannot be read";
  src->whole_end = tail.whole_end;
  return unreadable;
}

// Brings the copy copy_name in the replica open on replica_fd (shown as
// shown) up to the rfile, under the replica's lock, or says why not.  True
// when the copy is current after it; false also for a replica that holds
// the rfile itself, which is left alone.
bool update_replica(int replica_fd, const std::string& shown, const char* copy_name, const char* rfile_path,
                    const Source& src, const std::string& unreadable) {
  const std::string copy = shown + "/" + copy_name;

  // A replica may hold the rfile itself (a copy that is a hard link of
  // the rfile): writing that "copy" would garble the rfile.
  struct stat existing;
  if (src.fd >= 0 && plat::fs::fstatat(replica_fd, copy_name, &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
      plat::fs::same_file(existing, src.st))
    return false;
  if (!unreadable.empty()) {
    not_updated(copy, unreadable);
    return false;
  }
  if (copy_is_current(replica_fd, copy_name, src)) return true;

  const std::string lock = shown + "/" + kLockName;
  if (lock_at(replica_fd, kLockName, lock.c_str(), g_lock_wait, kReplicaLockWaits) != 0) {
    not_updated(copy, errno == EEXIST ? "its lock " + lock + " stayed taken by another writer"
                                      : "its lock file could not be made: " + errno_text(errno));
    return false;
  }
  bool done;
  std::string why;
  {
    // The rfile's lock, shared, keeps a writer's append from landing in
    // the middle of what we copy; nobody holds it for long.
    Fd shared(-1);
    Source locked;
    done = lock_source(rfile_path, &shared, &locked);
    if (!done) why = "the rfile could not be locked or read";
    done = done && update_copy(replica_fd, copy_name, copy, locked, &why);
  }
  unlock_at(replica_fd, kLockName, lock.c_str());
  if (!done) not_updated(copy, why.empty() ? "the copy could not be written" : why);
  return done;
}

// Visits every replica of the rfile, each under its own lock, and brings
// its copy up to the rfile.
int replicate(const char* rfile_path) {
  if (rfile_path == nullptr) return -1;
  char dir_buffer[kPathMax];
  if (replica_dir(rfile_path, dir_buffer) == nullptr) return -1;
  const std::string dir = dir_buffer;
  // The repository directory is the rfile's real one; from there on every
  // step goes through descriptors of directories opened without following
  // links.
  const std::string repository = plat::path_dir(dir.c_str());
  Fd repository_fd(plat::fs::open(repository.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (repository_fd.fd < 0) return -1;
  Fd replicas(plat::fs::openat(repository_fd.fd, kReplicaDirName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (replicas.fd < 0) {
    struct stat st;
    if (plat::fs::fstatat(repository_fd.fd, kReplicaDirName, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      refuse(dir, "a symbolic link, not a directory");
    return -1;
  }
  const int listing = plat::fs::openat(replicas.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return -1;
  DirPtr d(plat::fs::fdopendir(listing));
  if (!d) {
    plat::fs::close(listing);
    return -1;
  }

  Source src;
  Fd rfile(plat::open_regular(rfile_path, O_RDONLY));
  src.fd = rfile.fd;
  uid_t owner = static_cast<uid_t>(-1);
  const std::string unreadable = read_source(rfile_path, &src, &owner);  // why the rfile cannot be copied
  const char* copy_name = plat::path_base(rfile_path);  // the replica copy's name

  int count = 0;
  while (dirent* entry = plat::fs::readdir(d.get())) {
    if (entry->d_name[0] == '.') continue;
    const std::string shown = dir + "/" + entry->d_name;
    Fd replica(open_replica(replicas.fd, entry->d_name, shown, owner));
    if (replica.fd < 0) continue;
    if (update_replica(replica.fd, shown, copy_name, rfile_path, src, unreadable)) ++count;
  }
  return count;
}

}  // namespace

int lock_file(const char* path, unsigned seconds, int waits) {
  if (path == nullptr) return -1;
  return lock_at(AT_FDCWD, path, path, seconds, waits);
}

int unlock_file(const char* path) {
  if (path == nullptr) return -1;
  return unlock_at(AT_FDCWD, path, path);
}

char* replica_dir(const char* rfile_path, char* out) {
  if (rfile_path == nullptr || rfile_path[0] == '\0') return nullptr;
  const std::string dir = plat::path_dir(rfile_path);
  char* real = plat::fs::realpath(dir.c_str(), nullptr);
  if (real == nullptr) return nullptr;
  std::string result = real;
  std::free(real);
  if (result != "/") result += '/';
  result += kReplicaDirName;
  if (result.size() >= static_cast<size_t>(kPathMax)) return nullptr;
  std::memcpy(out, result.c_str(), result.size() + 1);
  return out;
}

int update_replicas(const char* rfile_path) { return replicate(rfile_path); }

int replicate_rfile(const char* rfile_path, plat::Stream* source) {
  if (source == nullptr) return -1;
  return replicate(rfile_path);
}

int replicate_append(const char* rfile_path, plat::Stream*, const VersionRecord& record) {
  if (record.length() < kRecordMin || record.length() > kRecordMax) return -1;
  return replicate(rfile_path);
}

void dump_stream(plat::Stream* s) {
  plat::StreamPtr out(plat::kqopen("xxx", "w"));
  if (!out) return;
  if (plat::kqseek(s, 0, 0) == 0) plat::kqmove(s, out.get());
}

void set_replica_lock_wait(unsigned seconds) { g_lock_wait = seconds; }

}  // namespace vorn
