// Error and append reports sent through the mail program.
#include "store/rfile/mail.h"

#include <ctime>
#include <string>

#include "platform/format.h"
#include "platform/ids.h"
#include "platform/timefmt.h"

#ifndef VORN_MAIL_PROGRAM
#define VORN_MAIL_PROGRAM "/usr/ucb/Mail"
#endif

namespace vorn {

namespace {

constexpr const char* kErrorSubject = "VORN error Report";
constexpr const char* kAppendSubject = "VORN Append Report";
constexpr size_t kMailMessageMax = 4096;

// The mail program's path (a function-local static, so that it is set up
// whenever it is first needed).
std::string& mail_program_path() {
  static std::string path = VORN_MAIL_PROGRAM;
  return path;
}

// Starts the mail program with its standard input on a pipe.  Null when it
// cannot be started or the recipient is unusable.
plat::StreamPtr start_mail(const char* subject, const char* recipient) {
  if (recipient == nullptr || recipient[0] == '\0' || recipient[0] == '-') return nullptr;
  const char* argv[] = {mail_program_path().c_str(), "-s", subject, recipient, nullptr};
  return plat::StreamPtr(plat::kqpopen(argv, "w"));
}

// The current time as "%i" text.
std::string now_text() {
  char buffer[128];
  plat::tmform(buffer, sizeof buffer, "%i", std::time(nullptr));
  return buffer;
}

}  // namespace

void set_mail_program(const char* path) {
  mail_program_path() = path != nullptr ? path : VORN_MAIL_PROGRAM;
}

const char* mail_program() { return mail_program_path().c_str(); }

int mail_error_vreport(const char* recipient, const char* format, va_list args) {
  char message[kMailMessageMax];
  plat::kqvsprintf(message, sizeof message, format, args);
  const std::string to = recipient != nullptr ? std::string(recipient) : plat::fmtuid(0);
  plat::StreamPtr mail = start_mail(kErrorSubject, to.c_str());
  if (!mail) return 1;
  plat::kqprintf(mail.get(), "%s", message);
  plat::kqclose(mail.release());
  return 0;
}

int mail_error_report(const char* recipient, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int result = mail_error_vreport(recipient, format, args);
  va_end(args);
  return result;
}

plat::StreamPtr begin_append_report(const char* recipient) {
  plat::StreamPtr mail = start_mail(kAppendSubject, recipient);
  if (mail) plat::kqprintf(mail.get(), "<Begin %s>\n", now_text().c_str());
  return mail;
}

int end_append_report(plat::StreamPtr report) {
  if (!report) return -1;
  plat::kqprintf(report.get(), "<End %s>\n", now_text().c_str());
  return plat::kqclose(report.release());
}

}  // namespace vorn
