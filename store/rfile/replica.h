// Replicas of rfiles, and the lock files that serialise their writers.
//
// The replicas of an rfile D/VORN/name live in D/VORN/REPLICA/r/name, one
// subdirectory r per replica (names beginning with '.' are not replicas).
// While D/VORN/REPLICA/r/.lock exists, one writer owns replica r.
//
// A replica copy is kept equal to the rfile, byte for byte.  Every writer
// run, once its own records (if any) are in the rfile and its lock on the
// rfile is let go, brings each copy up to the rfile: a copy that is the
// rfile's first bytes gets the rest in one write; one that is missing, or
// a copy of this rfile (same header bytes 0-23 and 40-47, same base text)
// torn beyond repair or unlike it, is rebuilt whole from the rfile in a
// temporary file that then takes its name, and the replica directory is
// synced.  So a writer killed at any point leaves copies that the next
// writer mends.
#pragma once

#include "platform/stream.h"
#include "store/rfile/rfile.h"

namespace vorn {

// Seconds a replica writer waits between attempts at a taken lock.
constexpr unsigned kReplicaLockWait = 3;
// Attempts at a taken replica lock before the replica is skipped: about
// half a minute in all.
constexpr int kReplicaLockWaits = 10;
// A lock file older than this (seconds) is stale even while its holder
// seems to live.
constexpr int kStaleLockAge = 600;

// Takes the lock file at path by creating it exclusively (mode 0666) and
// holding an flock on it until unlock_file, so that waiters can tell a lock
// whose holder has died.  While the file exists, sleeps `seconds` between
// attempts; `waits` limits the number of sleeps (0 and 1 both give one
// attempt and one sleep; a negative number waits for as long as the file
// exists).  A lock whose holder is gone (its flock is free) or that is
// older than kStaleLockAge is removed, with the line "<UNLOCK> %s stale
// lock broken", and taken.  Answers 0 when the lock was taken, -1 when the
// waits ran out or the file could not be created for another reason than
// its existence.
int lock_file(const char* path, unsigned seconds, int waits);

// Lets the lock go: removes the file (only while it is still the one this
// process created) and drops its flock.  0, or -1 when it could not be
// removed.
int unlock_file(const char* path);

// Writes the replica directory of an rfile into out (kPathMax bytes): the
// rfile's real directory (links and "..", resolved as the file system
// does) followed by "/REPLICA".  Answers out, or null when that directory
// cannot be resolved or the result does not fit.
char* replica_dir(const char* rfile_path, char* out);

// Brings the copy of the rfile in every replica up to the rfile (see
// above), each replica under its own lock; a copy whose size, header and
// last bytes are the rfile's is up to date without it.  A replica is used
// only when it is a real directory (no link) owned by the rfile's owner or
// root, in a REPLICA directory that is no link; it is opened without
// following links and every later step goes through that descriptor.
// Another entry gets "<ERR> replica %s not used: %s" (entry, reason).  A
// copy replaces only nothing or a copy of this rfile; a replica that could
// not be brought up to date (locked, not written, or something else in the
// copy's place, left alone) gets "<ERR> replica %s not brought up to date"
// with the copy's path.  Each such line is followed by a reason line on
// standard error.  Answers the number of copies that are up to date, or -1
// when the replica directory cannot be formed or opened.
int update_replicas(const char* rfile_path);

// The operations of earlier writers, now both update_replicas: the rfile
// itself is the source of every copy.  replicate_append refuses (-1) a
// record whose length word is not that of a record; replicate_rfile a null
// source.
int replicate_rfile(const char* rfile_path, plat::Stream* source);
int replicate_append(const char* rfile_path, plat::Stream* stream, const VersionRecord& record);

// Debugging aid: copies the whole of s into the file "xxx" in the current
// directory (nothing when "xxx" cannot be created).
void dump_stream(plat::Stream* s);

// Tests only: the wait between attempts at a taken replica lock
// (kReplicaLockWait by default).
void set_replica_lock_wait(unsigned seconds);

}  // namespace vorn
