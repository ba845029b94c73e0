// Mail reports through a stand-in mail program that records its arguments
// and its input.
#include "store/rfile/mail.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <set>
#include <string>

#include "platform/ids.h"
#include "platform/timefmt.h"
#include "tests/support/run.h"

namespace vorn {
namespace {

using testing::exists;
using testing::TempDir;


// ---------------------------------------------------------------------------
// Mail reports

class MailTest : public ::testing::Test {
 protected:
  // Each test gets its own directory, in which the script leaves "args" and "body" for the test to
  // read. A file named "fail" there makes the script exit with 3 after it has taken all its input.
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    // The stand-in writes each argument as "[arg]" on a line, and its input.
    std::string script =
        "#!/bin/sh\n"
        "d='" + tmp_.path() + "'\n"
        "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"$d/args\"\n"
        "cat > \"$d/body\"\n"
        "if [ -e \"$d/fail\" ]; then exit 3; fi\n"
        "exit 0\n";
    ASSERT_TRUE(tmp_.write_file("mail", script));
    // Without the execute bit the script could not be started as a program.
    ASSERT_EQ(chmod(tmp_.file("mail").c_str(), 0755), 0);
    set_mail_program(tmp_.file("mail").c_str());
  }
  // The setting outlasts the test, while the script belongs to this test's directory.
  void TearDown() override { set_mail_program(nullptr); }

  // The script overwrites its files on every run, so these show the latest report only.
  std::string args() { return tmp_.read_file("args"); }
  std::string body() { return tmp_.read_file("body"); }
  // The script creates "args" before it reads any input, even when it gets no arguments, so the
  // file's presence tells that it ran.
  bool started() { return exists(tmp_.file("args")); }

  TempDir tmp_;
};

TEST(MailProgramSetting, NullRestoresTheBuiltInProgram) {
  // Copied into a string, so that the later comparison is by text and does not hang on the old
  // pointer.
  std::string built_in = mail_program();
  set_mail_program("/elsewhere/mail");
  EXPECT_STREQ(mail_program(), "/elsewhere/mail");
  set_mail_program(nullptr);
  EXPECT_EQ(mail_program(), built_in);
}

TEST_F(MailTest, ErrorReportCarriesSubjectRecipientAndBody) {
  EXPECT_EQ(mail_error_report("alice", "rfile %s: error %d", "w/VORN/f", 3), 0);
  EXPECT_EQ(args(), "[-s]\n[VORN error Report]\n[alice]\n");
  EXPECT_EQ(body(), "rfile w/VORN/f: error 3") << "nothing is added to the message";
}

TEST_F(MailTest, ErrorReportWithoutRecipientGoesToUserZero) {
  EXPECT_EQ(mail_error_report(nullptr, "%s", "text"), 0);
  // The expected name comes from fmtuid, so the test does not assume what user 0 is called.
  EXPECT_EQ(args(), "[-s]\n[VORN error Report]\n[" + plat::fmtuid(0) + "]\n");
}

TEST_F(MailTest, LongMessageIsCutToTheBuffer) {
  std::string text(6000, 'm');
  EXPECT_EQ(mail_error_report("alice", "%s", text.c_str()), 0);
  // 4095 characters and a terminator fill 4096 bytes; the 1905 characters beyond are dropped, and
  // the report still counts as sent.
  EXPECT_EQ(body(), std::string(4095, 'm'));
}

TEST_F(MailTest, RecipientWithShellCharactersReachesTheProgramAsOneArgument) {
  std::string witness = tmp_.file("pwned");
  // The first four recipients would create the witness file if a shell ran them; the last mixes
  // quotes, a backslash and wildcards, which a shell would alter.
  for (std::string to : {"a; touch " + witness, "$(touch " + witness + ")",
                         "`touch " + witness + "`", "a b | touch " + witness + " &",
                         std::string("x'\"\\*?")}) {
    SCOPED_TRACE(to);
    EXPECT_EQ(mail_error_report(to.c_str(), "m"), 0);
    EXPECT_EQ(args(), "[-s]\n[VORN error Report]\n[" + to + "]\n");
    plat::StreamPtr report = begin_append_report(to.c_str());
    ASSERT_TRUE(report);
    EXPECT_EQ(end_append_report(std::move(report)), 0);
    // Read only after end_append_report has closed the stream, when the script is done writing.
    EXPECT_EQ(args(), "[-s]\n[VORN Append Report]\n[" + to + "]\n");
    EXPECT_FALSE(exists(witness)) << "a shell interpreted the recipient";
  }
}

TEST_F(MailTest, RecipientThatLooksLikeAnOptionIsRefused) {
  // A leading dash could be taken by the mail program as an option, so such a recipient is turned
  // down before anything starts, as is an empty one.
  EXPECT_EQ(mail_error_report("-oX/tmp/x", "m"), 1);
  EXPECT_EQ(mail_error_report("", "m"), 1);
  EXPECT_EQ(begin_append_report("-v"), nullptr);
  EXPECT_FALSE(started());
}

TEST_F(MailTest, MissingProgramIsReported) {
  set_mail_program(tmp_.file("no-such-mail").c_str());
  EXPECT_EQ(mail_error_report("alice", "m"), 1);
  EXPECT_EQ(begin_append_report("alice"), nullptr);
  // A null stream is answered with -1, so the result of a failed begin can be passed on.
  EXPECT_EQ(end_append_report(nullptr), -1);
}

// The "%i" texts of every second from t0 to t1.
std::set<std::string> times_between(time_t t0, time_t t1) {
  std::set<std::string> texts;
  // Both ends count, so t0 equal to t1 still gives one text.
  for (time_t t = t0; t <= t1; ++t) {
    char buffer[128];
    plat::tmform(buffer, sizeof buffer, "%i", t);
    texts.insert(buffer);
  }
  return texts;
}

TEST_F(MailTest, AppendReportIsFramedByBeginAndEndLines) {
  // Taken before begin and again after end, so both stamps lie within t0 to t1 even if the second
  // changes in between.
  time_t t0 = std::time(nullptr);
  plat::StreamPtr report = begin_append_report("bob");
  ASSERT_TRUE(report);
  plat::kqprintf(report.get(), "appended %s\n", "m<1.1");
  EXPECT_EQ(end_append_report(std::move(report)), 0);
  time_t t1 = std::time(nullptr);

  EXPECT_EQ(args(), "[-s]\n[VORN Append Report]\n[bob]\n");
  std::string text = body();
  std::set<std::string> times = times_between(t0, t1);
  size_t first_end = text.find('\n');
  ASSERT_NE(first_end, std::string::npos);
  std::string begin_line = text.substr(0, first_end);
  std::string rest = text.substr(first_end + 1);
  // rfind with position 0 matches only at the start of the text.
  ASSERT_EQ(begin_line.rfind("<Begin ", 0), 0u) << text;
  ASSERT_EQ(begin_line.back(), '>');
  // The stamp is what is left without the 7 characters of "<Begin " and the closing ">", hence
  // size minus 8.
  EXPECT_TRUE(times.count(begin_line.substr(7, begin_line.size() - 8))) << begin_line;
  ASSERT_EQ(rest.rfind("appended m<1.1\n<End ", 0), 0u) << text;
  std::string end_line = rest.substr(std::strlen("appended m<1.1\n"));
  // Keeps the size minus 7 below from wrapping around: "<End " takes 5 characters and ">" with its
  // newline 2.
  ASSERT_GE(end_line.size(), 7u);
  EXPECT_EQ(end_line.substr(end_line.size() - 2), ">\n");
  EXPECT_TRUE(times.count(end_line.substr(5, end_line.size() - 7))) << end_line;
}

TEST_F(MailTest, AppendReportHasNoDefaultRecipient) {
  // Unlike mail_error_report, which turns null into user 0, this starts no program.
  EXPECT_EQ(begin_append_report(nullptr), nullptr);
  EXPECT_FALSE(started());
}

TEST_F(MailTest, AppendReportAnswersTheCloseOfAFailingProgram) {
  // The script looks for this file only after reading its input, so begin succeeds and the exit
  // status of 3 first shows at the close.
  ASSERT_TRUE(tmp_.write_file("fail", ""));
  plat::StreamPtr report = begin_append_report("bob");
  ASSERT_TRUE(report);
  EXPECT_EQ(end_append_report(std::move(report)), -1);
}

}  // namespace
}  // namespace vorn
