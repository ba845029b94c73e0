// revimport: RCS and git histories built here with those programs, brought
// in, and every version compared with the source (text by revget -p; name,
// times, author and message by revlist -L).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "cmd/revimport/history.h"
#include "tests/support/corpus.h"
#include "tests/support/run.h"

namespace vorn {
namespace {

using testing::RunResult;
using testing::TempDir;

// The program's path on PATH, or "" when it is not installed.
std::string find_program(const char* name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// One version as the test puts it into the source.
struct Version {
  std::string text;
  int32_t time;
  std::string author;
  std::string message;
};

std::string date_text(int32_t t) {
  const time_t tt = t;
  std::tm tm;
  ::gmtime_r(&tt, &tm);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%a %b %e %H:%M:%S %Y +0000", &tm);
  return buffer;
}

std::string rcs_date(int32_t t) {
  const time_t tt = t;
  std::tm tm;
  ::gmtime_r(&tt, &tm);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%Y/%m/%d %H:%M:%S", &tm);
  return buffer;
}

// revlist -L's heading lines of a version.
std::string log_heading(const std::string& name, const Version& v, const std::string& author) {
  return "version " + name + "\nDate:         " + date_text(v.time) + "\nVersion time: " + date_text(v.time) +
         "\nAuthor:       " + author + "\nSize:         " + std::to_string(v.text.size()) + "\n";
}

// revlist -L's lines of a message: each line indented.
std::string log_message(const std::string& message) {
  std::string out = "\n    ";
  for (char c : message) out += c == '\n' ? std::string("\n    ") : std::string(1, c);
  return out + "\n";
}

// The entry of version name in revlist -L's output, or "" when none.
std::string log_entry(const std::string& log, const std::string& name) {
  const size_t start = log.find("version " + name + "\n");
  if (start == std::string::npos) return "";
  const size_t end = log.find("\nversion ", start);
  return log.substr(start, end == std::string::npos ? std::string::npos : end + 1 - start);
}

class RevimportTest : public ::testing::Test {
 protected:
  void need_rcs() {
    ci_ = find_program("ci");
    if (ci_.empty() || find_program("rlog").empty() || find_program("co").empty())
      GTEST_SKIP() << "RCS (ci, co, rlog) is not installed; RCS import not tested";
  }
  void need_git() {
    git_ = find_program("git");
    if (git_.empty()) GTEST_SKIP() << "git is not installed; git import not tested";
  }

  RunResult run(const std::string& exe, const std::vector<std::string>& args) {
    return testing::run_program(exe, args, dir_.path());
  }
  RunResult revimport(const std::vector<std::string>& args) { return run(testing::bin_path("revimport"), args); }

  // src/f,v with the versions on its trunk, each checked in whatever its
  // text (-f).
  void make_rcs(const std::vector<Version>& versions) {
    for (size_t i = 0; i < versions.size(); ++i) {
      const Version& v = versions[i];
      ASSERT_TRUE(dir_.write_file("src/f", v.text));
      std::vector<std::string> args = {"-q", "-l", "-f", "-d" + rcs_date(v.time), "-w" + v.author,
                                       "-m" + (v.message.empty() ? std::string(" ") : v.message)};
      if (i == 0) args.push_back("-t-about f");
      args.push_back("f");
      const RunResult r = testing::run_program(ci_, args, dir_.file("src"));
      ASSERT_EQ(r.status, 0) << r.err;
    }
  }

  RunResult git(const std::vector<std::string>& args, const std::string& date = "") {
    std::vector<std::string> all = {"GIT_CONFIG_NOSYSTEM=1", "HOME=" + dir_.path(), git_};
    if (!date.empty()) {
      all.insert(all.begin(), "GIT_COMMITTER_DATE=" + date);
      all.insert(all.begin(), "GIT_AUTHOR_DATE=" + date);
    }
    for (const std::string& a : args) all.push_back(a);
    return testing::run_program("/usr/bin/env", all, dir_.file("repo"));
  }

  // repo/ with one commit per version that writes path.
  void make_git(const std::vector<Version>& versions, const std::string& path = "f") {
    ASSERT_TRUE(dir_.write_file("repo/.keep", ""));
    ASSERT_EQ(git({"init", "-q"}).status, 0);
    for (const Version& v : versions) {
      ASSERT_TRUE(dir_.write_file("repo/" + path, v.text));
      ASSERT_EQ(git({"add", path}).status, 0);
      const RunResult r = git({"-c", "user.name=committer", "-c", "user.email=c@example.org", "commit", "-q",
                               "--allow-empty", "--allow-empty-message", "--author=" + v.author + " <a@example.org>",
                               "-m", v.message},
                              "@" + std::to_string(v.time) + " +0000");
      ASSERT_EQ(r.status, 0) << r.err;
    }
  }

  // The commit hashes of path, oldest first.
  std::vector<std::string> git_hashes(const std::string& path = "f") {
    const RunResult r = git({"log", "--follow", "--format=%H", "--", path});
    std::vector<std::string> out;
    size_t start = 0;
    while (start < r.out.size()) {
      const size_t end = r.out.find('\n', start);
      out.push_back(r.out.substr(start, end - start));
      start = end + 1;
    }
    std::reverse(out.begin(), out.end());
    return out;
  }

  // Every version checks out as the source has it, and revlist -L tells
  // its name, times, author and message; the last one is LATEST.
  void expect_imported(const std::vector<std::string>& names, const std::vector<Version>& versions,
                       const std::vector<std::string>& authors) {
    ASSERT_EQ(names.size(), versions.size());
    const RunResult log = run(testing::bin_path("revlist"), {"-L", "VORN/f"});
    ASSERT_EQ(log.status, 0) << log.err;
    for (size_t i = 0; i < names.size(); ++i) {
      const RunResult got = run(testing::bin_path("revget"), {"-p", "-v", names[i], "f"});
      EXPECT_EQ(got.status, 0) << got.err;
      EXPECT_EQ(got.out, versions[i].text) << "version " << names[i];
      const std::string entry = log_entry(log.out, names[i]);
      EXPECT_EQ(entry.rfind(log_heading(names[i], versions[i], authors[i]), 0), 0u)
          << "version " << names[i] << " wrong in\n" << log.out;
      if (!versions[i].message.empty())
        EXPECT_NE(entry.find(log_message(versions[i].message)), std::string::npos) << entry;
      else
        EXPECT_EQ(entry.find("\n    "), std::string::npos) << entry;
    }
    const RunResult latest = run(testing::bin_path("revget"), {"-p", "f"});
    EXPECT_EQ(latest.out, versions.back().text);
  }

  TempDir dir_;
  std::string ci_, git_;
};

const int32_t kT = 1000000000;

// A message of several lines (one of them rlog's own rule between
// entries), a version whose text equals the one before, an empty message,
// and a branch, which is left out and said so.  RCSINIT asks rlog for
// another time zone: the times still come out right.
TEST_F(RevimportTest, RcsTrunkImportedVersionByVersion) {
  need_rcs();
  if (IsSkipped()) return;
  const std::vector<Version> versions = {
      {"one\n", kT, "ann", "first\n----------------------------\nsecond line"},
      {"one\ntwo\n", kT + 60, "bob", "added two"},
      {"one\ntwo\n", kT + 60, "bob", "same text again"},
      {"no newline at the end", kT + 3600, "carol", ""},
  };
  make_rcs(versions);
  // A branch from 1.2.
  const RunResult lock = testing::run_program(find_program("co"), {"-q", "-f", "-l", "-r1.2", "f"}, dir_.file("src"));
  ASSERT_EQ(lock.status, 0) << lock.err;
  ASSERT_TRUE(dir_.write_file("src/f", "branch text\n"));
  const RunResult branch =
      testing::run_program(ci_, {"-q", "-r1.2.1", "-mbranch", "f"}, dir_.file("src"));
  ASSERT_EQ(branch.status, 0) << branch.err;

  std::vector<Version> expected = versions;
  expected[3].message = "";  // RCS keeps a blank message as none
  const RunResult r =
      run("/usr/bin/env", {"RCSINIT=-z+05:30", testing::bin_path("revimport"), "-R", "src/f,v", "f"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "<SKIP> f(1.2.1.1) on a branch, not imported\n<IMPORTED> f(1.1..1.4) 4 versions\n");
  expect_imported({"1.1", "1.2", "1.3", "1.4"}, expected, {"ann", "bob", "bob", "carol"});
}

// Short hashes as names, the author's name cut to 32 bytes, a file renamed
// in its history and found with -p in a subdirectory.
TEST_F(RevimportTest, GitHistoryImportedVersionByVersion) {
  need_git();
  if (IsSkipped()) return;
  const std::string long_author = "Ann Quite-Long-Double-Barrelled-Name The Third";
  const std::vector<Version> versions = {
      {"one\n", kT, long_author, "first\n\nwith a body"},
      {"one\ntwo\n", kT + 100, "bob", "second"},
  };
  make_git(versions, "old");
  ASSERT_TRUE(dir_.write_file("repo/sub/.keep", ""));
  ASSERT_EQ(git({"mv", "old", "sub/f"}).status, 0);
  ASSERT_TRUE(dir_.write_file("repo/sub/f", "one\ntwo\nthree\n"));
  ASSERT_EQ(git({"add", "sub/f"}).status, 0);
  ASSERT_EQ(git({"-c", "user.name=c", "-c", "user.email=c@x", "commit", "-q", "--author=carol <c@x>", "-m", "moved"},
                "@" + std::to_string(kT + 200) + " +0000")
                .status,
            0);
  std::vector<Version> expected = versions;
  expected.push_back({"one\ntwo\nthree\n", kT + 200, "carol", "moved"});
  std::vector<std::string> names;
  for (const std::string& h : git_hashes("sub/f")) names.push_back(h.substr(0, 7));
  ASSERT_EQ(names.size(), 3u);

  const RunResult r = revimport({"-G", "repo/sub", "-p", "sub/f", "f"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "<IMPORTED> f(" + names[0] + ".." + names[2] + ") 3 versions\n");
  expect_imported(names, expected, {long_author.substr(0, 32), "bob", "carol"});
}

// The first 30 versions of a real history, through RCS and through git.
TEST_F(RevimportTest, CorpusHistoryThroughRcsAndGit) {
  const std::string corpus = testing::corpus_dir("thanks");
  std::vector<testing::CorpusVersion> history = testing::read_corpus(corpus);
  if (history.empty()) GTEST_SKIP() << "corpus not found at " << corpus << "; corpus import not run";
  history.resize(std::min<size_t>(history.size(), 30));
  std::vector<Version> versions;
  for (const testing::CorpusVersion& c : history)
    versions.push_back({c.text, c.time, "dev", "version " + c.name});
  const std::vector<std::string> authors(versions.size(), "dev");

  ci_ = find_program("ci");
  if (!ci_.empty() && !find_program("rlog").empty()) {
    make_rcs(versions);
    const RunResult r = revimport({"-R", "src/f,v", "f"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> names;
    for (size_t i = 0; i < versions.size(); ++i) names.push_back("1." + std::to_string(i + 1));
    expect_imported(names, versions, authors);
    std::filesystem::remove_all(dir_.file("VORN"));
  } else {
    std::printf("RCS is not installed; corpus RCS import not run\n");
  }
  git_ = find_program("git");
  if (!git_.empty()) {
    make_git(versions);
    const RunResult r = revimport({"-G", "repo", "f"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> names;
    for (const std::string& h : git_hashes()) names.push_back(h.substr(0, 7));
    expect_imported(names, versions, authors);
  } else {
    std::printf("git is not installed; corpus git import not run\n");
  }
}

// Each refusal says why on one line and leaves no rfile (or the one that
// was there, untouched).
TEST_F(RevimportTest, RefusalsLeaveNothing) {
  need_rcs();
  if (IsSkipped()) return;
  need_git();
  if (IsSkipped()) return;
  make_rcs({{"a\n", kT, "ann", "one"}});
  make_git({{"a\n", kT, "ann", "one"}});
  ASSERT_TRUE(dir_.write_file("VORN/old", "not touched"));
  const std::string too_long(300, 'm');
  ASSERT_TRUE(dir_.write_file("long/g", "x\n"));
  ASSERT_EQ(testing::run_program(ci_, {"-q", "-t-d", "-m" + too_long, "g"}, dir_.file("long")).status, 0);
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err_part;
    std::string rfile;
  };
  const std::vector<Case> cases = {
      {{"-R", "src/f,v", "old"}, "<ERR> VORN/old exists, not imported\n", "never adds", "VORN/old"},
      {{"-R", "src/none,v", "f"}, "<ERR> src/none,v history not read, not imported\n", "No such file", "VORN/f"},
      {{"-G", "repo", "-p", "elsewhere", "f"}, "<ERR> repo history not read, not imported\n", "holds elsewhere",
       "VORN/f"},
      {{"-G", "src", "f"}, "<ERR> src history not read, not imported\n", "revimport: src: ", "VORN/f"},
      {{"-R", "long/g,v", "g"}, "<ERR> g(1.1) message too long: 300 bytes, at most 243, not imported\n", "-s keeps",
       "VORN/g"},
  };
  for (const Case& c : cases) {
    const RunResult r = revimport(c.args);
    EXPECT_EQ(r.status, 1) << c.args[1];
    EXPECT_EQ(r.out, c.out);
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
    if (c.rfile == "VORN/old")
      EXPECT_EQ(dir_.read_file("VORN/old"), "not touched");
    else
      EXPECT_FALSE(testing::exists(dir_.file(c.rfile))) << c.rfile;
  }
  // No temporary file is left beside the rfiles either.
  const RunResult ls = run("/bin/ls", {"-A", "VORN"});
  EXPECT_EQ(ls.out, "old\n");
}

// -s keeps the first line of a message that does not fit, and says so.
TEST_F(RevimportTest, FirstLineKeptOfMessageTooLong) {
  need_rcs();
  if (IsSkipped()) return;
  make_rcs({{"a\n", kT, "ann", "summary\n" + std::string(300, 'b')}});
  const RunResult r = revimport({"-s", "-R", "src/f,v", "f"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "<CUT> f(1.1) message cut to its first line\n<IMPORTED> f(1.1..1.1) 1 versions\n");
  expect_imported({"1.1"}, {{"a\n", kT, "ann", "summary"}}, {"ann"});
}

TEST(RevimportUsage, OneSourceAndOneFile) {
  TempDir dir;
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"f"}, {"-R", "a,v", "-G", ".", "f"}, {"-R", "a,v", "-p", "x", "f"}, {"-R", "a,v"}, {"-G", ".", "f", "g"}}) {
    const RunResult r = testing::run_built("revimport", dir, args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_NE(r.out.find("Usage: revimport"), std::string::npos) << r.out;
  }
}

TEST(RevimportNames, HashesCutToWhatKeepsThemApart) {
  std::vector<SourceVersion> v(3);
  v[0].name = "abcdef0123";
  v[1].name = "abcdef0199";
  v[2].name = "9999999999";
  shorten_hashes(&v, kShortHash);
  EXPECT_EQ(v[0].name, "abcdef012");
  EXPECT_EQ(v[1].name, "abcdef019");
  EXPECT_EQ(v[2].name, "9999999");
}

}  // namespace
}  // namespace vorn
