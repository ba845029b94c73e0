// The file-system call table, its POSIX default, and the test switch that
// makes a chosen call fail.
#include "platform/fs.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/path.h"

namespace plat {

namespace {

// open, openat, fcntl and ioctl are variadic in C, so their addresses do not fit the table's
// fixed-parameter pointers; these wrappers give each one an exact signature.
int posix_open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int posix_link(const char* from, const char* to) { return ::linkat(AT_FDCWD, from, AT_FDCWD, to, 0); }
int posix_stat(const char* path, struct stat* st) { return ::stat(path, st); }
int posix_lstat(const char* path, struct stat* st) { return ::lstat(path, st); }
int posix_fstat(int fd, struct stat* st) { return ::fstat(fd, st); }
int posix_fcntl_lock(int fd, int cmd, struct flock* lock) { return ::fcntl(fd, cmd, lock); }
int posix_get_inode_flags(int fd, int* flags) { return ::ioctl(fd, FS_IOC_GETFLAGS, flags); }
int posix_openat(int dirfd, const char* path, int flags, mode_t mode) { return ::openat(dirfd, path, flags, mode); }
int posix_renameat_noreplace(int fromfd, const char* from, int tofd, const char* to) {
#ifdef SYS_renameat2
  // Made as a raw system call, so it does not depend on the C library having a wrapper. syscall()
  // itself turns a kernel error into -1 with errno set.
  return static_cast<int>(::syscall(SYS_renameat2, fromfd, from, tofd, to, 1u /* RENAME_NOREPLACE */));
#else
  (void)fromfd, (void)from, (void)tofd, (void)to;
  // The same answer a kernel without the call gives, so callers handle both cases in one way.
  errno = ENOSYS;
  return -1;
#endif
}

int posix_start_writeback(int fd) {
#ifdef SYNC_FILE_RANGE_WRITE
  // Offset 0 with length 0 means from the start through to the end of the file.
  return ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
  // Success is honest enough here, as starting early is only a hint and the later fsync does the
  // waiting.
  return 0;
#endif
}

// Filled by position, so the order must follow FsTable's fields exactly. Neighbours such as stat
// and lstat, or rename and link, share a signature, and swapping them would still compile.
const FsTable kPosix = {
    posix_open, ::close,   ::read,    ::write,   ::lseek,    posix_fstat, posix_stat,
    posix_lstat, ::fsync,  ::ftruncate, ::flock, ::fchmod,   ::rename,    posix_link,
    ::unlink,   ::mkdir,   ::rmdir,   ::mkstemp, ::mkdtemp,  ::chmod,     ::chown,
    ::utime,    ::access,  ::realpath, ::opendir, ::fdopendir, ::readdir,  ::closedir,
    ::pread,    ::mmap,    ::munmap,  ::flistxattr, posix_fcntl_lock, ::fremovexattr, posix_get_inode_flags,
    posix_openat, ::fstatat, ::mkdirat, ::unlinkat, ::linkat, ::renameat, posix_renameat_noreplace,
    ::fchown,   ::futimens, posix_start_writeback,
};

// Never null, because set_fs_table maps null to kPosix; the functions below call through it
// unchecked.
const FsTable* g_table = &kPosix;

// The test switch.
uint64_t g_calls = 0;
uint64_t g_fail_at = 0;
int g_fail_errno = EIO;
bool g_sticky = false;
bool g_injected = false;

// Counts one call and says whether the switch makes it fail (errno set).
bool fails() {
  // Counted even while the switch is off, so a run without failures tells how many calls there are
  // to walk. Counting before comparing makes the first call number 1.
  ++g_calls;
  if (g_fail_at == 0) return false;
  // With g_fail_at 3, calls 1 and 2 pass and call 3 fails; call 4 passes again unless g_sticky is
  // set, when it and its successors fail too.
  if (g_calls == g_fail_at || (g_sticky && g_calls > g_fail_at)) {
    g_injected = true;
    errno = g_fail_errno;
    return true;
  }
  return false;
}

// Runs a call that may be interrupted until it is not.
template <class Call>
auto retry(Call call) {
  for (;;) {
    auto r = call();
    // errno is looked at only after a -1, since a successful call may leave an old EINTR in it.
    if (r == -1 && errno == EINTR) continue;
    return r;
  }
}

}  // namespace

// Answers the POSIX table whichever one is installed, so a test's table can still forward to the
// real calls.
const FsTable& posix_fs() { return kPosix; }

void set_fs_table(const FsTable* table) { g_table = table != nullptr ? table : &kPosix; }

namespace fs {

int open(const char* path, int flags, mode_t mode) {
  // The switch is asked once, outside retry, so a call interrupted several times still counts as
  // one and does not shift the numbers of later calls.
  if (fails()) return -1;
  return retry([&] { return g_table->open(path, flags, mode); });
}

int close(int fd) {
  if (fails()) {
    // The real close still runs so that an injected failure leaks no descriptor. It may overwrite
    // errno, hence the save and restore.
    const int saved = errno;
    g_table->close(fd);
    errno = saved;
    return -1;
  }
  // Linux releases the descriptor even when close is interrupted: never
  // close it twice.
  return g_table->close(fd);
}

ssize_t read(int fd, void* buffer, size_t n) {
  if (fails()) return -1;
  return retry([&] { return g_table->read(fd, buffer, n); });
}

ssize_t pread(int fd, void* buffer, size_t n, off_t offset) {
  if (fails()) return -1;
  return retry([&] { return g_table->pread(fd, buffer, n, offset); });
}

ssize_t write(int fd, const void* buffer, size_t n) {
  if (fails()) return -1;
  return retry([&] { return g_table->write(fd, buffer, n); });
}

off_t lseek(int fd, off_t offset, int whence) {
  if (fails()) return -1;
  return g_table->lseek(fd, offset, whence);
}

int fstat(int fd, struct stat* st) {
  if (fails()) return -1;
  return g_table->fstat(fd, st);
}

int stat(const char* path, struct stat* st) {
  if (fails()) return -1;
  return g_table->stat(path, st);
}

int lstat(const char* path, struct stat* st) {
  if (fails()) return -1;
  return g_table->lstat(path, st);
}

int fsync(int fd) {
  if (fails()) return -1;
  return retry([&] { return g_table->fsync(fd); });
}

int start_writeback(int fd) {
  if (fails()) return -1;
  return g_table->start_writeback(fd);
}

int ftruncate(int fd, off_t length) {
  if (fails()) return -1;
  return retry([&] { return g_table->ftruncate(fd, length); });
}

int flock(int fd, int operation) {
  if (fails()) return -1;
  // A blocking lock goes back to waiting after a signal; a refused LOCK_NB request fails with
  // EWOULDBLOCK and is returned at once.
  return retry([&] { return g_table->flock(fd, operation); });
}

int fchmod(int fd, mode_t mode) {
  if (fails()) return -1;
  return g_table->fchmod(fd, mode);
}

int openat(int dirfd, const char* path, int flags, mode_t mode) {
  if (fails()) return -1;
  return retry([&] { return g_table->openat(dirfd, path, flags, mode); });
}

int fstatat(int dirfd, const char* path, struct stat* st, int flags) {
  if (fails()) return -1;
  return g_table->fstatat(dirfd, path, st, flags);
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
  if (fails()) return -1;
  return g_table->mkdirat(dirfd, path, mode);
}

int unlinkat(int dirfd, const char* path, int flags) {
  if (fails()) return -1;
  return g_table->unlinkat(dirfd, path, flags);
}

int linkat(int fromfd, const char* from, int tofd, const char* to, int flags) {
  if (fails()) return -1;
  return g_table->linkat(fromfd, from, tofd, to, flags);
}

int renameat(int fromfd, const char* from, int tofd, const char* to) {
  if (fails()) return -1;
  return g_table->renameat(fromfd, from, tofd, to);
}

int renameat_noreplace(int fromfd, const char* from, int tofd, const char* to) {
  if (fails()) return -1;
  return g_table->renameat_noreplace(fromfd, from, tofd, to);
}

int fchown(int fd, uid_t uid, gid_t gid) {
  if (fails()) return -1;
  return retry([&] { return g_table->fchown(fd, uid, gid); });
}

int futimens(int fd, const struct timespec times[2]) {
  if (fails()) return -1;
  return g_table->futimens(fd, times);
}

int rename(const char* from, const char* to) {
  if (fails()) return -1;
  return g_table->rename(from, to);
}

int link(const char* from, const char* to) {
  if (fails()) return -1;
  return g_table->link(from, to);
}

int unlink(const char* path) {
  if (fails()) return -1;
  return g_table->unlink(path);
}

int mkdir(const char* path, mode_t mode) {
  if (fails()) return -1;
  return g_table->mkdir(path, mode);
}

int rmdir(const char* path) {
  if (fails()) return -1;
  return g_table->rmdir(path);
}

int mkstemp(char* templ) {
  if (fails()) return -1;
  return retry([&] { return g_table->mkstemp(templ); });
}

char* mkdtemp(char* templ) {
  if (fails()) return nullptr;
  // Not wrapped in retry, whose test against -1 does not fit calls that report failure with a null
  // pointer.
  return g_table->mkdtemp(templ);
}

int chmod(const char* path, mode_t mode) {
  if (fails()) return -1;
  return g_table->chmod(path, mode);
}

int chown(const char* path, uid_t uid, gid_t gid) {
  if (fails()) return -1;
  return g_table->chown(path, uid, gid);
}

int utime(const char* path, const struct utimbuf* times) {
  if (fails()) return -1;
  return g_table->utime(path, times);
}

int access(const char* path, int how) {
  if (fails()) return -1;
  return g_table->access(path, how);
}

char* realpath(const char* path, char* resolved) {
  if (fails()) return nullptr;
  // With the POSIX table and a null resolved, the result is malloc'ed and the caller must free it.
  return g_table->realpath(path, resolved);
}

DIR* opendir(const char* path) {
  if (fails()) return nullptr;
  return g_table->opendir(path);
}

DIR* fdopendir(int fd) {
  if (fails()) return nullptr;
  // On success the stream owns fd and closedir closes it; after a failure, injected or real, the
  // caller must still close fd.
  return g_table->fdopendir(fd);
}

struct dirent* readdir(DIR* d) {
  if (fails()) return nullptr;
  // readdir leaves errno alone at the end of the directory, so clearing it first is what lets
  // callers tell the end from a failure.
  errno = 0;
  return g_table->readdir(d);
}

int closedir(DIR* d) {
  if (fails()) {
    const int saved = errno;
    g_table->closedir(d);
    errno = saved;
    return -1;
  }
  return g_table->closedir(d);
}

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  if (fails()) return MAP_FAILED;
  return g_table->mmap(addr, length, prot, flags, fd, offset);
}

int munmap(void* addr, size_t length) {
  if (fails()) {
    const int saved = errno;
    g_table->munmap(addr, length);
    errno = saved;
    return -1;
  }
  return g_table->munmap(addr, length);
}

ssize_t flistxattr(int fd, char* names, size_t size) {
  if (fails()) return -1;
  return retry([&] { return g_table->flistxattr(fd, names, size); });
}

int fremovexattr(int fd, const char* name) {
  if (fails()) return -1;
  return g_table->fremovexattr(fd, name);
}

int get_inode_flags(int fd, int* flags) {
  if (fails()) return -1;
  return retry([&] { return g_table->get_inode_flags(fd, flags); });
}

int fcntl_lock(int fd, int cmd, struct flock* lock) {
  if (fails()) return -1;
  return retry([&] { return g_table->fcntl_lock(fd, cmd, lock); });
}

int short_write_error(int fd) {
  // Asks the system directly, past the table and the switch, so this diagnosis neither counts as a
  // call nor can be made to fail.
  struct rlimit limit;
  struct stat st;
  // With a limit of 4096, a file of 4096 bytes gives EFBIG and one of 4095 gives ENOSPC. If either
  // query fails, the answer is also ENOSPC.
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && ::fstat(fd, &st) == 0 &&
      static_cast<rlim_t>(st.st_size) >= limit.rlim_cur)
    return EFBIG;
  return ENOSPC;
}

int remove_file(const char* path) {
  // This is fs::unlink, so each attempt is counted: a one-time injected failure is overcome by the
  // second try, a sticky one is not.
  if (unlink(path) == 0) return 0;
  if (errno == ENOENT) return -1;
  return unlink(path);
}

int remove_dir(const char* path) {
  if (rmdir(path) == 0) return 0;
  // A directory that still has entries may be reported as ENOTEMPTY or EEXIST, and trying again
  // would not empty it.
  if (errno == ENOENT || errno == ENOTEMPTY || errno == EEXIST) return -1;
  return rmdir(path);
}

bool sync_directory_of(const char* path) {
  const std::string dir = path_dir(path);
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0;
  // close stands first so that it runs even when fsync failed; with the operands swapped, the
  // descriptor would leak in that case.
  return close(fd) == 0 && ok;
}

// Inode numbers are unique only within one device, so both must match. Two hard links to one file
// compare as the same.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

int write_all(int fd, const void* buffer, size_t n) {
  const char* p = static_cast<const char*>(buffer);
  while (n > 0) {
    // Each pass is a counted call, so the switch can fail a write in mid-buffer. If 4 of 10 bytes
    // go out, the next pass offers the remaining 6.
    const ssize_t w = write(fd, p, n);
    if (w < 0) return -1;
    // A write that takes nothing would repeat forever, and it sets no errno, so one is supplied
    // here.
    if (w == 0) {
      errno = EIO;
      return -1;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return 0;
}

void fail_call(uint64_t n, int err, bool sticky) {
  // The running count is kept, so call reset_calls as well to count from here. If n has already
  // gone by, a one-time failure does not fire, while a sticky one hits the very next call.
  g_fail_at = n;
  g_fail_errno = err;
  g_sticky = sticky;
  g_injected = false;
}

// Leaves the switch set: a one-time failure that has fired will fire again at the same number
// after a reset.
void reset_calls() { g_calls = 0; }

uint64_t calls() { return g_calls; }

// Still false after a full run means n lay beyond the last call made, which is where a
// call-by-call walk can stop.
bool injected() { return g_injected; }

}  // namespace fs

}  // namespace plat
