// Putting new records on disk: appending them to an rfile so that writers
// never overlap and a failed or killed write leaves no record that hides
// later ones, cutting back the torn tail that a writer killed in the middle
// of its append left, and the lock that writers of this family hold while
// they decide and append.  The bytes themselves are built by rfile_write.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/stream.h"
#include "store/rfile/rfile.h"

namespace vorn {

// Appends n bytes to the end of the existing file at path with one write(2)
// in append mode, and forces them to the disk: the kernel places them at the
// end, so writers appending at the same moment never overlap.  SIGINT,
// SIGTERM and SIGHUP are held back meanwhile.  When the write or the sync
// fails or falls short, the bytes that did land are cut off again, as a
// record cut off in the middle would make readers misread every record
// appended after it.  Never creates the file.  Answers 0 when all n bytes
// went, -1 otherwise (errno: why the first failing call failed).
int append_to_rfile(const char* path, const void* bytes, size_t n);

// append_to_rfile in two halves, for a writer holding the locks of many
// rfiles that makes all their appends durable at once: start_writeback on
// each, then finish_append on each, lets one journal commit serve them
// all.  The writer holds the rfile's lock from before append_unsynced until
// finish_append is done, so nothing lands behind its bytes meanwhile.
struct UnsyncedAppend {
  int fd = -1;         // open on the rfile until finish_append
  int64_t start = -1;  // where the bytes begin in the file
};
// Writes the n bytes as append_to_rfile does, without forcing them to the
// disk; a write that fails or falls short is cut back at once.  0, with
// out->fd open, or -1 (errno: why).
int append_unsynced(const char* path, const void* bytes, size_t n, UnsyncedAppend* out);
// Forces the bytes to the disk, or cuts them off again when that fails;
// closes the descriptor either way.  0, or -1 (errno: why).
int finish_append(UnsyncedAppend* a);

// Where the appended area's records end.  whole_end is the first byte
// behind the last record that lies whole in the file (its inline data
// included); size is the file's size.  Between the two lies a torn tail when
// the bytes there are what an append cut off in the middle leaves (the
// start of a record, or zeros), damage otherwise.
struct AppendedTail {
  int64_t whole_end = -1;
  int64_t size = -1;
  bool damaged = false;
  bool whole() const { return whole_end >= 0 && whole_end == size && !damaged; }
  bool torn() const { return whole_end >= 0 && whole_end < size && !damaged; }
};

// Walks the appended area of the rfile open on s.  Answers 0, or -1 when
// it cannot be read (the header points outside the file, a read fails).
int read_appended_tail(plat::Stream* s, const RfileHeader& header, AppendedTail* out);

// Whether the appended area's records run whole to the end of the file.
bool appended_area_is_whole(plat::Stream* s, const RfileHeader& header);

// For a writer holding the rfile's lock: makes the appended area whole
// before new records go behind it.  A torn tail is cut back to the end of
// the last whole record (signals held as for an append), with the line
// "<CUT> %s torn tail of %lld bytes cut back" naming the file.  Nothing
// whole is ever cut.  Answers 0 when the area is whole now, -1 when it is
// damaged or cannot be read or cut (nothing printed; the caller reports).
int cut_torn_tail(const char* path, plat::Stream* s, const RfileHeader& header);

// The writers' lock: an advisory write lock on the whole rfile (an
// open-file-description lock, F_OFD_SETLK with F_WRLCK), held through a
// descriptor of its own, opened for writing, until the object dies.  Only a
// user who may write the rfile can take it.  Writers of this family take it
// from before they read the version list until their append is done, so
// that they never decide on a list that another writer is changing; the
// replica pass copies the rfile under the matching read lock
// (lock_rfile_shared).  A writer that has waited a few seconds for another's
// lock says so once: "<WAIT> %s locked by another writer"; one that has
// waited rfile_lock_wait() in all gives up (held() false, timed_out() true).
class RfileLock {
 public:
  explicit RfileLock(const char* path);
  ~RfileLock();
  RfileLock(const RfileLock&) = delete;
  RfileLock& operator=(const RfileLock&) = delete;
  // Whether the lock is held (false when the rfile cannot be opened for
  // writing, or locked in time).  A held lock is on the file that the path
  // named once the lock was taken: a writer that waited while another
  // renamed a new file over the path locks the new one.
  bool held() const { return fd_ >= 0; }
  // Whether the wait for the lock ran out.
  bool timed_out() const { return timed_out_; }
  // Says on standard error why the lock is not held, as the reason line of
  // the failure line just printed: the system's text for the failed open or
  // lock call, or who held the lock when the wait ran out.
  void explain(const char* path) const;
  // Whether s reads the locked file.
  bool locks(plat::Stream* s) const;
  // A stream on the locked file, for a writer that opened s before it held
  // the lock: s itself when it reads the locked file, else a stream opened
  // at path now, in *reopened.  Its header is read again into header (from
  // offset 0).  Null when the lock is not held, the file cannot be opened
  // or is not the locked one, or its header is no rfile's.
  plat::Stream* locked_stream(const char* path, plat::Stream* s, plat::StreamPtr* reopened,
                              RfileHeader* header) const;
  // The locked file's descriptor (open for reading and writing), or -1.
  int fd() const { return fd_; }
  // Lets the lock go before the object dies.
  void release();

 private:
  int fd_ = -1;
  int error_ = 0;          // errno of the open or lock call that failed
  bool timed_out_ = false;
  long holder_ = 0;        // pid of the holder when it could be told, else 0
};

// Takes the read lock of the rfile open on fd (for reading), which keeps
// writers out while it is held; the lock goes with the descriptor's last
// close.  Waits as a writer waits, at most rfile_lock_wait(): 0, or -1 with
// errno set (EAGAIN when the wait ran out).
int lock_rfile_shared(int fd);

// Seconds a writer waits for another's rfile lock before it says so.
constexpr int kRfileLockQuiet = 3;
// The same in milliseconds as in force (kRfileLockQuiet seconds unless a
// test set another).
void set_rfile_lock_quiet(int milliseconds);
// Milliseconds a writer (or the replica pass) waits for the rfile lock in
// all before it gives up: a process that holds the lock for longer, a
// reader's read lock too, makes it fail instead of waiting without end.
constexpr int kRfileLockWait = 60 * 1000;
// The wait in force (kRfileLockWait unless a test set another).
int rfile_lock_wait();
void set_rfile_lock_wait(int milliseconds);
// Times a writer locks the file at the path again after the one it locked
// was replaced, before it gives up.
constexpr int kRfileLockReopens = 100;

}  // namespace vorn
