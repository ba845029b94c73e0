// Things at the rfile path or the working path that are not what they seem:
// FIFOs, directories, the rfile itself named as the working file.  No
// program may wait on them, and revget must not move or overwrite them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/run.h"

namespace vorn {
namespace {

using testing::RunResult;
using testing::TempDir;

constexpr int32_t kT1 = 1000000000;

// Runs a program under a watchdog: a program that waits on a FIFO is
// killed after a while instead of hanging the test (it then ends with
// status 128 + SIGKILL).  The limit is far above what any run here takes.
RunResult run_guarded(const char* program, const TempDir& dir, const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-s", "KILL", "60", testing::bin_path(program)};
  all.insert(all.end(), args.begin(), args.end());
  return testing::run_program("/usr/bin/timeout", all, dir.path());
}

// A working file f checked in as v1, so that VORN/f is a real rfile.
void one_version(const TempDir& dir, const std::string& rel = "f") {
  ASSERT_TRUE(dir.write_file(rel, "text\n", kT1));
  ASSERT_EQ(testing::run_built("revput", dir, {"-v", "v1", rel}).status, 0);
}

// Every name below dir, sorted, to show that nothing was moved or added.
std::vector<std::string> tree(const TempDir& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
    out.push_back(e.path().string().substr(dir.path().size()));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(NonRegularTest, FifoOrDirectoryAtTheRfilePathIsNoRfile) {
  struct Case {
    const char* what;  // "fifo" or "dir"
    const char* program;
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"fifo", "revlist", {"f"}, "[./VORN/f] not a rfile\n"},
      {"fifo", "revlist", {"VORN/f"}, "[./VORN/VORN/f] not a rfile\n"},
      {"fifo", "revget", {"f"}, "<ERR> VORN/f not a rfile\n"},
      {"fifo", "revget", {"-r", "VORN/f", "g"}, "<ERR> VORN/f not a rfile\n"},
      {"fifo", "revput", {"f"}, "<ERR> VORN/f not a rfile\n"},
      {"fifo", "revput", {"-r", "VORN/f", "f"}, "<ERR> VORN/f not a rfile\n"},
      {"fifo", "revmark", {"edit", "f"}, "<ERR> VORN/f not a rfile\n"},
      {"fifo", "revmark", {"-u", "edit", "f"}, "<ERR> VORN/f not a rfile\n"},
      {"dir", "revget", {"f"}, "<ERR> VORN/f not a rfile\n"},
      {"dir", "revput", {"f"}, "<ERR> VORN/f not a rfile\n"},
      {"dir", "revmark", {"edit", "f"}, "<ERR> VORN/f not a rfile\n"},
      {"dir", "revlist", {"VORN/f"}, "[./VORN/VORN/f] not a rfile\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " " + c.program + " " + c.args.back());
    TempDir dir;
    ASSERT_TRUE(dir.write_file("f", "text\n"));
    std::filesystem::create_directory(dir.file("VORN"));
    if (std::string(c.what) == "fifo") {
      ASSERT_EQ(mkfifo(dir.file("VORN/f").c_str(), 0666), 0);
    } else {
      std::filesystem::create_directory(dir.file("VORN/f"));
    }
    const std::vector<std::string> before = tree(dir);
    RunResult r = run_guarded(c.program, dir, c.args);
    EXPECT_EQ(r.status, 1) << r.err;  // refused: a failure
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(tree(dir), before);
  }
}

TEST(NonRegularTest, RevgetRefusesAWorkingPathItMustNotReplace) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases = {
      // The rfile named as its own working file, directly or through a
      // second link.
      {{"-r", "VORN/f", "-v", "v1", "VORN/f"}, "<ERR> VORN/f is the rfile itself\n"},
      {{"-r", "VORN/f", "-v", "v1", "link"}, "<ERR> link is the rfile itself\n"},
      {{"-r", "VORN/f", "-v", "v1", "sym"}, "<ERR> sym is the rfile itself\n"},
      {{"-n", "-r", "VORN/f", "-v", "v1", "VORN/f"}, "<ERR> VORN/f is the rfile itself\n"},
      // The repository directory, and a directory at the working path.
      {{"-r", "VORN/f", "-v", "v1", "VORN"}, "<ERR> VORN is a directory\n"},
      {{"-r", "VORN/f", "d"}, "<ERR> d is a directory\n"},
      {{"-r", "VORN/f", "fifo"}, "<ERR> fifo not a regular file\n"},
      // The others are still checked out.
      {{"-r", "VORN/f", "d", "out"}, "<ERR> d is a directory\n<OUT> out(v1)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    TempDir dir;
    one_version(dir);
    ASSERT_EQ(link(dir.file("VORN/f").c_str(), dir.file("link").c_str()), 0);
    ASSERT_EQ(symlink("VORN/f", dir.file("sym").c_str()), 0);
    std::filesystem::create_directory(dir.file("d"));
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0666), 0);
    const std::string rfile = dir.read_file("VORN/f");
    std::vector<std::string> before = tree(dir);
    if (c.args.back() == "out") before.push_back("/out"), std::sort(before.begin(), before.end());

    RunResult r = run_guarded("revget", dir, c.args);
    EXPECT_EQ(r.status, 1) << r.err;  // refused: a failure
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(tree(dir), before);
    EXPECT_EQ(dir.read_file("VORN/f"), rfile);
  }
}

}  // namespace
}  // namespace vorn
