// Every file-system call of a command, made to fail in turn.
//
// Each command runs once to count its calls; then, for every N, it runs
// again on the same starting files with call N failing (once, and from then
// on).  Whatever fails, the working file holds its old text or the new
// version byte for byte, the rfile is as it was or carries exactly the new
// records, its replica is a copy of one of the two, and a run that left the
// old state said so and exited 1.  With a single failure no scratch file is
// left; after failures from then on, the next clean run removes what was
// left and ends in the new state.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "cmd/revget/revget.h"
#include "cmd/revmark/revmark.h"
#include "cmd/revput/revput.h"
#include "platform/fs.h"
#include "store/rfile/record_walk.h"
#include "store/rfile/replica.h"
#include "store/history/version_text.h"
#include "tests/support/rfile_writer.h"
#include "tests/support/run.h"

namespace vorn {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;

constexpr int64_t kT1 = 1000000000, kT2 = 1000001000, kT3 = 1000002000;

// The regular files under a directory, by relative path.
using Files = std::map<std::string, std::string>;

Files files_under(const std::string& root) {
  Files out;
  for (const auto& e : stdfs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    const std::string rel = e.path().string().substr(root.size() + 1);
    FILE* f = std::fopen(e.path().c_str(), "rb");
    std::string bytes;
    char buf[65536];
    for (size_t n; f != nullptr && (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.append(buf, n);
    if (f != nullptr) std::fclose(f);
    out[rel] = bytes;
  }
  return out;
}

// A starting state: files with their modification times.
struct Start {
  struct File {
    std::string text;
    int64_t mtime;
  };
  std::map<std::string, File> files;
};

void lay_out(const Start& start, const TempDir& dir) {
  for (const auto& [rel, f] : start.files) {
    ASSERT_TRUE(dir.write_file(rel, f.text));
    struct utimbuf t = {static_cast<time_t>(f.mtime), static_cast<time_t>(f.mtime)};
    ASSERT_EQ(::utime(dir.file(rel).c_str(), &t), 0);
  }
}

struct Outcome {
  int status;
  std::string out;
  Files files;
};

// Runs a program's main in this process on dir, with argv naming files by
// absolute path.
using Main = int (*)(int, char**);

Outcome run_main(Main main, const std::vector<std::string>& args, const TempDir& dir) {
  testing::ArgWords words(args);
  ::testing::internal::CaptureStdout();
  const int status = main(words.argc(), words.argv());
  std::fflush(stdout);
  Outcome o{status, ::testing::internal::GetCapturedStdout(), {}};
  o.files = files_under(dir.path());
  return o;
}

// The version list of an rfile's bytes, as names, kinds and version times:
// what "the same records" means across runs, whose check-in times differ.
std::string list_of_bytes(const std::string& bytes) {
  TempDir t;
  if (!t.write_file("r", bytes)) return "?";
  VersionList list = testing::read_list_at(t.file("r"));
  std::string out;
  for (const VersionNode* n = list.get(); n != nullptr; n = n->next) {
    // A marker's time is its expiry, a week from the second it was set.
    out += std::string(n->record.name()) + "/" + std::to_string(n->record.flags()) + "/" +
           (n->record.is(VR_MARKER) ? std::string("-") : std::to_string(n->record.st_mtime())) + " ";
  }
  return out;
}

// What a reader takes from an rfile's bytes, whatever their layout: each
// version's name, version time and text, and the aliases other than BASE
// and base with their targets (the aliases a re-base adds).
std::string reading_of_bytes(const std::string& bytes) {
  TempDir t;
  if (!t.write_file("r", bytes)) return "?";
  RfileHandle h;
  plat::StreamPtr s = open_rfile(t.file("r").c_str(), "r", &h);
  if (!s) return "no rfile";
  VersionList list = read_version_list(s.get(), h.header);
  std::string out;
  for (const VersionNode* n = list.get(); n != nullptr; n = n->next) {
    const std::string name = n->record.name();
    if (n->record.is(VR_MARKER)) {
      out += name + " marker\n";
    } else if (n->record.is(VR_ALIAS)) {
      if (name != "BASE" && name != "base") out += name + ">" + n->alias.value_or("") + "\n";
    } else {
      VersionText text;
      out += name + "/" + std::to_string(n->record.st_mtime()) + ": " +
             (rebuild_version(h, n->record, &text) == 0
                  ? std::string(reinterpret_cast<const char*>(text.bytes), static_cast<size_t>(text.size))
                  : std::string("no text")) +
             "\n";
    }
  }
  return out;
}

bool is_scratch(const std::string& rel) {
  return rel.find(".revget-") != std::string::npos || rel.find(".revput.") != std::string::npos ||
         rel.find(".replica.") != std::string::npos || rel.find(".lock") != std::string::npos;
}

struct Scenario {
  const char* name;
  Start start;
  Main main;
  std::vector<std::string> args;  // "@" stands for the directory
  std::vector<std::string> watched;  // working files, backups, rfile, replica copies
  std::string rfile;                 // "" when the command writes none
  // Texts in no version: each must be in some file afterwards (a backup,
  // an earlier backup moved on to "<name>.old.N", or a scratch directory
  // that a later run empties).
  std::vector<std::string> kept = {};
  // Whether the command may write the rfile anew (a re-base): then the
  // rfile may also hold the new state in other bytes, or the new records
  // appended without the rewrite; either way every version reads as in
  // the clean run.
  bool rewrites = false;
};

// The cases map rfiles from this size on rather than kMapRfileFrom: the
// check-in appending to a mapped rfile encodes its text once for each
// failing call, which took 5.4 s with texts past kMapRfileFrom under the
// sanitizers, and 1.2 s with these.
constexpr int64_t kMapFrom = 4096;
static_assert(kMapFrom < kMapRfileFrom);

class FaultInjection : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { set_map_rfile_from(kMapFrom); }
  void TearDown() override { set_map_rfile_from(kMapRfileFrom); }
};

// Builds the scenarios' starting states with the real programs (in this
// process, without faults).
std::vector<Scenario> scenarios() {
  const std::string v1 = "line one\nline two\n", v2 = "line one\nline 2\nline three\n";
  const std::string lost = "text in no version\n";
  TempDir seed;
  auto put = [&](const char* rel, const std::string& text, int64_t mtime) {
    EXPECT_TRUE(seed.write_file(rel, text));
    struct utimbuf t = {static_cast<time_t>(mtime), static_cast<time_t>(mtime)};
    ::utime(seed.file(rel).c_str(), &t);
  };
  put("f", v1, kT1);
  run_main(revput_main, {"revput", "-v", "1.1", seed.file("f")}, seed);
  put("f", v2, kT2);
  run_main(revput_main, {"revput", "-v", "1.2", seed.file("f")}, seed);
  const std::string two_versions = seed.read_file("VORN/f");
  run_main(revmark_main, {"revmark", "-v", "1.2", "edit", seed.file("f")}, seed);
  const std::string marked = seed.read_file("VORN/f");
  put("g", v1, kT1);
  run_main(revput_main, {"revput", "-v", "1.1", seed.file("g")}, seed);
  const std::string one_version = seed.read_file("VORN/g");
  // An rfile large enough to be read through a mapping (with the smaller
  // threshold the cases run with), so that the mmap and munmap calls fail
  // in turn too.
  std::string big1;
  for (int i = 0; big1.size() <= static_cast<size_t>(kMapFrom); ++i) big1 += "line " + std::to_string(i) + "\n";
  const std::string big2 = "a new first line\n" + big1.substr(big1.size() / 2) + "and a last one\n";
  put("h", big1, kT1);
  run_main(revput_main, {"revput", "-v", "1.1", seed.file("h")}, seed);
  put("h", big2, kT2);
  run_main(revput_main, {"revput", "-v", "1.2", seed.file("h")}, seed);
  const std::string big_rfile = seed.read_file("VORN/h");
  const std::string big1_rfile = [&] {
    TempDir one;
    EXPECT_TRUE(one.write_file("h", big1));
    struct utimbuf t = {static_cast<time_t>(kT1), static_cast<time_t>(kT1)};
    ::utime(one.file("h").c_str(), &t);
    run_main(revput_main, {"revput", "-v", "1.1", one.file("h")}, one);
    return one.read_file("VORN/h");
  }();
  EXPECT_GE(big_rfile.size(), static_cast<size_t>(kMapFrom));
  // An rfile whose next check-in re-bases it: a small first version, then
  // two of a 70 KB text that shares little with it, each with a line more:
  // with the next one the deltas pass 64 KiB and 1.5 times its text.
  std::string wide;
  for (unsigned i = 0, x = 7; wide.size() < 70000; ++i) {
    x = x * 1103515245u + 12345u;
    wide += "entry " + std::to_string(i) + ": " + std::to_string(x) + "\n";
  }
  const std::string wide4 = wide + "edit 2\nedit 3\nedit 4\n";
  const std::string rebase_rfile = [&] {
    TempDir one;
    for (const auto& [name, text, t] : {std::tuple<const char*, std::string, int64_t>{"1.1", v1, kT1},
                                        {"1.2", wide + "edit 2\n", kT1 + 10},
                                        {"1.3", wide + "edit 2\nedit 3\n", kT2}}) {
      EXPECT_TRUE(one.write_file("w", text));
      struct utimbuf u = {static_cast<time_t>(t), static_cast<time_t>(t)};
      ::utime(one.file("w").c_str(), &u);
      const Outcome o = run_main(revput_main, {"revput", "-v", name, one.file("w")}, one);
      EXPECT_EQ(o.out.find("<REBASE>"), std::string::npos) << o.out;
    }
    return one.read_file("VORN/w");
  }();

  std::vector<Scenario> out;
  out.push_back({"check-out over an existing file",
                 {{{"f", {v1, kT1}}, {"VORN/f", {two_versions, kT2}}}},
                 revget_main,
                 {"revget", "-v", "1.2", "@/f"},
                 {"f", "f.old"},
                 ""});
  out.push_back({"check-out over a conflicting file",
                 {{{"f", {lost, kT3}}, {"f.old", {"an earlier backup\n", kT1}}, {"VORN/f", {two_versions, kT2}}}},
                 revget_main,
                 {"revget", "-v", "1.2", "@/f"},
                 {"f", "f.old"},
                 "",
                 {lost, "an earlier backup\n"}});
  // Three files of one directory checked out as one batch: in conflict,
  // in another version, absent.
  out.push_back({"check-out of several files at once",
                 {{{"f", {lost, kT3}},
                   {"f.old", {"an earlier backup\n", kT1}},
                   {"g", {v1, kT1}},
                   {"VORN/f", {two_versions, kT2}},
                   {"VORN/g", {two_versions, kT2}},
                   {"VORN/k", {two_versions, kT2}}}},
                 revget_main,
                 {"revget", "-v", "1.2", "@/f", "@/g", "@/k"},
                 {"f", "f.old", "g", "g.old", "k"},
                 "",
                 {lost, "an earlier backup\n"}});
  out.push_back({"check-out from a mapped rfile",
                 {{{"h", {big1, kT1}}, {"VORN/h", {big_rfile, kT2}}}},
                 revget_main,
                 {"revget", "-v", "1.2", "@/h"},
                 {"h", "h.old"},
                 ""});
  out.push_back({"check-in appending to a mapped rfile",
                 {{{"h", {big2, kT2}}, {"VORN/h", {big1_rfile, kT1}}}},
                 revput_main,
                 {"revput", "-v", "1.2", "@/h"},
                 {"VORN/h"},
                 "VORN/h"});
  out.push_back({"first check-in",
                 {{{"f", {v1, kT1}}}},
                 revput_main,
                 {"revput", "-v", "1.1", "@/f"},
                 {"VORN/f"},
                 "VORN/f"});
  // New rfiles of one directory go in as one batch.
  out.push_back({"first check-in of several files",
                 {{{"f", {v1, kT1}}, {"g", {v2, kT1}}, {"h", {lost, kT1}}}},
                 revput_main,
                 {"revput", "-v", "1.1", "@/g", "@/f", "@/h"},
                 {"VORN/f"},
                 "VORN/f"});
  out.push_back({"appending check-in with replicas",
                 {{{"f", {v2, kT2}},
                   {"VORN/f", {one_version, kT1}},
                   {"VORN/REPLICA/r1/f", {one_version, kT1}},
                   {"VORN/REPLICA/r2/keep", {"", kT1}}}},
                 revput_main,
                 {"revput", "-v", "1.2", "@/f"},
                 {"VORN/f", "VORN/REPLICA/r1/f", "VORN/REPLICA/r2/f"},
                 "VORN/f"});
  // Files re-checked in together: g unchanged (told before the rfile's
  // lock is taken), h and f changed, their appends synced together; the
  // replica gets the copies of all three.
  out.push_back({"re-check-in of unchanged and changed files",
                 {{{"f", {v2, kT2}},
                   {"g", {v1, kT3}},
                   {"h", {v2, kT2}},
                   {"VORN/f", {one_version, kT1}},
                   {"VORN/g", {one_version, kT1}},
                   {"VORN/h", {one_version, kT1}},
                   {"VORN/REPLICA/r1/keep", {"", kT1}}}},
                 revput_main,
                 {"revput", "-v", "1.2", "@/h", "@/g", "@/f"},
                 {"VORN/f", "VORN/g", "VORN/REPLICA/r1/f"},
                 "VORN/f"});
  out.push_back({"check-in that re-bases the rfile",
                 {{{"w", {wide4, kT3}}, {"VORN/w", {rebase_rfile, kT2}}}},
                 revput_main,
                 {"revput", "-v", "1.4", "@/w"},
                 {"VORN/w"},
                 "VORN/w",
                 {},
                 true});
  out.push_back({"revmark",
                 {{{"f", {v2, kT2}}, {"VORN/f", {two_versions, kT2}}}},
                 revmark_main,
                 {"revmark", "-v", "1.2", "edit", "@/f"},
                 {"VORN/f"},
                 "VORN/f"});
  out.push_back({"revmark -u",
                 {{{"f", {v2, kT2}}, {"VORN/f", {marked, kT2}}}},
                 revmark_main,
                 {"revmark", "-u", "edit", "@/f"},
                 {"VORN/f"},
                 "VORN/f"});
  return out;
}

std::vector<std::string> with_dir(const std::vector<std::string>& args, const TempDir& dir) {
  std::vector<std::string> out;
  for (const std::string& a : args) out.push_back(a.rfind("@", 0) == 0 ? dir.path() + a.substr(1) : a);
  return out;
}

std::string get(const Files& files, const std::string& rel) {
  auto it = files.find(rel);
  return it == files.end() ? std::string("<none>") : it->second;
}

// The state after a faulty run against the states before and after a clean
// one.
void check(const Scenario& s, const Outcome& before, const Outcome& clean, const Outcome& got, bool sticky,
           const std::string& trace) {
  SCOPED_TRACE(trace + "\n" + got.out);
  bool all_old = true;
  for (const std::string& rel : s.watched) {
    const std::string now = get(got.files, rel), old = get(before.files, rel), fresh = get(clean.files, rel);
    if (rel == s.rfile) {
      // As it was, or carrying exactly the new records behind the old bytes.
      const bool same = now == old;
      const bool grown = (now.size() == fresh.size() && (old == "<none>" || now.compare(0, old.size(), old) == 0) &&
                          list_of_bytes(now) == list_of_bytes(fresh)) ||
                         (s.rewrites && reading_of_bytes(now) == reading_of_bytes(fresh));
      EXPECT_TRUE(same || grown) << rel << ": " << now.size() << " bytes, was " << old.size() << ", clean "
                                 << fresh.size() << "\n" << list_of_bytes(now) << "\n" << list_of_bytes(fresh);
      if (!same) all_old = false;
    } else if (rel.find("REPLICA") != std::string::npos) {
      // A copy of the rfile as it was or as it is now, or missing.
      const std::string rfile_now = get(got.files, s.rfile);
      EXPECT_TRUE(now == old || now == rfile_now || now == "<none>")
          << rel << ": " << now.size() << " bytes, was " << old.size() << ", rfile " << rfile_now.size();
    } else if (rel.size() > 4 && rel.compare(rel.size() - 4, 4, ".old") == 0) {
      // A backup: as it was, as the clean run left it, or the working
      // file's old text (a check-out that could not tell whether that text
      // is in a version keeps it).
      // Where texts are kept track of, an earlier backup may have moved on
      // to "<name>.old.N" (checked below).
      const std::string working = get(before.files, rel.substr(0, rel.size() - 4));
      EXPECT_TRUE(now == old || now == fresh || now == working || (now == "<none>" && !s.kept.empty())) << rel;
    } else {
      EXPECT_TRUE(now == old || now == fresh) << rel;
      if (now != old) all_old = false;
    }
  }
  for (const std::string& text : s.kept) {
    bool found = false;
    for (const auto& [rel, bytes] : got.files) found = found || bytes == text;
    EXPECT_TRUE(found) << "lost: " << text;
  }
  if (all_old) {
    EXPECT_EQ(got.status, 1) << "a run that changed nothing must say it failed";
  }
  if (!sticky) {
    for (const auto& [rel, bytes] : got.files) EXPECT_FALSE(is_scratch(rel)) << rel << " left behind";
  }
}

TEST_P(FaultInjection, EveryFailingCallLeavesTheOldOrTheNewState) {
  static const std::vector<Scenario> all = scenarios();
  const Scenario& s = all[static_cast<size_t>(GetParam())];
  SCOPED_TRACE(s.name);
  set_replica_lock_wait(0);

  TempDir first;
  lay_out(s.start, first);
  const Outcome before{0, "", files_under(first.path())};
  plat::fs::reset_calls();
  const Outcome clean = run_main(s.main, with_dir(s.args, first), first);
  const uint64_t calls = plat::fs::calls();
  ASSERT_EQ(clean.status, 0) << clean.out;
  if (s.rewrites) {
    EXPECT_NE(clean.out.find("<REBASE>"), std::string::npos) << clean.out;
  }
  ASSERT_GT(calls, 5u);
  for (const std::string& text : s.kept) {
    bool found = false;
    for (const auto& [rel, bytes] : clean.files) found = found || (bytes == text && !is_scratch(rel));
    EXPECT_TRUE(found) << "lost by a clean run: " << text;
  }

  for (bool sticky : {false, true}) {
    for (uint64_t n = 1; n <= calls; ++n) {
      TempDir dir;
      lay_out(s.start, dir);
      plat::fs::reset_calls();
      plat::fs::fail_call(n, n % 2 == 0 ? EIO : ENOSPC, sticky);
      const Outcome got = run_main(s.main, with_dir(s.args, dir), dir);
      const bool hit = plat::fs::injected();
      plat::fs::fail_call(0, 0);
      if (!hit) continue;
      const std::string trace = std::string(sticky ? "from call " : "call ") + std::to_string(n) + " of " +
                                std::to_string(calls) + " failing";
      // Paths in the files do not name the directory: compare by relative path.
      check(s, before, clean, got, sticky, trace);
      if (sticky) {
        // The next clean run mends what was left, and nothing stays behind.
        // (A check-out whose working file already is the new version says
        // FRESH.)
        const Outcome rerun = run_main(s.main, with_dir(s.args, dir), dir);
        // A writer's rerun brings the replicas up, also when it writes
        // nothing.
        if (!s.rfile.empty()) {
          for (const std::string& rel : s.watched) {
            if (rel.find("REPLICA") == std::string::npos) continue;
            EXPECT_EQ(get(rerun.files, rel), get(rerun.files, s.rfile)) << trace << ": " << rel << " after the rerun";
          }
        }
        // And the next writer of the rfile brings its replicas up.
        const std::string working = "@/" + stdfs::path(s.rfile).filename().string();
        const Outcome again =
            s.rfile.empty() ? run_main(s.main, with_dir(s.args, dir), dir)
                            : run_main(revmark_main, with_dir({"revmark", "-v", "1.1", "mend", working}, dir), dir);
        for (const auto& [rel, bytes] : again.files) EXPECT_FALSE(is_scratch(rel)) << trace << ": " << rel;
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
  set_replica_lock_wait(kReplicaLockWait);
}

// Each case is named after its scenario ("check-out over an existing file"
// becomes CheckOutOverAnExistingFile).
std::string scenario_test_name(const ::testing::TestParamInfo<int>& info) {
  static const std::vector<Scenario> all = scenarios();
  const std::string label = all[static_cast<size_t>(info.param)].name;
  std::string name;
  bool up = true;
  for (const char c : label) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) {
      up = true;
      continue;
    }
    name += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    up = false;
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Commands, FaultInjection, ::testing::Range(0, 12), scenario_test_name);

}  // namespace
}  // namespace vorn
