#include "cmd/revput/rebase.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "cmd/revput/checkin.h"
#include "cmd/revput/pack.h"
#include "platform/fs.h"
#include "platform/stream.h"
#include "store/history/rfile_rebase.h"
#include "store/rfile/rfile_write.h"

namespace vorn {

RebaseResult rebase_rfile(const std::string& rpath, const RfileLock& lock, int64_t delta_total, int64_t newest_size,
                          int64_t text_total, bool checkpoint, int64_t versions, bool newest_extends_base) {
  RebaseResult result;
  auto done = [&](RebaseOutcome outcome) {
    result.outcome = outcome;
    return result;
  };
  const char* path = rpath.c_str();
  struct stat st, locked;
  int flags = 0;
  if (!lock.held() || plat::fs::lstat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      st.st_size > kRfileMax || plat::fs::fstat(lock.fd(), &locked) != 0 || !plat::fs::same_file(st, locked) ||
      carries_attributes(lock.fd()) || !inode_flags(lock.fd(), &flags))
    return done(RebaseOutcome::kRefused);
  plat::StreamPtr s(plat::kqopen_regular(path, "r"));
  RfileHeader header;
  if (!s || !lock.locks(s.get()) || plat::kqpread(s.get(), header.raw, kHeaderSize, 0) != kHeaderSize)
    return done(RebaseOutcome::kRefused);
  const bool wanted =
      (checkpoint &&
       rebase_wanted(delta_total, newest_size, rebased_delta_total(header), text_total, rebased_text_total(header))) ||
      (versions > 0 && rebase_extends_wanted(versions, delta_total, rebased_delta_total(header), st.st_size) &&
       newest_extends_base);
  if (!wanted) return done(RebaseOutcome::kNotWanted);
  RebasePlan plan;
  if (!plan_rebase(s.get(), st.st_size, &plan)) return done(RebaseOutcome::kRefused);
  result.old_size = plan.old_size;
  result.new_size = static_cast<int64_t>(plan.bytes.size());
  // Versions that share little with any one text (each new, say) keep
  // their deltas' size whatever the base: then the file stays as it is.
  if (!rebase_pays(result.old_size, result.new_size)) return done(RebaseOutcome::kNotWanted);

  const std::string dir = parent_dir(rpath);
  std::string temp;
  const int fd = make_temp(dir, &temp);
  if (fd < 0) return done(RebaseOutcome::kFailed);
  // The temporary file stays locked until it is gone or has become the
  // rfile; once it is the rfile, closing it lets that lock go too.
  auto finish = [&](RebaseOutcome outcome) {
    if (outcome != RebaseOutcome::kRebased) plat::fs::remove_file(temp.c_str());
    plat::fs::close(fd);
    return done(outcome);
  };
  // The new file carries exactly the old one's inode flags and access
  // control, as a packed one does (pack.h).
  int new_flags = 0;
  if (!inode_flags(fd, &new_flags) || new_flags != flags || !take_attributes(fd, temp, st) ||
      carries_attributes(fd))
    return finish(RebaseOutcome::kRefused);
  if (plat::fs::write_all(fd, plan.bytes.data(), plan.bytes.size()) != 0 || plat::fs::fsync(fd) != 0)
    return finish(RebaseOutcome::kFailed);

  // Every version as it comes back from the new file, against the old.
  plat::StreamPtr rebased(plat::kqopen_regular(temp.c_str(), "r"));
  if (!rebased || !check_rebased(plan, rebased.get())) return finish(RebaseOutcome::kFailed);
  rebased.reset();
  if (!replace_locked_rfile(temp, path, lock, locked, plan.old_size)) return finish(RebaseOutcome::kFailed);
  return finish(RebaseOutcome::kRebased);
}

}  // namespace vorn
