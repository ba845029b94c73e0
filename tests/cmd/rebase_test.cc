// revput re-basing the rfile it appends to: what the programs read from the
// file before and after, the files it leaves alone, and a long history
// checked in across re-bases.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/revput/rebase.h"
#include "store/history/rfile_rebase.h"
#include "store/rfile/record_write.h"
#include "tests/cmd/revput_fixture.h"

namespace vorn::revput_e2e {
namespace {

RunResult run(const char* program, const TempDir& dir, const std::vector<std::string>& args) {
  return testing::run_program(testing::bin_path(program), args, dir.path());
}

// A text that drifts from its first version: lines added here and there,
// now and then one dropped.
std::string drift(std::mt19937& rng, const std::string& text, int step) {
  std::string out;
  for (size_t pos = 0; pos < text.size();) {
    const size_t end = text.find('\n', pos) + 1;
    if (rng() % 40 != 0) out += text.substr(pos, end - pos);
    if (rng() % 12 == 0) out += "entry " + std::to_string(step) + ": " + std::to_string(rng()) + "\n";
    pos = end;
  }
  return out;
}

// Checks in versions drifting texts of f, a marker and an alias among
// them; answers the texts by version name.
std::vector<std::pair<std::string, std::string>> check_in_history(const TempDir& dir, int versions) {
  std::mt19937 rng(17);
  std::string text;
  for (int i = 0; i < 60; ++i) text += "first " + std::to_string(i) + "\n";
  std::vector<std::pair<std::string, std::string>> out;
  for (int v = 1; v <= versions; ++v) {
    if (v > 1) text = drift(rng, text, v);
    const std::string name = "1." + std::to_string(v);
    put_file(dir, "f", text, kT1 + 100 * v);
    EXPECT_EQ(revput(dir, {"-v", name, "f"}).status, 0);
    out.emplace_back(name, text);
  }
  EXPECT_EQ(revmark(dir, {"-v", "1.3", "edit", "f"}).status, 0);
  return out;
}

// The output with the lines that name the aliases BASE and base, and the
// log view's line of them, left out.
std::string without_base_aliases(const std::string& out) {
  static const std::regex alias_line(".*/(BASE|base)(\t.*)?|Aliases: +BASE, base");
  std::istringstream in(out);
  std::string line, kept;
  while (std::getline(in, line))
    if (!std::regex_match(line, alias_line)) kept += line + "\n";
  return kept;
}

TEST(RebaseRfileTest, ListingsSelectionsAndCheckOutsReadTheSameAfterARebase) {
  TempDir dir;
  const auto texts = check_in_history(dir, 30);
  const std::string path = dir.file("VORN/f");
  const std::vector<std::vector<std::string>> listings = {
      {"VORN/f"}, {"-l", "VORN/f"}, {"-c", "VORN/f"}, {"-u", "VORN/f"}, {"-i", "VORN/f"},
      {"-m", "VORN/f"}, {"-L", "VORN/f"}, {"-l", "-v", "1.12-3", "VORN/f"}, {"-L", "-v", "BASE", "VORN/f"}};
  std::vector<std::string> before;
  for (const auto& args : listings) before.push_back(run("revlist", dir, args).out);
  std::map<std::string, std::string> before_selection;
  for (const char* expr : {"BASE+1", "BASE+3", "1.1-1", "1.3-2", "BASE-1"})
    before_selection[expr] = run("revlist", dir, {"-v", expr, "VORN/f"}).out;
  const RunResult check_before = run("revcheck", dir, {"f"});
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  const int64_t old_size = st.st_size;

  RebaseResult result;
  {
    RfileLock lock(path.c_str());
    result = rebase_rfile(path, lock, int64_t{1} << 30, 1, int64_t{1} << 30);
  }
  ASSERT_EQ(result.outcome, RebaseOutcome::kRebased);
  EXPECT_EQ(result.old_size, old_size);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, result.new_size);
  EXPECT_LT(result.new_size, old_size);

  for (size_t i = 0; i < listings.size(); ++i) {
    SCOPED_TRACE(listings[i][0]);
    EXPECT_EQ(without_base_aliases(run("revlist", dir, listings[i]).out), without_base_aliases(before[i]));
  }
  // The listing narrowed to BASE shows the record chosen: the first
  // version, as before the re-base.
  EXPECT_TRUE(
      std::regex_search(run("revlist", dir, {"-l", "-v", "BASE", "VORN/f"}).out, std::regex("\n-r.* VORN/f/1\\.1\n$")));
  // Offsets from BASE and past the first version select as before.
  for (const char* expr : {"BASE+1", "BASE+3", "1.1-1", "1.3-2", "BASE-1"}) {
    SCOPED_TRACE(expr);
    EXPECT_EQ(run("revlist", dir, {"-v", expr, "VORN/f"}).out, before_selection[expr]);
  }
  for (const auto& [name, text] : texts) {
    SCOPED_TRACE(name);
    EXPECT_EQ(run("revget", dir, {"-p", "-v", name, "f"}).out, text);
  }
  // Found through the old base version's flag, with no word of a failure.
  for (const char* base : {"BASE", "base"}) {
    const RunResult got = run("revget", dir, {"-p", "-v", base, "f"});
    EXPECT_EQ(got.out, texts.front().second) << base;
    EXPECT_EQ(got.err.find("can find the base"), std::string::npos) << got.err;
  }
  EXPECT_EQ(run("revget", dir, {"-p", "f"}).out, texts.back().second);
  RunResult check = run("revcheck", dir, {"f"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_EQ(check.out.find("<ERR>"), std::string::npos) << check.out;
  EXPECT_EQ(check.out, check_before.out);
  // Of the 30 check-ins' LATEST aliases only the last is left.
  const std::string bytes = dir.read_file("VORN/f");
  size_t latest = 0;
  for (size_t at = bytes.find("LATEST>"); at != std::string::npos; at = bytes.find("LATEST>", at + 1)) ++latest;
  EXPECT_EQ(latest, 1u);
  EXPECT_TRUE(dir_entries(dir.file("VORN")).size() == 1) << "a temporary file left behind";
}

TEST(RebaseRfileTest, AFileThatIsNotPlainIsLeftAlone) {
  TempDir dir;
  check_in_history(dir, 5);
  const std::string path = dir.file("VORN/f");
  const std::string bytes = dir.read_file("VORN/f");
  const struct {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"a second name", [&] { ASSERT_EQ(::link(path.c_str(), dir.file("other").c_str()), 0); }},
      {"a torn tail", [&] { ASSERT_TRUE(dir.write_file("VORN/f", bytes + std::string(30, '\0'))); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(dir.write_file("VORN/f", bytes));
    ::unlink(dir.file("other").c_str());
    c.make();
    const std::string was = dir.read_file("VORN/f");
    RfileLock lock(path.c_str());
    EXPECT_EQ(rebase_rfile(path, lock, int64_t{1} << 30, 1, int64_t{1} << 30).outcome, RebaseOutcome::kRefused);
    EXPECT_EQ(dir.read_file("VORN/f"), was);
  }
  ::unlink(dir.file("other").c_str());
  // Below the rule's figures nothing is even looked at.
  ASSERT_TRUE(dir.write_file("VORN/f", bytes));
  RfileLock lock(path.c_str());
  EXPECT_EQ(rebase_rfile(path, lock, kRebaseFrom - 1, 1, int64_t{1} << 30).outcome, RebaseOutcome::kNotWanted);
  EXPECT_EQ(dir.read_file("VORN/f"), bytes);
}

// Versions that share nothing with one another keep their deltas' size
// whatever the base: a re-base would not make the file smaller, so it is
// left as it is.
TEST(RebaseRfileTest, ARebaseThatWouldNotShrinkTheFileIsNotMade) {
  TempDir dir;
  std::mt19937 rng(3);
  for (int v = 1; v <= 4; ++v) {
    std::string text;
    for (int i = 0; i < 400; ++i) text += std::to_string(rng()) + " " + std::to_string(rng()) + "\n";
    put_file(dir, "f", text, kT1 + 100 * v);
    ASSERT_EQ(revput(dir, {"-v", "1." + std::to_string(v), "f"}).status, 0);
  }
  const std::string path = dir.file("VORN/f");
  const std::string bytes = dir.read_file("VORN/f");
  RfileLock lock(path.c_str());
  EXPECT_EQ(rebase_rfile(path, lock, int64_t{1} << 30, 1, int64_t{1} << 30).outcome, RebaseOutcome::kNotWanted);
  EXPECT_EQ(dir.read_file("VORN/f"), bytes);
  EXPECT_EQ(dir_entries(dir.file("VORN")).size(), 1u);
}

// A journal that gains a line at each check-in: every version's delta
// against the first version holds nearly its whole text, so revput
// re-bases it as it grows, says so, and every version still checks out.
TEST(RebaseRfileTest, ALongHistoryIsRebasedAsItGrowsAndEveryVersionChecksOut) {
  TempDir dir;
  std::string text;
  std::vector<std::string> texts;
  int rebases = 0;
  // A replica whose copy was made before the first re-base: each re-base
  // gives the rfile another base text, and the copy must still be known
  // for a copy of it and follow.
  ASSERT_EQ(::mkdir(dir.file("VORN").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.file("VORN/REPLICA").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.file("VORN/REPLICA/r1").c_str(), 0755), 0);
  for (int v = 1; v <= 250; ++v) {
    text += "entry " + std::to_string(v) + ": the day went as planned, and nothing else happened\n";
    put_file(dir, "f", text, kT1 + 60 * v);
    const RunResult r = revput(dir, {"-v", "1." + std::to_string(v), "f"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(dir.read_file("VORN/REPLICA/r1/f"), dir.read_file("VORN/f")) << "version " << v;
    if (r.out.find("<REBASE> f: ") != std::string::npos) {
      ++rebases;
      EXPECT_TRUE(std::regex_search(r.out, std::regex("\n<REBASE> f: [0-9]+ KB -> [0-9]+ KB\n$"))) << r.out;
    }
    texts.push_back(text);
  }
  EXPECT_GT(rebases, 0);
  struct stat st;
  ASSERT_EQ(::stat(dir.file("VORN/f").c_str(), &st), 0);
  // Without re-basing the deltas alone would hold about 250 * 125 lines.
  EXPECT_LT(st.st_size, 250 * 125 * 60 / 4);
  for (size_t i = 0; i < texts.size(); i += 7) {
    SCOPED_TRACE(i);
    EXPECT_EQ(run("revget", dir, {"-p", "-v", "1." + std::to_string(i + 1), "f"}).out, texts[i]);
  }
  EXPECT_EQ(run("revget", dir, {"-p", "-v", "BASE", "f"}).out, texts.front());
  EXPECT_EQ(run("revcheck", dir, {"f"}).status, 0);
}

}  // namespace
}  // namespace vorn::revput_e2e
