#include "cmd/revput/pack.h"

#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "cmd/revput/checkin.h"
#include "platform/fs.h"
#include "platform/stream.h"
#include "store/rfile/rfile_pack.h"
#include "store/rfile/rfile_write.h"

namespace vorn {

namespace {

constexpr char kAccessAcl[] = "system.posix_acl_access";

}  // namespace

// The inode flags (chattr's) of the file open on fd that a user sees, in
// *flags: 0 where the file system keeps none.  False when they cannot be
// read.
bool inode_flags(int fd, int* flags) {
  int got = 0;
  if (plat::fs::get_inode_flags(fd, &got) != 0) {
    *flags = 0;
    return errno == ENOTTY || errno == ENOTSUP || errno == EOPNOTSUPP || errno == EINVAL;
  }
  *flags = got & FS_FL_USER_VISIBLE;
  return true;
}

// Gives the temporary file open on fd (at temp) the owner, group and
// permission bits of st, and makes sure it has them.  An access control
// list that a default list of the directory gave the new file goes first
// (the old file has none: carries_attributes refused it), so that the
// permission bits alone say who may do what, as they do for the old file.
bool take_attributes(int fd, const std::string& temp, const struct stat& st) {
  struct stat now;
  if (plat::fs::fstat(fd, &now) != 0) return false;
  if (plat::fs::fremovexattr(fd, kAccessAcl) != 0 && errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP)
    return false;
  if ((now.st_uid != st.st_uid || now.st_gid != st.st_gid) &&
      plat::fs::chown(temp.c_str(), st.st_uid, st.st_gid) != 0)
    return false;
  // After the owner: a change of owner may clear set-id bits.
  return plat::fs::fchmod(fd, st.st_mode & 07777) == 0 && plat::fs::fstat(fd, &now) == 0 &&
         now.st_uid == st.st_uid && now.st_gid == st.st_gid && (now.st_mode & 07777) == (st.st_mode & 07777);
}

// Whether the file open on fd carries extended attributes that a new file
// would not get: any outside the security namespace (whose labels the
// system gives a new file itself), an access control list among them.  A
// file whose attributes cannot be listed counts as carrying some; a file
// system that keeps none answers ENOTSUP.
bool replace_locked_rfile(const std::string& temp, const char* path, const RfileLock& lock, const struct stat& locked,
                          int64_t expected_size) {
  // Still the locked file at the path, with nothing added since.
  struct stat now, opened;
  if (plat::fs::lstat(path, &now) != 0 || !plat::fs::same_file(now, locked) ||
      plat::fs::fstat(lock.fd(), &opened) != 0 || opened.st_size != expected_size)
    return false;
  if (plat::fs::rename(temp.c_str(), path) != 0) return false;
  plat::fs::sync_directory_of(path);
  return true;
}

bool carries_attributes(int fd) {
  std::string names(256, '\0');
  ssize_t n;
  for (;;) {
    n = plat::fs::flistxattr(fd, names.data(), names.size());
    if (n >= 0) break;
    if (errno == ENOTSUP) return false;
    if (errno != ERANGE || names.size() >= (size_t{1} << 16)) return true;
    names.resize(names.size() * 4);
  }
  static constexpr char kSecurity[] = "security.";
  for (size_t at = 0; at < static_cast<size_t>(n);) {
    const size_t end = names.find('\0', at);
    if (end == std::string::npos || end >= static_cast<size_t>(n)) return true;
    if (names.compare(at, sizeof kSecurity - 1, kSecurity) != 0) return true;
    at = end + 1;
  }
  return false;
}

namespace {

// Writes the packed file into fd, a megabyte at a time.
bool write_packed(plat::Stream* s, const PackPlan& plan, int fd) {
  constexpr size_t kBatch = size_t{1} << 20;
  std::string pending;
  auto flush = [&] {
    const bool ok = plat::fs::write_all(fd, pending.data(), pending.size()) == 0;
    pending.clear();
    return ok;
  };
  const bool emitted = emit_packed(s, plan, [&](const char* bytes, size_t n) {
    pending.append(bytes, n);
    return pending.size() < kBatch || flush();
  });
  return emitted && flush();
}

}  // namespace

PackOutcome pack_rfile(const std::string& rpath, const RfileLock& lock) {
  const char* path = rpath.c_str();
  struct stat st, locked;
  int flags = 0;
  if (!lock.held() || plat::fs::lstat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      st.st_size > kRfileMax || plat::fs::fstat(lock.fd(), &locked) != 0 || !plat::fs::same_file(st, locked) ||
      carries_attributes(lock.fd()) || !inode_flags(lock.fd(), &flags))
    return PackOutcome::kRefused;
  plat::StreamPtr s(plat::kqopen_regular(path, "r"));
  PackPlan plan;
  if (!s || !lock.locks(s.get()) || !plan_pack(s.get(), st.st_size, &plan)) return PackOutcome::kRefused;
  if (!pack_wanted(plan.inline_bytes, plan.size)) return PackOutcome::kNotWanted;

  const std::string dir = parent_dir(rpath);
  std::string temp;
  const int fd = make_temp(dir, &temp);
  if (fd < 0) return PackOutcome::kFailed;
  // The temporary file stays locked until it is gone or has become the
  // rfile; once it is the rfile, closing it lets that lock go too.
  auto finish = [&](PackOutcome outcome) {
    if (outcome != PackOutcome::kPacked) plat::fs::remove_file(temp.c_str());
    plat::fs::close(fd);
    return outcome;
  };
  // The new file must carry exactly the old one's inode flags (those it
  // takes from the directory included: a flag set on the old file alone,
  // chattr +A say, would be lost) and, after take_attributes, no extended
  // attribute beyond the system's own labels, as the old file.
  int new_flags = 0;
  if (!inode_flags(fd, &new_flags) || new_flags != flags || !take_attributes(fd, temp, st) ||
      carries_attributes(fd))
    return finish(PackOutcome::kRefused);
  if (!write_packed(s.get(), plan, fd) || plat::fs::fsync(fd) != 0) return finish(PackOutcome::kFailed);

  // The new bytes as they came back from the file, walked against the old.
  // (check_packed compares the sizes too.)
  plat::StreamPtr packed(plat::kqopen_regular(temp.c_str(), "r"));
  if (!packed || !check_packed(s.get(), plan, packed.get())) return finish(PackOutcome::kFailed);
  packed.reset();
  if (!replace_locked_rfile(temp, path, lock, locked, plan.size)) return finish(PackOutcome::kFailed);
  return finish(PackOutcome::kPacked);
}

}  // namespace vorn
