// Replication of rfiles into replica directories, and replica lock files.

#include "store/replica.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "platform/format.h"
#include "store/diag.h"

namespace vorn {

namespace {

constexpr const char* kReplicaDirName = "REPLICA";
constexpr const char* kLockName = ".lock";
unsigned g_lock_wait = kReplicaLockWait;

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// What one pass over the replicas writes into each copy.
enum class ReplicaWrite { kWhole, kAppend };

// Name of the replica copy: the last component of the rfile path.
const char* copy_name_of(const char* rfile_path) {
  const char* slash = std::strrchr(rfile_path, '/');
  return slash ? slash + 1 : rfile_path;
}

// Replaces the copy with the whole of source.  True when all of it went.
bool write_whole_copy(const std::string& copy, plat::Stream* source) {
  plat::StreamPtr out(plat::kqopen_regular(copy.c_str(), "w"));
  if (!out) return false;
  bool ok = plat::kqseek(source, 0, 0) == 0 && plat::kqmove(source, out.get()) >= 0;
  return plat::kqclose(out.release()) == 0 && ok;
}

// Appends the record, then the whole of stream (if any), to the copy.  We
// own the replica's lock here, so when anything falls short the copy is cut
// back to its former size (or removed when we created it): a record cut off
// in the middle would make readers misread every record appended after it.
bool append_to_copy(const std::string& copy, plat::Stream* stream, const VersionRecord& record) {
  struct stat before;
  bool existed = stat(copy.c_str(), &before) == 0;
  plat::StreamPtr out(plat::kqopen_regular(copy.c_str(), "a"));
  if (!out) return false;
  size_t length = static_cast<size_t>(record.length());
  bool ok = plat::kqwrite(out.get(), record.raw, length) == static_cast<ptrdiff_t>(length);
  if (ok && stream != nullptr) {
    ok = plat::kqseek(stream, 0, 0) == 0 && plat::kqmove(stream, out.get()) >= 0;
  }
  ok = plat::kqclose(out.release()) == 0 && ok;
  if (!ok) {
    if (existed) {
      (void)truncate(copy.c_str(), before.st_size);
    } else {
      (void)unlink(copy.c_str());
    }
  }
  return ok;
}

// Visits every replica of the rfile, each under its own lock, and writes
// its copy.  Answers the number of copies written, or -1 when there is no
// replica directory to visit.
int replicate(const char* rfile_path, ReplicaWrite kind, plat::Stream* stream,
              const VersionRecord* record) {
  if (rfile_path == nullptr) return -1;
  char dir_buffer[kPathMax];
  if (replica_dir(rfile_path, dir_buffer) == nullptr) return -1;
  const std::string dir = dir_buffer;
  DirPtr d(opendir(dir.c_str()));
  if (!d) return -1;
  const char* copy_name = copy_name_of(rfile_path);
  // A replica entry may lead back to the rfile itself (a link to the
  // repository directory, or a copy that is a hard link of the rfile):
  // writing that "copy" would empty or garble the rfile.
  struct stat original;
  const bool have_original = stat(rfile_path, &original) == 0;

  int count = 0;
  while (dirent* entry = readdir(d.get())) {
    if (entry->d_name[0] == '.') continue;
    const std::string replica = dir + "/" + entry->d_name;
    struct stat st;
    if (stat(replica.c_str(), &st) != 0) continue;
    if ((static_cast<uint32_t>(st.st_mode) & kModeTypeMask) != kModeDir) continue;

    // A lock that could not be taken leaves the replica alone: writing it
    // unlocked, or removing a lock path that another writer may own by now,
    // could corrupt it.
    const std::string lock = replica + "/" + kLockName;
    if (lock_file(lock.c_str(), g_lock_wait, -1) != 0) continue;

    const std::string copy = replica + "/" + copy_name;
    struct stat existing;
    if (have_original && stat(copy.c_str(), &existing) == 0 && existing.st_dev == original.st_dev &&
        existing.st_ino == original.st_ino) {
      unlock_file(lock.c_str());
      continue;
    }
    bool written = kind == ReplicaWrite::kWhole ? write_whole_copy(copy, stream)
                                                : append_to_copy(copy, stream, *record);
    if (written) ++count;
    unlock_file(lock.c_str());
  }
  return count;
}

}  // namespace

int lock_file(const char* path, unsigned seconds, int waits) {
  for (;;) {
    int fd = open(path, O_CREAT | O_EXCL | O_RDONLY | O_CLOEXEC, 0666);
    if (fd >= 0) {
      close(fd);
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EEXIST) return -1;
    if (waits > 0) --waits;
    sleep(seconds);
    if (waits == 0) return 0;
  }
}

int unlock_file(const char* path) { return unlink(path) == 0 ? 0 : -1; }

char* replica_dir(const char* rfile_path, char* out) {
  if (rfile_path == nullptr || std::strlen(rfile_path) >= static_cast<size_t>(kPathMax)) {
    return nullptr;
  }
  if (canonical_copy(rfile_path, out) == nullptr) return nullptr;
  char* slash = std::strrchr(out, '/');
  if (slash == nullptr) return nullptr;
  size_t keep = static_cast<size_t>(slash + 1 - out);
  if (keep + std::strlen(kReplicaDirName) >= static_cast<size_t>(kPathMax)) return nullptr;
  std::strcpy(slash + 1, kReplicaDirName);
  return out;
}

int replicate_rfile(const char* rfile_path, plat::Stream* source) {
  if (source == nullptr) return -1;
  return replicate(rfile_path, ReplicaWrite::kWhole, source, nullptr);
}

int replicate_append(const char* rfile_path, plat::Stream* stream, const VersionRecord& record) {
  if (record.length() < kRecordMin || record.length() > kRecordMax) return -1;
  return replicate(rfile_path, ReplicaWrite::kAppend, stream, &record);
}

void dump_stream(plat::Stream* s) {
  plat::StreamPtr out(plat::kqopen("xxx", "w"));
  if (!out) return;
  if (plat::kqseek(s, 0, 0) == 0) plat::kqmove(s, out.get());
}

void set_replica_lock_wait(unsigned seconds) { g_lock_wait = seconds; }

}  // namespace vorn
