// Replication of rfiles into replica directories, and replica lock files.

#include "store/replica.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>

#include "platform/fs.h"
#include "platform/path.h"
#include "platform/signals.h"
#include "store/diag.h"
#include "store/record_write.h"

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
  if (plat::fs::lseek(fd, static_cast<off_t>(at), SEEK_SET) != at) return false;
  size_t done = 0;
  while (done < out->size()) {
    const ssize_t r = plat::fs::read(fd, out->data() + done, out->size() - done);
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

// The rfile as a replica pass sees it: its whole records (a torn tail a
// dead writer left is not copied) and its header.
struct Source {
  int fd = -1;
  int64_t whole_end = 0;
  RfileHeader header;
  struct stat st;
};

// Whether the copy at path is the first bytes of the source: the same
// header, records that run whole (a torn tail it has is cut back here),
// ending no later than the source's, and its last bytes equal to the
// source's at the same place.  Answers the copy's length then, or -1.
int64_t copy_prefix(const std::string& path, int copy_fd, const Source& src) {
  plat::StreamPtr s(plat::kqopen_regular(path.c_str(), "r"));
  if (!s) return -1;
  RfileHeader header;
  if (read_header(s.get(), &header) != 0 || std::memcmp(header.raw, src.header.raw, kHeaderSize) != 0)
    return -1;
  AppendedTail tail;
  if (read_appended_tail(s.get(), header, &tail) != 0 || tail.damaged) return -1;
  const int64_t end = tail.whole_end;
  if (end > src.whole_end) return -1;
  constexpr int64_t kCompared = 4096;
  const int64_t from = end - kCompared > kHeaderSize ? end - kCompared : kHeaderSize;
  std::string mine, theirs;
  if (!read_at(copy_fd, from, end - from, &mine) || !read_at(src.fd, from, end - from, &theirs) ||
      mine != theirs)
    return -1;
  if (tail.torn()) {
    plat::HoldSignals hold;
    if (plat::fs::ftruncate(copy_fd, static_cast<off_t>(end)) != 0) return -1;
    diag_log(0, "<CUT> %s torn tail of %lld bytes cut back", path.c_str(),
             static_cast<long long>(tail.size - end));
  }
  return end;
}

// Appends the source's bytes from `from` to its whole end to the copy, in
// one write; cut back again when it fails.
bool append_rest(int copy_fd, int64_t from, const Source& src) {
  if (from == src.whole_end) return true;
  std::string rest;
  if (!read_at(src.fd, from, src.whole_end - from, &rest)) return false;
  plat::HoldSignals hold;
  if (plat::fs::lseek(copy_fd, static_cast<off_t>(from), SEEK_SET) != from) return false;
  if (plat::fs::write_all(copy_fd, rest.data(), rest.size()) == 0 && plat::fs::fsync(copy_fd) == 0)
    return true;
  plat::fs::ftruncate(copy_fd, static_cast<off_t>(from));
  return false;
}

// Rebuilds the copy whole: the source's whole records go to a temporary
// file in the replica, which then takes the copy's name.
bool rebuild(const std::string& replica, const std::string& copy, const Source& src) {
  std::string temp = replica + "/" + kTempPrefix + "XXXXXX";
  Fd out(plat::fs::mkstemp(temp.data()));
  if (out.fd < 0) return false;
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
  ok = ok && plat::fs::rename(temp.c_str(), copy.c_str()) == 0;
  if (!ok) plat::fs::remove_file(temp.c_str());
  return ok;
}

// Removes the temporary copies that a writer killed while it held this
// replica's lock left.  We hold the lock now.
void remove_dead_temps(const std::string& replica) {
  DirPtr d(plat::fs::opendir(replica.c_str()));
  if (!d) return;
  while (dirent* entry = plat::fs::readdir(d.get())) {
    if (std::strncmp(entry->d_name, kTempPrefix, std::strlen(kTempPrefix)) != 0) continue;
    const std::string path = replica + "/" + entry->d_name;
    struct stat st;
    if (plat::fs::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) plat::fs::unlink(path.c_str());
  }
}

// Brings one copy up to the source; we hold the replica's lock.
bool update_copy(const std::string& replica, const std::string& copy, const Source& src) {
  remove_dead_temps(replica);
  struct stat st;
  if (plat::fs::lstat(copy.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    Fd fd(plat::fs::open(copy.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened;
    if (fd.fd >= 0 && plat::fs::fstat(fd.fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
        plat::fs::same_file(st, opened)) {
      const int64_t end = copy_prefix(copy, fd.fd, src);
      if (end >= 0) return append_rest(fd.fd, end, src);
    }
  }
  // Missing, no regular file, or no first part of the rfile: made anew.  A
  // link is replaced by a regular file, never written through.
  return rebuild(replica, copy, src);
}

// Whether the lock file at path is stale: its holder's flock is free (it
// died, or it does not hold one) or it is older than kStaleLockAge.  A
// stale lock is removed, with a line, while we hold its flock, so that a
// writer that just created it and then finds it gone tries again.
// Answers true when path is free now.
bool break_stale(const char* path) {
  Fd fd(plat::fs::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.fd < 0) return errno == ENOENT;
  struct stat st;
  if (plat::fs::fstat(fd.fd, &st) != 0) return false;
  const bool free = plat::fs::flock(fd.fd, LOCK_EX | LOCK_NB) == 0;
  const bool old = std::time(nullptr) - st.st_mtim.tv_sec > kStaleLockAge;
  if (!free && !old) return false;
  struct stat now;
  if (plat::fs::lstat(path, &now) != 0 || !plat::fs::same_file(st, now)) return true;
  if (plat::fs::unlink(path) != 0) return false;
  diag_log(0, "<UNLOCK> %s stale lock broken", path);
  return true;
}

// Takes the lock file once: 0 taken, 1 it exists, -1 another failure.
int try_lock(const char* path) {
  const int fd = plat::fs::open(path, O_CREAT | O_EXCL | O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return errno == EEXIST ? 1 : -1;
  // Between the create and the flock another writer may have found the
  // lock free and broken it: then it is no longer ours.
  struct stat st;
  if (plat::fs::flock(fd, LOCK_EX) != 0 || plat::fs::fstat(fd, &st) != 0 || st.st_nlink == 0) {
    plat::fs::close(fd);
    return 1;
  }
  auto& locks = held_locks();
  auto it = locks.find(path);
  if (it != locks.end()) plat::fs::close(it->second);
  locks[path] = fd;
  return 0;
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

// Visits every replica of the rfile, each under its own lock, and brings
// its copy up to the rfile.
int replicate(const char* rfile_path) {
  if (rfile_path == nullptr) return -1;
  char dir_buffer[kPathMax];
  if (replica_dir(rfile_path, dir_buffer) == nullptr) return -1;
  const std::string dir = dir_buffer;
  DirPtr d(plat::fs::opendir(dir.c_str()));
  if (!d) return -1;

  Source src;
  Fd rfile(plat::open_regular(rfile_path, O_RDONLY));
  src.fd = rfile.fd;
  bool readable = false;
  if (rfile.fd >= 0 && plat::fs::fstat(rfile.fd, &src.st) == 0 && S_ISREG(src.st.st_mode)) {
    plat::StreamPtr s(plat::kqopen_regular(rfile_path, "r"));
    AppendedTail tail;
    // A damaged rfile is not copied: its copies would lose what follows.
    readable = s != nullptr && read_header(s.get(), &src.header) == 0 &&
               read_appended_tail(s.get(), src.header, &tail) == 0 && !tail.damaged;
    src.whole_end = tail.whole_end;
  }
  const char* copy_name = plat::path_base(rfile_path);  // the replica copy's name

  int count = 0;
  while (dirent* entry = plat::fs::readdir(d.get())) {
    if (entry->d_name[0] == '.') continue;
    const std::string replica = dir + "/" + entry->d_name;
    struct stat st;
    if (plat::fs::stat(replica.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    const std::string copy = replica + "/" + copy_name;

    // A replica entry may lead back to the rfile itself (a link to the
    // repository directory, or a copy that is a hard link of the rfile):
    // writing that "copy" would garble the rfile.
    struct stat existing;
    if (rfile.fd >= 0 && plat::fs::stat(copy.c_str(), &existing) == 0 && plat::fs::same_file(existing, src.st))
      continue;

    const std::string lock = replica + "/" + kLockName;
    if (!readable || lock_file(lock.c_str(), g_lock_wait, kReplicaLockWaits) != 0) {
      diag_log(0, "<ERR> replica %s not brought up to date", copy.c_str());
      continue;
    }
    bool done;
    {
      // The rfile's lock, shared, keeps a writer's append from landing in
      // the middle of what we copy; nobody holds it for long.
      Fd shared(-1);
      Source locked;
      done = lock_source(rfile_path, &shared, &locked) && update_copy(replica, copy, locked);
    }
    unlock_file(lock.c_str());
    if (done) {
      ++count;
    } else {
      diag_log(0, "<ERR> replica %s not brought up to date", copy.c_str());
    }
  }
  return count;
}

}  // namespace

int lock_file(const char* path, unsigned seconds, int waits) {
  if (path == nullptr) return -1;
  for (;;) {
    const int r = try_lock(path);
    if (r == 0) return 0;
    if (r < 0) return -1;
    if (break_stale(path)) continue;
    if (waits > 0) --waits;
    sleep(seconds);
    if (waits == 0) return -1;
  }
}

int unlock_file(const char* path) {
  if (path == nullptr) return -1;
  auto& locks = held_locks();
  auto it = locks.find(path);
  if (it == locks.end()) return plat::fs::unlink(path) == 0 ? 0 : -1;
  // Only our own lock file goes: one broken as stale and taken by another
  // writer since stays.
  const int fd = it->second;
  locks.erase(it);
  int result = -1;
  // A look that fails is tried once more: a lock left behind holds up the
  // next writer until it is found stale.
  for (int attempt = 0; attempt < 2; ++attempt) {
    struct stat mine, now;
    if (plat::fs::fstat(fd, &mine) != 0 || plat::fs::lstat(path, &now) != 0) {
      if (errno == ENOENT) break;
      continue;
    }
    if (plat::fs::same_file(mine, now)) result = plat::fs::remove_file(path) == 0 ? 0 : -1;
    break;
  }
  plat::fs::close(fd);
  return result;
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
