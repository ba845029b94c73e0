// Round trips through the programs: histories checked in one version after
// another with revput, then every version checked out again with revget,
// byte for byte and with its times, and listed by revlist under its name.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/timefmt.h"
#include "tests/support/corpus.h"
#include "tests/support/run.h"

namespace vorn {
namespace {

using testing::run_built;
using testing::RunResult;
using testing::TempDir;

struct Version {
  std::string text;
  int32_t mtime = 0;
  int32_t atime = 0;
  mode_t mode = 0644;
};


// The date part of the names revput makes: mm.dd.yy.
std::string date_name(int32_t t) {
  char buf[32];
  plat::tmform(buf, sizeof buf, "%x", static_cast<time_t>(t));
  std::string s(buf);
  if (s.size() >= 8) s[2] = s[5] = '.';
  return s;
}

// Checks every version in with revput as the working file f, and answers
// the names revput gave them.
std::vector<std::string> check_in_all(const TempDir& dir, const std::vector<Version>& versions,
                                      bool* rebased = nullptr) {
  std::vector<std::string> names;
  for (size_t i = 0; i < versions.size(); ++i) {
    const Version& v = versions[i];
    EXPECT_TRUE(dir.write_file("f", v.text));
    EXPECT_EQ(chmod(dir.file("f").c_str(), v.mode), 0);
    utimbuf times{v.atime, v.mtime};
    EXPECT_EQ(utime(dir.file("f").c_str(), &times), 0);
    RunResult r = run_built("revput", dir, {"f"});
    // A check-in that re-bases the rfile says so in a line of its own.
    if (const size_t rebase = r.out.find("\n<REBASE> f: "); rebase != std::string::npos) {
      r.out.resize(rebase + 1);
      if (rebased != nullptr) *rebased = true;
    }
    const std::string prefix = "<IN> f(";
    if (r.status != 0 || r.out.rfind(prefix, 0) != 0 || r.out.size() < prefix.size() + 2 ||
        r.out.substr(r.out.size() - 2) != ")\n") {
      ADD_FAILURE() << "version " << i << ": " << r.out;
      return names;
    }
    names.push_back(r.out.substr(prefix.size(), r.out.size() - prefix.size() - 2));
  }
  return names;
}

// Checks every version out again by its name into a fresh working file
// and compares text, times and mode.
void check_out_all(const TempDir& dir, const std::vector<Version>& versions,
                   const std::vector<std::string>& names) {
  ASSERT_EQ(names.size(), versions.size());
  int failures = 0;
  for (size_t i = 0; i < versions.size() && failures < 5; ++i) {
    SCOPED_TRACE("version " + std::to_string(i) + " " + names[i]);
    const Version& v = versions[i];
    std::filesystem::remove(dir.file("out/f"));
    std::filesystem::create_directories(dir.file("out"));
    RunResult r = run_built("revget", dir, {"-r", "VORN/f", "-v", names[i], "out/f"});
    EXPECT_EQ(r.out, "<OUT> out/f(" + names[i] + ")\n");
    struct stat st;
    ASSERT_EQ(stat(dir.file("out/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, v.mtime);
    EXPECT_EQ(st.st_atim.tv_sec, v.atime);
    EXPECT_EQ(st.st_mode & 07777, v.mode);
    const std::string text = dir.read_file("out/f");
    EXPECT_EQ(text.size(), v.text.size());
    EXPECT_TRUE(text == v.text) << "texts differ";
    if (::testing::Test::HasFailure()) ++failures;
  }
  // Without an expression, the newest check-in.
  EXPECT_EQ(run_built("revget", dir, {"-r", "VORN/f", "out/newest"}).out,
            "<OUT> out/newest(" + names.back() + ")\n");
  EXPECT_TRUE(dir.read_file("out/newest") == versions.back().text);
}

// revlist shows every version once under its name and LATEST standing for
// the last one, re-based or not (the aliases a re-base keeps for older
// readers are not listed).
void check_listing(const TempDir& dir, const std::vector<std::string>& names, bool /*rebased*/) {
  RunResult r = run_built("revlist", dir, {"VORN/f"});
  std::multiset<std::string> listed;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line == "VORN/f:") continue;
    listed.insert(line);
  }
  std::multiset<std::string> want;
  for (const std::string& n : names) want.insert("VORN/f/" + n);
  want.insert("VORN/f/LATEST\t->" + names.back());
  EXPECT_EQ(listed, want);
}

TEST(RoundTripTest, CorpusHistory) {
  const std::string corpus = testing::corpus_dir("thanks");
  const std::vector<testing::CorpusVersion> history = testing::read_corpus(corpus);
  if (history.empty()) GTEST_SKIP() << "corpus not found at " << corpus << "; round trip not run";
  setenv("TZ", "UTC", 1);
  tzset();

  std::vector<Version> versions;
  for (const testing::CorpusVersion& c : history) {
    Version v;
    v.text = c.text;
    v.mtime = v.atime = c.time;
    versions.push_back(v);
  }
  ASSERT_EQ(versions.size(), 228u);

  TempDir dir;
  bool rebased = false;
  const std::vector<std::string> names = check_in_all(dir, versions, &rebased);
  ASSERT_EQ(names.size(), versions.size());
  // A history that drifts this far from its first version is re-based.
  EXPECT_TRUE(rebased);
  // Names come from the version times, counted up within a day.
  for (size_t i = 0; i < names.size(); ++i)
    EXPECT_EQ(names[i].substr(0, 8), date_name(versions[i].mtime)) << names[i];
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());

  check_listing(dir, names, rebased);
  check_out_all(dir, versions, names);
}

// Edit histories made up at random: each step changes the text the way
// editors and tools do.
class EditHistory {
 public:
  explicit EditHistory(uint32_t seed) : rng_(seed) {}

  std::string words(size_t n) {
    static const char* const kWords[] = {"alpha", "beta", "gamma", "delta", "the", "of",
                                         "revision", "file", "\n", "\n", "  ", "{", "}", ";"};
    std::string out;
    while (out.size() < n) {
      out += kWords[pick(sizeof kWords / sizeof kWords[0])];
      out += ' ';
    }
    out.resize(n);
    return out;
  }

  std::string bytes(size_t n) {
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(pick(256));
    return out;
  }

  // One random edit of text.
  void edit(std::string* text) {
    const size_t len = text->size();
    switch (pick(6)) {
      case 0:  // insert new text
        text->insert(pick(len + 1), words(1 + pick(300)));
        break;
      case 1:  // delete a range
        if (len > 0) {
          const size_t at = pick(len);
          text->erase(at, 1 + pick(std::min<size_t>(len - at, 400)));
        }
        break;
      case 2:  // move a block elsewhere
        if (len > 1) {
          const size_t at = pick(len);
          const size_t n = 1 + pick(std::min<size_t>(len - at, 500));
          const std::string block = text->substr(at, n);
          text->erase(at, n);
          text->insert(pick(text->size() + 1), block);
        }
        break;
      case 3:  // repeat a block several times
        if (len > 0) {
          const size_t at = pick(len);
          const std::string block = text->substr(at, 1 + pick(std::min<size_t>(len - at, 200)));
          std::string copies;
          for (size_t k = 2 + pick(6); k > 0; --k) copies += block;
          text->insert(pick(len + 1), copies);
        }
        break;
      case 4:  // binary bytes, NUL and 0xff among them
        text->insert(pick(len + 1), bytes(1 + pick(64)) + std::string("\0\xff", 2));
        break;
      case 5:  // change bytes in place
        for (size_t k = pick(20); k > 0 && len > 0; --k) (*text)[pick(len)] = static_cast<char>(pick(256));
        break;
    }
  }

  size_t pick(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

 private:
  std::mt19937 rng_;
};

struct HistoryCase {
  const char* what;
  uint32_t seed;
  int steps;
  size_t start_size;
  bool start_binary;
  bool empty_midway;  // one version in the middle is an empty file
};

void PrintTo(const HistoryCase& c, std::ostream* os) { *os << c.what; }

class RandomHistoryTest : public ::testing::TestWithParam<HistoryCase> {};

TEST_P(RandomHistoryTest, EveryVersionComesBack) {
  setenv("TZ", "UTC", 1);
  tzset();
  const HistoryCase& c = GetParam();
  EditHistory h(c.seed);
  std::string text = c.start_binary ? h.bytes(c.start_size) : h.words(c.start_size);
  const mode_t modes[] = {0644, 0755, 0600, 0664};

  std::vector<Version> versions;
  for (int i = 0; i < c.steps; ++i) {
    if (i > 0) {
      for (size_t k = 1 + h.pick(4); k > 0; --k) h.edit(&text);
    }
    Version v;
    v.text = c.empty_midway && i == c.steps / 2 ? std::string() : text;
    // Edits that happen to give the last version's text back would make no
    // version (revput reports the file fresh): edit on until it differs.
    while (!versions.empty() && v.text == versions.back().text) {
      h.edit(&text);
      v.text = text;
    }
    // Several versions a day, so that names count up within a date.
    v.mtime = 1200000000 + i * 7207;
    v.atime = v.mtime + 13;
    v.mode = modes[h.pick(4)];
    versions.push_back(v);
  }

  TempDir dir;
  bool rebased = false;
  const std::vector<std::string> names = check_in_all(dir, versions, &rebased);
  ASSERT_EQ(names.size(), versions.size());
  check_listing(dir, names, rebased);
  check_out_all(dir, versions, names);
}

INSTANTIATE_TEST_SUITE_P(
    Histories, RandomHistoryTest,
    ::testing::Values(HistoryCase{"text", 1, 40, 4000, false, false},
                      HistoryCase{"from_empty", 2, 25, 0, false, false},
                      HistoryCase{"empty_midway", 3, 20, 3000, false, true},
                      HistoryCase{"binary", 4, 25, 5000, true, false},
                      HistoryCase{"tiny", 5, 30, 1, false, false},
                      HistoryCase{"above_1mib", 6, 6, (1u << 20) + 300000, false, false},
                      HistoryCase{"binary_above_1mib", 7, 4, (1u << 20) + 4096, true, true}),
    [](const ::testing::TestParamInfo<HistoryCase>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace vorn
