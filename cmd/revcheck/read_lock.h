// The writers' lock taken shared, for a check that must not see an append
// half done: a read lock (an open-file-description lock, F_OFD_SETLK
// F_RDLCK) over the whole rfile, which a writer's write lock over the same
// range excludes.  Tried at once, then again for a short bounded while; a
// check that cannot get it goes on without.
#pragma once

#include <string>

namespace vorn {

// Total wait for a writer to finish, and the step between tries.
constexpr int kReadLockWaitMs = 2000;
constexpr int kReadLockStepMs = 20;

class RfileReadLock {
 public:
  // Locks the regular file at path; held() says whether it worked, and
  // why_not() says why not.
  explicit RfileReadLock(const char* path, int wait_ms = kReadLockWaitMs);
  ~RfileReadLock();
  RfileReadLock(const RfileReadLock&) = delete;
  RfileReadLock& operator=(const RfileReadLock&) = delete;

  bool held() const { return held_; }
  const std::string& why_not() const { return why_not_; }
  // Whether the file now at path is still the locked one.
  bool still_at(const char* path) const;

 private:
  int fd_ = -1;
  bool held_ = false;
  std::string why_not_;
};

}  // namespace vorn
