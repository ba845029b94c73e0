// The revstatus program run end to end: the state of each working file
// against its rfile, the short form, the files it finds by itself, the path
// and domain options, its failures, and that it writes nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/run.h"

namespace vorn {
namespace {

using testing::put_file;
using testing::RunResult;
using testing::TempDir;

constexpr int32_t kT1 = 1000000000;
constexpr int32_t kT2 = 1000086400;
constexpr int32_t kT3 = 1000172800;

RunResult run(const char* program, const TempDir& dir, const std::vector<std::string>& args) {
  return testing::run_program(testing::bin_path(program), args, dir.path());
}

// A working file f with versions v1 (base, "first\n" at kT1) and v2
// ("first\nsecond\n" at kT2) in VORN/f; f is left holding v2.
void two_versions(const TempDir& dir, const std::string& f = "f") {
  put_file(dir, f, "first\n", kT1);
  ASSERT_EQ(run("revput", dir, {"-v", "v1", f}).status, 0);
  put_file(dir, f, "first\nsecond\n", kT2);
  ASSERT_EQ(run("revput", dir, {"-v", "v2", f}).status, 0);
}

TEST(RevstatusStates, OneLinePerFileInBothForms) {
  const struct {
    const char* what;
    void (*arrange)(const TempDir&);
    const char* line;
    const char* short_line;
    int status;
  } cases[] = {
      {"the last version", [](const TempDir&) {}, "<UNCHANGED> f(v2)\n", "U f\n", 0},
      {"an older version", [](const TempDir& d) { put_file(d, "f", "first\n", kT1); }, "<UNCHANGED> f(v1)\n",
       "U f\n", 0},
      {"edited", [](const TempDir& d) { put_file(d, "f", "first\nthird\n\n", kT3); }, "<CHANGED> f since v2\n",
       "M f\n", 1},
      // Size and time of v2, other bytes: only the bytes tell.
      {"same size and time, other bytes",
       [](const TempDir& d) { put_file(d, "f", "first\nSECOND\n", kT2); }, "<CHANGED> f since v2\n", "M f\n", 1},
      {"the text of v1 with v2's time", [](const TempDir& d) { put_file(d, "f", "first\n", kT2); },
       "<CHANGED> f since v2\n", "M f\n", 1},
      {"missing", [](const TempDir& d) { std::filesystem::remove(d.file("f")); }, "<MISSING> f(v2)\n", "D f\n", 1},
      {"marked", [](const TempDir& d) { ASSERT_EQ(run("revmark", d, {"-v", "v2", "fixing", "f"}).status, 0); },
       "<UNCHANGED> f(v2), marked as fixing by root\n", "UK f\n", 0},
      {"marked and edited",
       [](const TempDir& d) {
         ASSERT_EQ(run("revmark", d, {"-v", "v2", "fixing", "f"}).status, 0);
         put_file(d, "f", "edited\n", kT3);
       },
       "<CHANGED> f since v2, marked as fixing by root\n", "MK f\n", 1},
      // A marker on another version is not this file's.
      {"marker on another version",
       [](const TempDir& d) { ASSERT_EQ(run("revmark", d, {"-v", "v1", "fixing", "f"}).status, 0); },
       "<UNCHANGED> f(v2)\n", "U f\n", 0},
  };
  if (geteuid() != 0) GTEST_SKIP() << "marker holders print as root";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    two_versions(dir);
    c.arrange(dir);
    RunResult r = run("revstatus", dir, {"f"});
    EXPECT_EQ(r.out, c.line);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, c.status);
    r = run("revstatus", dir, {"-s", "f"});
    EXPECT_EQ(r.out, c.short_line);
    EXPECT_EQ(r.status, c.status);
  }
}

TEST(RevstatusStates, FileWithoutRfileIsNotUnderControl) {
  TempDir dir;
  two_versions(dir);
  put_file(dir, "new", "new\n", kT1);
  RunResult r = run("revstatus", dir, {"f", "new"});
  EXPECT_EQ(r.out, "<UNCHANGED> f(v2)\n<UNCONTROLLED> new\n");
  EXPECT_EQ(r.status, 1);
  r = run("revstatus", dir, {"-s", "new"});
  EXPECT_EQ(r.out, "N new\n");
}

TEST(RevstatusOperands, WithoutOperandsEveryRfileOfVornInNameOrder) {
  TempDir dir;
  two_versions(dir, "b");
  two_versions(dir, "a");
  put_file(dir, "a", "edited\n", kT3);
  // A writer's temporary file and a directory in VORN are no rfiles.
  put_file(dir, "VORN/.b.tmp", "junk", kT1);
  ASSERT_EQ(::mkdir(dir.file("VORN/sub").c_str(), 0755), 0);
  put_file(dir, "untracked", "x\n", kT1);
  RunResult r = run("revstatus", dir, {"-s"});
  EXPECT_EQ(r.out, "M a\nU b\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 1);
}

// Many files are fetched by several threads ahead of the judging: the
// lines still come in operand order, each with its own file's state.
TEST(RevstatusOperands, ManyFilesInOrderEachWithItsState) {
  TempDir dir;
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) {
    names.push_back("f" + std::to_string(1000 + i));
    put_file(dir, names.back(), "text of " + names.back() + "\n", kT1);
  }
  ASSERT_EQ(run("revput", dir, names).status, 0);
  std::string expected;
  for (int i = 0; i < 300; ++i) {
    const std::string& f = names[i];
    if (i % 7 == 3) {
      put_file(dir, f, "edited\n", kT2);
      expected += "M " + f + "\n";
    } else if (i % 11 == 5) {
      std::filesystem::remove(dir.file(f));
      expected += "D " + f + "\n";
    } else if (i % 13 == 2) {
      std::filesystem::remove(dir.file("VORN/" + f));
      expected += "N " + f + "\n";
    } else {
      expected += "U " + f + "\n";
    }
  }
  std::vector<std::string> args = {"-s"};
  args.insert(args.end(), names.rbegin(), names.rend());
  // Operands in reverse order: the lines follow them.
  std::string reversed;
  for (int i = 299; i >= 0; --i) {
    const size_t at = expected.find(" " + names[i] + "\n");
    const size_t start = expected.rfind('\n', at) == std::string::npos ? 0 : expected.rfind('\n', at) + 1;
    reversed += expected.substr(start, at - start) + " " + names[i] + "\n";
  }
  RunResult r = run("revstatus", dir, args);
  EXPECT_EQ(r.out, reversed);
  EXPECT_EQ(r.status, 1);
}

TEST(RevstatusOperands, PathOptionsAndDomain) {
  TempDir dir;
  // Versions of two domains: v1 of domain 5, v2 of domain 6, in store/f.
  put_file(dir, "f", "first\n", kT1);
  ASSERT_EQ(run("revput", dir, {"-D", "store", "-o", "5", "-v", "v1", "f"}).status, 0);
  put_file(dir, "f", "first\nsecond\n", kT2);
  ASSERT_EQ(run("revput", dir, {"-D", "store", "-o", "6", "-v", "v2", "f"}).status, 0);
  put_file(dir, "f", "edited\n", kT3);
  put_file(dir, "g", "first\n", kT1);

  // Each check-in's LATEST alias of its domain names the newest version,
  // which a check-in of either domain follows.
  EXPECT_EQ(run("revstatus", dir, {"-D", "store", "-o", "5", "f"}).out, "<CHANGED> f since v2\n");
  // A domain without records: the newest version all the same.
  EXPECT_EQ(run("revstatus", dir, {"-D", "store", "-o", "9", "f"}).out, "<CHANGED> f since v2\n");
  // -r: every file against the one rfile; g is v1's text with its time.
  RunResult r = run("revstatus", dir, {"-r", "store/f", "g", "f"});
  EXPECT_EQ(r.out, "<UNCHANGED> g(v1)\n<CHANGED> f since v2\n");
  // -D without operands: the working files of the rfiles in that directory.
  EXPECT_EQ(run("revstatus", dir, {"-s", "-D", "store"}).out, "M f\n");
  // -r without operands names nothing.
  r = run("revstatus", dir, {"-r", "store/f"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("<ERR> no file named"), std::string::npos) << r.out;
}

TEST(RevstatusFailures, ReasonOnStandardErrorAndStatusOne) {
  const struct {
    const char* what;
    void (*arrange)(const TempDir&);
    const char* out;
    const char* err_start;
  } cases[] = {
      {"rfile without header", [](const TempDir& d) { put_file(d, "VORN/f", "VORX and more", kT1); },
       "<ERR> VORN/f not a rfile\n", "revstatus: VORN/f: "},
      {"rfile is a directory",
       [](const TempDir& d) {
         std::filesystem::remove(d.file("VORN/f"));
         std::filesystem::create_directory(d.file("VORN/f"));
       },
       "<ERR> VORN/f not a rfile\n", "revstatus: VORN/f: "},
      {"working file is a directory",
       [](const TempDir& d) {
         std::filesystem::remove(d.file("f"));
         std::filesystem::create_directory(d.file("f"));
       },
       "<ERR> f not a regular file\n", "revstatus: f: "},
      {"neither file nor rfile",
       [](const TempDir& d) {
         std::filesystem::remove(d.file("f"));
         std::filesystem::remove(d.file("VORN/f"));
       },
       "<ERR> f open\n", "revstatus: f: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    two_versions(dir);
    c.arrange(dir);
    RunResult r = run("revstatus", dir, {"f"});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << r.err;
    EXPECT_EQ(r.status, 1);
  }
}

// Every path below dir with its bytes and times.
std::map<std::string, std::string> snapshot(const TempDir& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
    struct stat st;
    if (::lstat(e.path().c_str(), &st) != 0) st = {};
    std::string v = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec) + " " +
                    std::to_string(st.st_mtim.tv_nsec) + " ";
    if (e.is_regular_file()) v += dir.read_file(std::filesystem::relative(e.path(), dir.path()));
    out[e.path()] = v;
  }
  return out;
}

TEST(RevstatusReadOnly, WritesNothing) {
  TempDir dir;
  two_versions(dir, "a");
  two_versions(dir, "b");
  ASSERT_EQ(run("revmark", dir, {"fixing", "a"}).status, 0);
  put_file(dir, "b", "edited\n", kT3);
  const auto before = snapshot(dir);
  EXPECT_EQ(run("revstatus", dir, {}).status, 1);
  EXPECT_EQ(run("revstatus", dir, {"-s", "a", "b", "c"}).status, 1);
  EXPECT_EQ(snapshot(dir), before);
}

}  // namespace
}  // namespace vorn
