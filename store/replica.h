// Replicas of rfiles, and the lock files that serialise their writers.
//
// The replicas of an rfile D/VORN/name live in D/VORN/REPLICA/r/name, one
// subdirectory r per replica (names beginning with '.' are not replicas).
// While D/VORN/REPLICA/r/.lock exists, one writer owns replica r.
#pragma once

#include "platform/stream.h"
#include "store/rfile.h"

namespace vorn {

// Seconds a replica writer waits between attempts at a taken lock.
constexpr unsigned kReplicaLockWait = 3;

// Takes the lock file at path by creating it exclusively (mode 0666).
// While the file exists, sleeps `seconds` between attempts; `waits` limits
// the number of sleeps (0 and 1 both give one attempt and one sleep; a
// negative number waits for as long as the file exists).  Answers 0 when the
// lock was taken or the waits ran out without it, -1 when the file could not
// be created for another reason than its existence.
int lock_file(const char* path, unsigned seconds, int waits);

// Removes the lock file: 0, or -1 when it could not be removed.
int unlock_file(const char* path);

// Writes the replica directory of an rfile into out (kPathMax bytes): the
// canonical rfile path with its last component replaced by "REPLICA".
// Answers out, or null when the path cannot be canonicalised, its canonical
// form has no '/', or the result does not fit.
char* replica_dir(const char* rfile_path, char* out);

// Replaces the copy of the rfile in every replica with the whole of source.
// Answers the number of replicas written, or -1 when the replica directory
// cannot be formed or opened.
int replicate_rfile(const char* rfile_path, plat::Stream* source);

// Appends the first length() bytes of record, then (when stream is not
// null) the whole of stream, to the copy of the rfile in every replica,
// creating copies that are missing.  Answers the number of replicas
// written, or -1 when the replica directory cannot be formed or opened, or
// the record's length word is not that of a record.
int replicate_append(const char* rfile_path, plat::Stream* stream, const VersionRecord& record);

// Debugging aid: copies the whole of s into the file "xxx" in the current
// directory (nothing when "xxx" cannot be created).
void dump_stream(plat::Stream* s);

// Tests only: the wait between attempts at a taken replica lock
// (kReplicaLockWait by default).
void set_replica_lock_wait(unsigned seconds);

}  // namespace vorn
