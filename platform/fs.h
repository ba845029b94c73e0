// The file-system calls of the programs, made through one table.
//
// Every open, read, write, rename, ... that the programs make goes through
// the functions below, which call the table's entry for it.  By default the
// table holds the POSIX calls themselves.  Tests may install a table of
// their own, and a test switch makes the N-th call fail with a chosen errno
// (once, or that call and every later one), so that every failure path of a
// command can be walked call by call.
//
// Each function behaves as the POSIX call of the same name: -1 (or null)
// with errno set on failure.  An EINTR is retried inside, so callers never
// see one.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <utime.h>

#include <cstddef>
#include <cstdint>

namespace plat {

struct FsTable {
  int (*open)(const char* path, int flags, mode_t mode);
  int (*close)(int fd);
  ssize_t (*read)(int fd, void* buffer, size_t n);
  ssize_t (*write)(int fd, const void* buffer, size_t n);
  off_t (*lseek)(int fd, off_t offset, int whence);
  int (*fstat)(int fd, struct stat* st);
  int (*stat)(const char* path, struct stat* st);
  int (*lstat)(const char* path, struct stat* st);
  int (*fsync)(int fd);
  int (*ftruncate)(int fd, off_t length);
  int (*flock)(int fd, int operation);
  int (*fchmod)(int fd, mode_t mode);
  int (*rename)(const char* from, const char* to);
  int (*link)(const char* from, const char* to);  // never follows a link at from
  int (*unlink)(const char* path);
  int (*mkdir)(const char* path, mode_t mode);
  int (*rmdir)(const char* path);
  int (*mkstemp)(char* templ);
  char* (*mkdtemp)(char* templ);
  int (*chmod)(const char* path, mode_t mode);
  int (*chown)(const char* path, uid_t uid, gid_t gid);
  int (*utime)(const char* path, const struct utimbuf* times);
  int (*access)(const char* path, int how);
  char* (*realpath)(const char* path, char* resolved);
  DIR* (*opendir)(const char* path);
  DIR* (*fdopendir)(int fd);
  struct dirent* (*readdir)(DIR* d);
  int (*closedir)(DIR* d);
  ssize_t (*pread)(int fd, void* buffer, size_t n, off_t offset);
  void* (*mmap)(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
  int (*munmap)(void* addr, size_t length);
  ssize_t (*flistxattr)(int fd, char* names, size_t size);
  int (*fcntl_lock)(int fd, int cmd, struct flock* lock);  // F_OFD_SETLK, F_OFD_GETLK, ...
  int (*fremovexattr)(int fd, const char* name);
  int (*get_inode_flags)(int fd, int* flags);  // FS_IOC_GETFLAGS
  // Calls relative to a directory descriptor (dirfd may be AT_FDCWD).
  int (*openat)(int dirfd, const char* path, int flags, mode_t mode);
  int (*fstatat)(int dirfd, const char* path, struct stat* st, int flags);
  int (*mkdirat)(int dirfd, const char* path, mode_t mode);
  int (*unlinkat)(int dirfd, const char* path, int flags);
  int (*linkat)(int fromfd, const char* from, int tofd, const char* to, int flags);
  int (*renameat)(int fromfd, const char* from, int tofd, const char* to);
  // renameat that never replaces: EEXIST when to is taken; EINVAL (or
  // ENOSYS) where the system cannot promise that.
  int (*renameat_noreplace)(int fromfd, const char* from, int tofd, const char* to);
  int (*fchown)(int fd, uid_t uid, gid_t gid);
  int (*futimens)(int fd, const struct timespec times[2]);
  // Starts writing fd's dirty pages to the disk without waiting
  // (sync_file_range SYNC_FILE_RANGE_WRITE); promises nothing by itself.
  int (*start_writeback)(int fd);
};

// The table of the POSIX calls.
const FsTable& posix_fs();
// Installs table (null: the POSIX one again).  The table must outlive its use.
void set_fs_table(const FsTable* table);

namespace fs {

int open(const char* path, int flags, mode_t mode = 0);
// Closes fd even when it answers -1 (the descriptor is gone either way).
int close(int fd);
ssize_t read(int fd, void* buffer, size_t n);
ssize_t write(int fd, const void* buffer, size_t n);
ssize_t pread(int fd, void* buffer, size_t n, off_t offset);
off_t lseek(int fd, off_t offset, int whence);
int fstat(int fd, struct stat* st);
int stat(const char* path, struct stat* st);
int lstat(const char* path, struct stat* st);
int fsync(int fd);
// Many files made durable at once: start_writeback on each, then fsync on
// each, lets the disk take all of their pages in one go; fsync alone waits
// for each file's pages in turn.  Its failure may be ignored: the fsync
// after it decides.
int start_writeback(int fd);
int ftruncate(int fd, off_t length);
int flock(int fd, int operation);
int fchmod(int fd, mode_t mode);
int rename(const char* from, const char* to);
int link(const char* from, const char* to);
int unlink(const char* path);
int mkdir(const char* path, mode_t mode);
int rmdir(const char* path);
int mkstemp(char* templ);
char* mkdtemp(char* templ);
int chmod(const char* path, mode_t mode);
int chown(const char* path, uid_t uid, gid_t gid);
int utime(const char* path, const struct utimbuf* times);
int access(const char* path, int how);
char* realpath(const char* path, char* resolved);
DIR* opendir(const char* path);
DIR* fdopendir(int fd);
// Null at the end, or with errno set on failure.
struct dirent* readdir(DIR* d);
// Releases d even when it answers -1.
int closedir(DIR* d);
// MAP_FAILED (not -1 or null) with errno set on failure.
void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
// Unmaps the range even when it answers -1.
int munmap(void* addr, size_t length);

// The names of the extended attributes of the file open on fd, each
// NUL-terminated, into names (size bytes; 0 asks only for the length).
// -1 with ENOTSUP where the system keeps none.
ssize_t flistxattr(int fd, char* names, size_t size);
// Removes the extended attribute name of the file open on fd.
int fremovexattr(int fd, const char* name);
// The inode flags (chattr's) of the file open on fd.  -1 with ENOTTY (or
// ENOTSUP, EINVAL) where the file system keeps none.
int get_inode_flags(int fd, int* flags);

// A record lock of the file open on fd: fcntl(fd, cmd, lock) for the lock
// commands (F_OFD_SETLK, F_OFD_SETLKW, F_OFD_GETLK and the classic ones).
int fcntl_lock(int fd, int cmd, struct flock* lock);

// Why a write to the file open on fd came back short without an error:
// EFBIG when the file now reaches the process's file-size limit, else
// ENOSPC (the disk or the quota is full).
int short_write_error(int fd);

// The calls relative to a directory descriptor (AT_FDCWD: the current
// directory), so that a directory once opened and checked is not looked up
// by path again.  renameat_noreplace never replaces: EEXIST when the target
// is taken, EINVAL or ENOSYS where the system cannot promise that.
int openat(int dirfd, const char* path, int flags, mode_t mode = 0);
int fstatat(int dirfd, const char* path, struct stat* st, int flags);
int mkdirat(int dirfd, const char* path, mode_t mode);
int unlinkat(int dirfd, const char* path, int flags);
int linkat(int fromfd, const char* from, int tofd, const char* to, int flags);
int renameat(int fromfd, const char* from, int tofd, const char* to);
int renameat_noreplace(int fromfd, const char* from, int tofd, const char* to);
int fchown(int fd, uid_t uid, gid_t gid);
int futimens(int fd, const struct timespec times[2]);

// Removals of what a run leaves behind (temporary files, lock files,
// scratch directories): unlink or rmdir, tried once more when the first
// attempt fails for another reason than the path being gone.
int remove_file(const char* path);
int remove_dir(const char* path);

// Writes all n bytes, going on after short writes.  0, or -1 when a write
// failed (errno set; some bytes may have gone).
int write_all(int fd, const void* buffer, size_t n);

// Forces the directory that holds path (its entries: a rename into it) to
// the disk.  True when it could be opened and synced.
bool sync_directory_of(const char* path);

// Whether two stat results describe the same file (device and inode).
bool same_file(const struct stat& a, const struct stat& b);

// The test switch.  fail_call(n, err, sticky) makes call number n (counted
// from 1 since the last reset_calls) fail with errno err, and with sticky
// every call after it too; n = 0 turns the switch off.  A failed call does
// nothing, except that close, closedir and munmap still release what they
// were given.
void fail_call(uint64_t n, int err, bool sticky = false);
// Sets the call count to 0.
void reset_calls();
// Calls made since the last reset_calls.
uint64_t calls();
// Whether the switch made at least one call fail since it was set.
bool injected();

}  // namespace fs

}  // namespace plat
