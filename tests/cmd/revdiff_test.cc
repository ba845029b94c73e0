// The revdiff program run end to end on histories checked in with revput:
// what it compares, its labels and exit statuses, its messages on standard
// error, markers, and the example repository and the corpus set beside the
// system's own diff of the original texts.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/corpus.h"
#include "tests/support/delta_streams.h"
#include "tests/support/rebuild_records.h"
#include "tests/support/rfile_writer.h"
#include "tests/support/run.h"

namespace vorn {
namespace {

using testing::run_built;
using testing::RunResult;
using testing::TempDir;

constexpr const char kDiff[] = "/usr/bin/diff";


// Writes text to rel with the modification time mtime and checks it in as
// version name.
void put(const TempDir& dir, const std::string& rel, const std::string& text, int32_t mtime,
         const std::string& name) {
  ASSERT_TRUE(dir.write_file(rel, text, mtime));
  RunResult r = run_built("revput", dir, {"-v", name, rel});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
}

// f has versions 1.1 "a b" and 1.2 "a c" (LATEST); the working file adds a
// line d.
class RevdiffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    put(dir_, "f", "a\nb\n", 1000000000, "1.1");
    put(dir_, "f", "a\nc\n", 1000003600, "1.2");
    ASSERT_TRUE(dir_.write_file("f", "a\nc\nd\n"));
  }

  RunResult diff(const std::vector<std::string>& args) { return run_built("revdiff", dir_, args); }

  TempDir dir_;
};

TEST_F(RevdiffTest, ComparesVersionsAndTheWorkingFile) {
  struct C {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  const std::vector<C> cases = {
      {{"-v", "1.1", "-v", "1.2", "f"}, 1, "--- f\t1.1\n+++ f\t1.2\n@@ -1,2 +1,2 @@\n a\n-b\n+c\n"},
      {{"-v", "1.2", "-v", "1.1", "f"}, 1, "--- f\t1.2\n+++ f\t1.1\n@@ -1,2 +1,2 @@\n a\n-c\n+b\n"},
      {{"-v1.2", "-vLATEST", "f"}, 0, ""},  // values in the same word; LATEST is 1.2
      {{"-v", "BASE", "-v", "1.2", "f"}, 1, "--- f\t1.1\n+++ f\t1.2\n@@ -1,2 +1,2 @@\n a\n-b\n+c\n"},
      {{"f", "-v", "1.1", "-v", "1.2"}, 1, "--- f\t1.1\n+++ f\t1.2\n@@ -1,2 +1,2 @@\n a\n-b\n+c\n"},
      // Diff options take the place of -u.
      {{"-q", "-v", "1.1", "-v", "1.2", "f"}, 1, "Files f\t1.1 and f\t1.2 differ\n"},
      {{"-v", "1.1", "-v", "1.2", "--normal", "f"}, 1, "2c2\n< b\n---\n> c\n"},
      {{"-U0", "-v", "1.1", "-v", "1.2", "f"}, 1, "--- f\t1.1\n+++ f\t1.2\n@@ -2 +2 @@\n-b\n+c\n"},
  };
  for (const C& c : cases) {
    RunResult r = diff(c.args);
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    EXPECT_EQ(r.status, c.status) << shown << r.err;
    EXPECT_EQ(r.out, c.out) << shown;
    EXPECT_EQ(r.err, "") << shown;
  }
}

TEST_F(RevdiffTest, OneOrNoVersionIsComparedWithTheWorkingFile) {
  // No -v: LATEST against the working file, which keeps diff's own label.
  RunResult r = diff({"f"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out.rfind("--- f\t1.2\n+++ f\t", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\n@@ -1,2 +1,3 @@\n a\n c\n+d\n"), std::string::npos) << r.out;

  r = diff({"-v", "1.1", "f"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("\n@@ -1,2 +1,3 @@\n a\n-b\n+c\n+d\n"), std::string::npos) << r.out;

  ASSERT_TRUE(dir_.write_file("f", "a\nc\n"));
  r = diff({"f"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
}

TEST_F(RevdiffTest, TroubleIsStatusTwoWithAMessageOnStandardError) {
  ASSERT_TRUE(dir_.write_file("VORN/junk", "this is no rfile, though long enough for a header\n"));
  ASSERT_TRUE(dir_.write_file("junk", "x\n"));
  put(dir_, "g", "g\n", 1000000000, "1.1");
  std::filesystem::remove(dir_.file("g"));
  put(dir_, "d", "d\n", 1000000000, "1.1");
  std::filesystem::remove(dir_.file("d"));
  std::filesystem::create_directories(dir_.file("d"));

  struct C {
    std::vector<std::string> args;
    std::string err;  // a line standard error must hold
  };
  const std::vector<C> cases = {
      {{"-v", "9.9", "f"}, "<ERR> f(9.9) not existed\n"},
      {{"-v", "1.1", "-v", "9.9", "f"}, "<ERR> f(9.9) not existed\n"},
      {{"missing"}, "<ERR> VORN/missing open\n"},
      {{"junk"}, "<ERR> VORN/junk not a rfile\n"},
      {{"g"}, "<ERR> g open\n"},                   // no working file to compare with
      {{"d"}, "<ERR> d not a regular file\n"},     // a directory in its place
      {{"-v", "1.1", "-v", "1.2", "-v", "1.1", "f"}, "<ERR> -v 1.1: at most two versions are compared\nUsage: revdiff"},
      {{"-o", "x", "f"}, "<ERR> -o x: not a domain number (0 to 2147483647)\nUsage: revdiff"},
      {{"-D", "", "f"}, "<ERR> -D: empty path\nUsage: revdiff"},
      {{"-v"}, "Usage: revdiff"},
      {{}, "Usage: revdiff"},
  };
  for (const C& c : cases) {
    RunResult r = diff(c.args);
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    EXPECT_EQ(r.status, 2) << shown;
    EXPECT_EQ(r.out, "") << shown;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << shown << ": " << r.err;
  }
  // With two versions the working file plays no part.
  RunResult r = diff({"-v", "1.1", "-v", "1.1", "g"});
  EXPECT_EQ(r.status, 0) << r.err;
}

// Each failure line is followed by why, on standard error like the line
// itself: the system's text, or the check that failed.
TEST_F(RevdiffTest, FailuresSayWhy) {
  ASSERT_EQ(::mkfifo(dir_.file("VORN/fifo").c_str(), 0600), 0);
  std::filesystem::create_directories(dir_.file("VORN/dir"));
  ASSERT_TRUE(dir_.write_file("VORN/short", "VORN and less than a header"));
  ASSERT_TRUE(dir_.write_file("VORN/magic", "VORX and more bytes than a header takes up, really\n"));
  // Version 1.2's delta is no delta at all.
  testing::RfileBuilder b;
  b.set_base("a\n");
  b.add_table(testing::base_record("1.1", 2));
  b.add_table(testing::delta_record("1.2", "no delta stream here", true, 2));
  // Version 1.3 rebuilds, but its checksum (the device word) is wrong.
  testing::RecordFields summed = testing::delta_record("1.3", testing::literal_delta("b\n"), true, 2);
  summed.flags |= VR_CHECKSUM;
  summed.dev = 12345;
  summed.mtime = 3000;
  b.add_table(summed);
  ASSERT_TRUE(b.write(dir_.file("VORN/bad")));
  ASSERT_TRUE(dir_.write_file("bad", "a\n"));
  std::filesystem::create_directories(dir_.file("sub"));
  ASSERT_TRUE(dir_.write_file("nodir/f", "a\n"));
  std::filesystem::create_directories(dir_.file("VORN/workdir"));
  std::filesystem::copy_file(dir_.file("VORN/f"), dir_.file("VORN/w"));
  std::filesystem::create_directories(dir_.file("w"));

  const std::string forms =
      "write \"Jun 30 2026 10:20\", \"Jun 30 10:20\", \"Jun 30 2026 10:20:59\" or \"Jun 30 10:20:59\"";
  struct C {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<C> cases = {
      {{"missing"}, "<ERR> VORN/missing open\nrevdiff: VORN/missing: No such file or directory\n"},
      {{"nodir/f"}, "<ERR> nodir/VORN/f open\nrevdiff: nodir/VORN/f: no VORN directory here\n"},
      {{"dir"}, "<ERR> VORN/dir not a rfile\nrevdiff: VORN/dir: is a directory\n"},
      {{"fifo"}, "<ERR> VORN/fifo not a rfile\nrevdiff: VORN/fifo: not a regular file\n"},
      {{"short"}, "<ERR> VORN/short not a rfile\nrevdiff: VORN/short: not an rfile: short header\n"},
      {{"magic"}, "<ERR> VORN/magic not a rfile\nrevdiff: VORN/magic: not an rfile: bad magic\n"},
      {{"-v", "1.2", "bad"},
       "<ERR> VORN/bad(1.2) cannot be rebuilt\n"
       "revdiff: VORN/bad: the version's delta does not decode\n"},
      {{"-v", "1.1", "-v", "1.3", "bad"},
       "<ERR> VORN/bad(1.3) cannot be rebuilt\nrevdiff: VORN/bad: checksum mismatch\n"},
      {{"w"}, "<ERR> w not a regular file\nrevdiff: w: is a directory\n"},
      {{"-v", "<Dec 1 2026]", "f"},
       "<ERR> f(<Dec 1 2026]) not existed\nrevdiff: f: \"Dec 1 2026\" is not a date: " + forms + "\n"},
      {{"-v", "<Feb 30 2026 10:00]", "f"},
       "<ERR> f(<Feb 30 2026 10:00]) not existed\nrevdiff: f: \"Feb 30 2026 10:00\" is not a date "
       "(February 2026 has no day 30): " + forms + "\n"},
      {{"-v", "<Dec 1 2026 10:00", "f"},
       "<ERR> f(<Dec 1 2026 10:00) not existed\nrevdiff: f: \"<Dec 1 2026 10:00\" has no closing bracket: "
       "end the window with ']' or '>'\n"},
      {{"-v", "9.9", "f"}, "<ERR> f(9.9) not existed\n"},  // no version of that name: nothing to add
  };
  for (const C& c : cases) {
    RunResult r = diff(c.args);
    const std::string shown = c.args.back();
    EXPECT_EQ(r.status, 2) << shown;
    EXPECT_EQ(r.out, "") << shown;
    EXPECT_EQ(r.err, c.err) << shown;
  }
}

TEST_F(RevdiffTest, SeveralFilesAnswerTheWorstStatus) {
  put(dir_, "same", "s\n", 1000000000, "1.1");
  RunResult r = diff({"same", "f"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind("--- f\t1.2\n", 0), 0u) << r.out;

  r = diff({"same"});
  EXPECT_EQ(r.status, 0);

  r = diff({"-v", "1.1", "-v", "1.2", "nothere", "f", "same"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "--- f\t1.1\n+++ f\t1.2\n@@ -1,2 +1,2 @@\n a\n-b\n+c\n");
  EXPECT_EQ(r.err,
            "<ERR> VORN/nothere open\nrevdiff: VORN/nothere: No such file or directory\n"
            "<ERR> same(1.2) not existed\n");
}

TEST_F(RevdiffTest, RfileNamedWithDashDOrDashR) {
  std::filesystem::create_directories(dir_.file("elsewhere"));
  std::filesystem::rename(dir_.file("VORN/f"), dir_.file("elsewhere/f"));
  ASSERT_TRUE(dir_.write_file("sub/f", "a\nb\n"));
  const std::string want = "--- sub/f\t1.2\n+++ sub/f\t1.1\n@@ -1,2 +1,2 @@\n a\n-c\n+b\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-D", "elsewhere", "-v", "1.2", "-v", "1.1", "sub/f"},
        std::vector<std::string>{"-r", "elsewhere/f", "-v", "1.2", "-v", "1.1", "sub/f"}}) {
    RunResult r = diff(args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, want);
  }
  // Against the working file sub/f, whose text is 1.1.
  RunResult r = diff({"-r", "elsewhere/f", "-v", "1.1", "sub/f"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// A marker that refuses a check-out refuses a diff of that version; one that
// allows reading does not.  As the holder, the owner bits of the marker
// decide, so the test needs no other user.
TEST_F(RevdiffTest, MarkersThatRefuseACheckOutRefuseADiff) {
  RunResult m = run_built("revmark", dir_, {"-p", "0066", "-v", "1.2", "frozen", "f"});
  ASSERT_EQ(m.status, 0) << m.out << m.err;
  RunResult r = diff({"-v", "1.1", "-v", "1.2", "f"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("no checkout is allowed"), std::string::npos) << r.err;
  // LATEST is 1.2 as well.
  EXPECT_EQ(diff({"f"}).status, 2);
  // Version 1.1 carries no marker.
  r = diff({"-v", "1.1", "f"});
  EXPECT_EQ(r.status, 1) << r.err;

  m = run_built("revmark", dir_, {"-u", "frozen", "f"});
  ASSERT_EQ(m.status, 0) << m.out << m.err;
  m = run_built("revmark", dir_, {"-p", "0444", "-v", "1.2", "reading", "f"});
  ASSERT_EQ(m.status, 0) << m.out << m.err;
  r = diff({"-v", "1.1", "-v", "1.2", "f"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "--- f\t1.1\n+++ f\t1.2\n@@ -1,2 +1,2 @@\n a\n-b\n+c\n");
}

// File names reach diff as arguments, never through a shell, and the
// rebuilt texts leave nothing behind in the temporary directory.
TEST_F(RevdiffTest, NoShellAndNoLeftovers) {
  const std::string odd = "it's $(touch pwned); `touch pwned2` *";
  put(dir_, odd, "one\n", 1000000000, "1.1");
  put(dir_, odd, "two\n", 1000003600, "1.2");
  std::filesystem::create_directories(dir_.file("tmp"));
  ASSERT_EQ(setenv("TMPDIR", dir_.file("tmp").c_str(), 1), 0);
  RunResult r = diff({"-v", "1.1", odd});
  RunResult r2 = diff({"-v", "1.1", "-v", "1.2", odd});
  unsetenv("TMPDIR");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r2.status, 1) << r2.err;
  EXPECT_EQ(r2.out, "--- " + odd + "\t1.1\n+++ " + odd + "\t1.2\n@@ -1 +1 @@\n-one\n+two\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.file("pwned")));
  EXPECT_FALSE(std::filesystem::exists(dir_.file("pwned2")));
  EXPECT_TRUE(std::filesystem::is_empty(dir_.file("tmp")));
}

// Ctrl-C while diff runs stops both, but revdiff removes its private files
// before the signal ends it.  A stand-in diff on PATH waits to be
// interrupted; the signal goes to the whole process group, as a terminal
// sends it.
TEST_F(RevdiffTest, AnInterruptLeavesNoPrivateFiles) {
  std::filesystem::create_directories(dir_.file("tmp"));
  ASSERT_TRUE(dir_.write_file("bin/diff", "#!/bin/sh\n: > \"$DIFF_STARTED\"\nexec sleep 60\n"));
  ASSERT_EQ(chmod(dir_.file("bin/diff").c_str(), 0755), 0);
  const std::string started = dir_.file("started");
  testing::ArgWords env({"PATH=" + dir_.file("bin") + ":/usr/bin:/bin", "TMPDIR=" + dir_.file("tmp"),
                         "DIFF_STARTED=" + started});
  const std::string exe = testing::bin_path("revdiff");
  testing::ArgWords args({"revdiff", "-v", "1.1", "-v", "1.2", "f"});

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setpgid(0, 0);
    if (chdir(dir_.path().c_str()) != 0) _exit(126);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execve(exe.c_str(), args.argv(), env.argv());
    _exit(127);
  }
  setpgid(pid, pid);
  // Waits for the stand-in diff to start (however slowly), or for revdiff
  // to end without it; then interrupts.
  int status = 0;
  pid_t ended = 0;
  while (!std::filesystem::exists(started) && (ended = waitpid(pid, &status, WNOHANG)) == 0) usleep(10000);
  ASSERT_NE(ended, pid) << "revdiff ended before the stand-in diff started";
  EXPECT_EQ(kill(-pid, SIGINT), 0);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "status " << status;
  EXPECT_TRUE(std::filesystem::is_empty(dir_.file("tmp")));
}

TEST_F(RevdiffTest, HelpOnStandardOutput) {
  RunResult r = diff({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("Usage: revdiff [-D VORN_dir]", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\n  -v version"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
}

// Runs the system's diff -u on two files with revdiff's labels.
RunResult system_diff(const std::string& a, const std::string& label_a, const std::string& b,
                      const std::string& label_b) {
  return testing::run_program(kDiff, {"-u", "--label", label_a, "--label", label_b, "--", a, b});
}


// The example repository: every pair of its versions, as revdiff shows it
// and as diff shows the texts revget checks out.
TEST(RevdiffExampleTest, EveryPairOfTheExampleRepository) {
  if (access(kDiff, X_OK) != 0) GTEST_SKIP() << kDiff << " not found";
  TempDir dir;
  std::filesystem::copy(std::string(VORN_SOURCE_DIR) + "/examples/project", dir.path(),
                        std::filesystem::copy_options::recursive);
  const std::vector<std::string> names = {"1.1", "1.2", "1.3"};
  std::filesystem::create_directories(dir.file("out"));
  for (const std::string& n : names) {
    RunResult r = run_built("revget", dir, {"-r", "VORN/notes.txt", "-v", n, "out/" + n});
    ASSERT_EQ(r.out, "<OUT> out/" + n + "(" + n + ")\n");
  }
  for (const std::string& a : names) {
    for (const std::string& b : names) {
      RunResult got = run_built("revdiff", dir, {"-v", a, "-v", b, "notes.txt"});
      RunResult want = system_diff(dir.file("out/" + a), "notes.txt\t" + a, dir.file("out/" + b),
                                   "notes.txt\t" + b);
      EXPECT_EQ(got.status, want.status) << a << " " << b << got.err;
      EXPECT_EQ(got.out, want.out) << a << " " << b;
    }
  }
}

// The corpus history checked in whole; neighbouring versions and far apart
// ones compared with revdiff and with diff of the original texts.
TEST(RevdiffExampleTest, CorpusHistory) {
  const std::string corpus = testing::corpus_dir("thanks");
  const std::vector<testing::CorpusVersion> history = testing::read_corpus(corpus);
  if (history.empty()) GTEST_SKIP() << "corpus not found at " << corpus << "; revdiff on it not run";
  if (access(kDiff, X_OK) != 0) GTEST_SKIP() << kDiff << " not found";
  ASSERT_GT(history.size(), 10u);

  TempDir dir;
  std::vector<std::string> files;
  for (const testing::CorpusVersion& v : history) {
    put(dir, "f", v.text, v.time, v.name);
    if (::testing::Test::HasFatalFailure()) return;
    files.push_back(v.name);
  }
  std::vector<std::pair<size_t, size_t>> pairs;
  for (size_t i = 0; i + 1 < files.size(); i += 7) pairs.emplace_back(i, i + 1);
  pairs.emplace_back(0, files.size() - 1);
  pairs.emplace_back(files.size() - 1, files.size() / 2);
  for (const auto& [i, j] : pairs) {
    RunResult got = run_built("revdiff", dir, {"-v", files[i], "-v", files[j], "f"});
    RunResult want = system_diff(corpus + "/" + files[i], "f\t" + files[i], corpus + "/" + files[j],
                                 "f\t" + files[j]);
    EXPECT_EQ(got.status, want.status) << files[i] << " " << files[j] << got.err;
    EXPECT_TRUE(got.out == want.out) << files[i] << " " << files[j] << ": outputs differ";
  }
  // The working file (the last version) against LATEST: no differences.
  RunResult r = run_built("revdiff", dir, {"f"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

}  // namespace
}  // namespace vorn
