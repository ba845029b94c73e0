// Replicas of rfiles, the lock files that serialise their writers, and the
// error and append reports sent through the mail program.
//
// The replicas of an rfile D/VORN/name live in D/VORN/REPLICA/r/name, one
// subdirectory r per replica (names beginning with '.' are not replicas).
// While D/VORN/REPLICA/r/.lock exists, one writer owns replica r.
#pragma once

#include <cstdarg>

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

// Sets the mail program that receives the reports (null restores the
// built-in default).
void set_mail_program(const char* path);
const char* mail_program();

// The mail program is started from an argument vector (program, "-s",
// subject, recipient) with no shell in between, so the recipient reaches it
// as one argument, unchanged.  An empty recipient, or one beginning with '-'
// (which the program would read as an option), is refused as if the
// program could not be started.

// Mails the formatted message (cut to 4095 characters) with the subject
// "VORN error Report" to recipient, or without one to the user whose id is
// 0.  Answers 0 when the message was handed to the mail program, 1 when the
// program could not be started.
int mail_error_report(const char* recipient, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
int mail_error_vreport(const char* recipient, const char* format, va_list args);

// Starts an append report to recipient (subject "VORN Append Report"; there
// is no default recipient) and writes its "<Begin time>" line.  Answers the stream to the mail program,
// on which the caller writes the report's lines, or null when the program
// could not be started.
plat::StreamPtr begin_append_report(const char* recipient);

// Writes the "<End time>" line and closes the report, which sends it.
// Answers the result of the close: 0, or -1 (also for a null stream).
int end_append_report(plat::StreamPtr report);

// Tests only: the wait between attempts at a taken replica lock
// (kReplicaLockWait by default).
void set_replica_lock_wait(unsigned seconds);

}  // namespace vorn
