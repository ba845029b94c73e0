// Error and append reports sent through the mail program.
#pragma once

#include <cstdarg>

#include "platform/stream.h"

namespace vorn {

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

}  // namespace vorn
