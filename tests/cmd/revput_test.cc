// The revput program run end to end: the rfile it creates, the records it
// appends, the names it gives and refuses, where it finds rfiles, and the
// markers and LATEST aliases a check-in writes.
#include <gtest/gtest.h>

#include "tests/cmd/revput_fixture.h"

namespace vorn::revput_e2e {
namespace {

TEST(RevputTest, FirstCheckinWritesANewRfile) {
  TempDir dir;
  put_file(dir, "f", "one\ntwo\n", kT1);
  chmod(dir.file("f").c_str(), 0640);
  const int32_t before = static_cast<int32_t>(std::time(nullptr));
  RunResult r = revput(dir, {"f"});
  const int32_t after = static_cast<int32_t>(std::time(nullptr));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "<IN> f(09.09.01)\n");

  const std::string rf = dir.file("VORN/f");
  RfileHeader h = header_of(rf);
  EXPECT_EQ(h.base_offset(), 48);
  EXPECT_EQ(h.base_size(), 8);
  EXPECT_EQ(dir.read_file("VORN/f").substr(48, 8), "one\ntwo\n");
  EXPECT_EQ(h.table_offset(), 56);
  EXPECT_EQ(h.table_end(), 56 + 105 + 8);
  EXPECT_EQ(h.append_offset(), h.table_end());

  std::vector<VersionRecord> table = records_at(rf, h.table_offset(), h.table_end());
  ASSERT_EQ(table.size(), 1u);
  const VersionRecord& base = table[0];
  EXPECT_STREQ(base.name(), "09.09.01");
  // The base version carries the checksum of its text.
  EXPECT_EQ(base.flags(), VR_BASE | VR_CHECKSUM | VR_RECORD_CHECKSUM);
  EXPECT_EQ(stored_checksum(base), crc32c(crc32c(0, "one\ntwo\n", 8), "09.09.01", 8));
  EXPECT_EQ(base.st_mtime(), kT1);
  EXPECT_EQ(base.st_atime(), kT1);
  EXPECT_EQ(base.st_size(), 8);
  EXPECT_EQ(base.st_mode(), 0100640u);
  EXPECT_EQ(base.st_uid(), static_cast<int32_t>(getuid()));
  EXPECT_GE(base.st_ctime(), before);
  EXPECT_LE(base.st_ctime(), after);
  EXPECT_EQ(base.domain(), current_domain_index());

  // The alias is the first record of the appended area, and the last of
  // the file.
  std::vector<VersionRecord> appended = records_at(rf, h.append_offset());
  ASSERT_EQ(appended.size(), 1u);
  EXPECT_STREQ(appended[0].name(), "LATEST>09.09.01");
  EXPECT_EQ(appended[0].flags(), VR_ALIAS | VR_RECORD_CHECKSUM);
  EXPECT_EQ(appended[0].st_mtime(), kT1);
  EXPECT_EQ(appended[0].st_size(), 8);
  EXPECT_EQ(appended[0].domain(), base.domain());
  EXPECT_EQ(std::filesystem::file_size(rf), static_cast<uintmax_t>(h.append_offset() + 105 + 15));

  // Nothing but the rfile is left in the repository directory.
  EXPECT_EQ(dir_entries(dir.file("VORN")), std::vector<std::string>{"f"});
}

TEST(RevputTest, LaterCheckinsAppendVersionDeltaAndLatest) {
  TempDir dir;
  put_file(dir, "f", "one\ntwo\n", kT1);
  ASSERT_EQ(revput(dir, {"f"}).status, 0);
  const std::string rf = dir.file("VORN/f");
  const std::string first = dir.read_file("VORN/f");

  put_file(dir, "f", "one\ntwo\nthree\n", kT2);
  RunResult r = revput(dir, {"-v", "1.2", "f"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "<IN> f(1.2)\n");

  // Only appended to: the old bytes, the header included, are unchanged.
  const std::string second = dir.read_file("VORN/f");
  ASSERT_GT(second.size(), first.size());
  EXPECT_EQ(second.substr(0, first.size()), first);

  std::vector<VersionRecord> added = records_at(rf, static_cast<int64_t>(first.size()));
  ASSERT_EQ(added.size(), 2u);
  const VersionRecord& v = added[0];
  EXPECT_STREQ(v.name(), "1.2");
  EXPECT_EQ(v.flags(), VR_INLINE | VR_CHECKSUM | VR_RECORD_CHECKSUM);
  EXPECT_EQ(v.st_mtime(), kT2);
  EXPECT_EQ(v.st_size(), 14);
  EXPECT_GT(v.data_size(), 0);
  // The delta lies right behind the record, and the alias right behind it.
  EXPECT_EQ(v.data_offset(), static_cast<int32_t>(first.size()) + v.length());
  // Its checksum covers its text, its delta and its name.
  const std::string delta = second.substr(static_cast<size_t>(v.data_offset()), static_cast<size_t>(v.data_size()));
  EXPECT_EQ(stored_checksum(v),
            crc32c(crc32c(crc32c(0, "one\ntwo\nthree\n", 14), delta.data(), delta.size()), "1.2", 3));
  EXPECT_EQ(static_cast<size_t>(v.data_offset() + v.data_size() + added[1].length()), second.size());
  EXPECT_STREQ(added[1].name(), "LATEST>1.2");
  EXPECT_EQ(added[1].flags(), VR_ALIAS | VR_RECORD_CHECKSUM);
  EXPECT_EQ(added[1].st_mtime(), kT2);

  // The new alias supersedes the first one.
  EXPECT_EQ(list_names(rf), (std::vector<std::string>{"09.09.01", "1.2", "LATEST>1.2"}));
  EXPECT_EQ(latest_of(rf), "1.2");
}

TEST(RevputTest, NamesMadeFromTheDateCountUp) {
  TempDir dir;
  std::vector<std::string> outs;
  for (int i = 0; i < 3; ++i) {
    put_file(dir, "f", std::string(static_cast<size_t>(i + 1), 'x'), kT1 + 60 * i);
    outs.push_back(revput(dir, {"f"}).out);
  }
  EXPECT_EQ(outs, (std::vector<std::string>{"<IN> f(09.09.01)\n", "<IN> f(09.09.01:1)\n",
                                            "<IN> f(09.09.01:2)\n"}));
}

// An rfile for f with the versions v1 ("v1\n" at kT1) and v2 ("v2 text\n"
// at kT2).
void two_versions(const TempDir& dir) {
  put_file(dir, "f", "v1\n", kT1);
  ASSERT_EQ(revput(dir, {"-v", "v1", "f"}).status, 0);
  put_file(dir, "f", "v2 text\n", kT2);
  ASSERT_EQ(revput(dir, {"-v", "v2", "f"}).status, 0);
}

// A check-in that must not happen leaves the rfile byte for byte as it was.
TEST(RevputTest, RefusedCheckinsLeaveTheRfileAlone) {
  struct Case {
    std::string text;
    int32_t mtime;
    std::vector<std::string> args;
    std::string out;
  };
  const std::string long_ok(248, 'n');
  const std::vector<Case> cases = {
      // The file is the newest version already, whatever its time.
      {"v2 text\n", kT2, {"f"}, "<FRESH> f\n"},
      {"v2 text\n", kT2 + 5, {"-v", "new", "f"}, "<FRESH> f\n"},
      {"changed\n", kT2 + 5, {"-v", "v1", "f"}, "Version v1 existed\n"},
      {"changed\n", kT2 + 5, {"-v", "LATEST", "f"}, "<ERR> f(LATEST) bad version name: LATEST names the alias of the newest version\n"},
      {"changed\n", kT2 + 5, {"-v", "", "f"}, "<ERR> f() bad version name: it is empty\n"},
      {"changed\n", kT2 + 5, {"-v", "a/b", "f"}, "<ERR> f(a/b) bad version name: '/' separates alternatives in a selection\n"},
      {"changed\n", kT2 + 5, {"-v", "1.3-beta", "f"}, "<ERR> f(1.3-beta) bad version name: '-' begins an offset in a selection\n"},
      {"changed\n", kT2 + 5, {"-v", "-1.3", "f"},
       "<ERR> f(-1.3) bad version name: a leading '-' reads as an offset in a selection\n"},
      {"changed\n", kT2 + 5, {"-v", "1+1", "f"}, "<ERR> f(1+1) bad version name: '+' begins an offset in a selection\n"},
      {"changed\n", kT2 + 5, {"-v", "x<y", "f"}, "<ERR> f(x<y) bad version name: '<' opens a time window in a selection\n"},
      {"changed\n", kT2 + 5, {"-v", "[x]", "f"}, "<ERR> f([x]) bad version name: '[' opens a time window in a selection\n"},
      {"changed\n", kT2 + 5, {"-v", "a>b", "f"}, "<ERR> f(a>b) bad version name: '>' separates an alias from its target\n"},
      {"changed\n", kT2 + 5, {"-v", long_ok + "n", "f"}, "<ERR> f(" + long_ok + "n) bad version name: it is longer than " +
           std::to_string(long_ok.size()) + " characters\n"},
      // Selection takes BASE and base for the base version before any name.
      {"changed\n", kT2 + 5, {"-v", "BASE", "f"},
       "<ERR> f(BASE) bad version name: BASE and base select the base version\n"},
      {"changed\n", kT2 + 5, {"-v", "base", "f"},
       "<ERR> f(base) bad version name: BASE and base select the base version\n"},
      // A control character would split or garble a listing line.
      {"changed\n", kT2 + 5, {"-v", "1.3\nx", "f"},
       "<ERR> f(1.3\\012x) bad version name: it holds a control character\n"},
      {"changed\n", kT2 + 5, {"-v", "\t1.3", "f"},
       "<ERR> f(\\0111.3) bad version name: it holds a control character\n"},
      {"changed\n", kT2 + 5, {"-v", "1.3\x7f", "f"},
       "<ERR> f(1.3\\177) bad version name: it holds a control character\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(two_versions(dir));
    const std::string before = dir.read_file("VORN/f");

    put_file(dir, "f", c.text, c.mtime);
    RunResult r = revput(dir, c.args);
    // A refused name is a failure; a file that is a version already is not.
    EXPECT_EQ(r.status, c.out.rfind("<FRESH>", 0) == 0 ? 0 : 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(dir.read_file("VORN/f"), before);
  }

  // The longest name whose LATEST alias still fits a record is taken.
  TempDir dir;
  put_file(dir, "f", "x", kT1);
  EXPECT_EQ(revput(dir, {"-v", long_ok, "f"}).out, "<IN> f(" + long_ok + ")\n");
  EXPECT_EQ(list_names(dir.file("VORN/f")), (std::vector<std::string>{"LATEST>" + long_ok, long_ok}));
}

// A taken name is refused file by file, with a reason line naming the
// file and its rfile.
TEST(RevputTest, ATakenNameSaysWhichFileAndWhatToDo) {
  TempDir dir;
  for (const char* f : {"f", "sub/g"}) {
    put_file(dir, f, "one\n", kT1);
    ASSERT_EQ(revput(dir, {"-v", "1.1", f}).status, 0);
    put_file(dir, f, "two\n", kT2);
  }
  RunResult r = revput(dir, {"-v", "1.1", "f", "sub/g"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Version 1.1 existed\nVersion 1.1 existed\n");
  EXPECT_EQ(r.err,
            "revput: f: version 1.1 is already in VORN/f; choose another name with -v\n"
            "revput: sub/g: version 1.1 is already in sub/VORN/g; choose another name with -v\n");
}

// Why a write or an open failed is said on standard error beside the
// failure line: a file-size limit, or a permission another user lacks.
TEST(RevputTest, FailedWritesAndOpensSayWhy) {
  constexpr uid_t kOther = 54402;
  const bool root = geteuid() == 0;
  const struct {
    const char* label;
    bool existing;        // the rfile holds one version already
    rlim_t limit;         // 0: none; else this much over the rfile's size
    bool other_user;      // run as kOther (needs root)
    std::string out, err;
  } cases[] = {
      {"append falls short", true, 20, false, "<ERR> VORN/f(v2) checkin\n", "revput: VORN/f: File too large\n"},
      {"append fails outright", true, 1, false, "<ERR> VORN/f(v2) checkin\n",
       "revput: VORN/f: File too large\n"},
      {"new rfile cannot be written", false, 1, false, "<ERR> VORN/f(v2) checkin\n",
       "revput: VORN/f: File too large\n"},
      {"rfile not writable", true, 0, true, "<ERR> VORN/f open\n",
       "revput: VORN/f: Permission denied\n"},
      {"repository directory not writable", false, 0, true, "<ERR> VORN/f(v2) checkin\n",
       "revput: VORN: cannot make a temporary file: Permission denied\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.other_user && !root) continue;
    TempDir dir;
    put_file(dir, "f", "one\n", kT1);
    if (c.existing) {
      ASSERT_EQ(revput(dir, {"-v", "v1", "f"}).status, 0);
    } else {
      std::filesystem::create_directory(dir.file("VORN"));
    }
    put_file(dir, "f", std::string(5000, 'z'), kT2);
    const std::string before = c.existing ? dir.read_file("VORN/f") : "";
    RunResult r;
    if (c.other_user) {
      ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
      ASSERT_EQ(chmod(dir.file("f").c_str(), 0644), 0);
      r = testing::run_program(testing::bin_path("revput"), {"-v", "v2", "f"}, dir.path(), kOther);
    } else if (c.limit == 1) {
      r = revput_limited(dir, {"-v", "v2", "f"}, before.size());
    } else {
      r = revput_limited(dir, {"-v", "v2", "f"}, before.size() + c.limit);
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    if (c.existing) {
      EXPECT_EQ(dir.read_file("VORN/f"), before);
    } else {
      EXPECT_FALSE(exists(dir.file("VORN/f")));
    }
  }
}

// A working file is fresh exactly when its bytes are the text of the
// version the check-in follows (LATEST here); its time plays no part.  Any
// other text is checked in, an older version's too, so that LATEST holds
// what was checked in last.
TEST(RevputTest, FreshExactlyWhenTheBytesAreTheFollowedVersionsText) {
  struct Case {
    const char* label;
    std::string text;
    int32_t mtime;
    std::string out;
  } cases[] = {
      {"LATEST's text and time", "v2 text\n", kT2, "<FRESH> f\n"},
      {"LATEST's text, a later time (touched)", "v2 text\n", kT2 + 3600, "<FRESH> f\n"},
      {"LATEST's text, an earlier time", "v2 text\n", kT1, "<FRESH> f\n"},
      {"an older version's text and time (rolled back)", "v1\n", kT1, "<IN> f(new)\n"},
      {"an older version's text, a later time", "v1\n", kT2 + 60, "<IN> f(new)\n"},
      {"LATEST's size and time, other bytes", "v2 TEXT\n", kT2, "<IN> f(new)\n"},
      {"empty", "", kT2, "<IN> f(new)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(two_versions(dir));
    const std::string before = dir.read_file("VORN/f");

    put_file(dir, "f", c.text, c.mtime);
    RunResult r = revput(dir, {"-v", "new", "f"});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, 0);
    if (c.out == "<FRESH> f\n") {
      EXPECT_EQ(dir.read_file("VORN/f"), before);
    } else {
      EXPECT_EQ(latest_of(dir.file("VORN/f")), "new");
      ::unlink(dir.file("f").c_str());
      RunResult got = testing::run_program(testing::bin_path("revget"), {"f"}, dir.path());
      EXPECT_EQ(got.out, "<OUT> f(new)\n");
      EXPECT_EQ(dir.read_file("f"), c.text);
    }
  }

  // Two edits of the same length within one second are two versions.
  TempDir dir;
  put_file(dir, "f", "a\n", kT1);
  EXPECT_EQ(revput(dir, {"f"}).out, "<IN> f(09.09.01)\n");
  put_file(dir, "f", "b\n", kT1);
  EXPECT_EQ(revput(dir, {"f"}).out, "<IN> f(09.09.01:1)\n");
}

// A roll-back with revget and a check-in makes the old text LATEST again: a
// plain check-out afterwards leaves the rolled-back file as it is.
TEST(RevputTest, RollBackIsCheckedIn) {
  TempDir dir;
  put_file(dir, "f", "one\n", 1600000000);
  ASSERT_EQ(revput(dir, {"-v", "A", "f"}).out, "<IN> f(A)\n");
  put_file(dir, "f", "two\n", 1600000100);
  ASSERT_EQ(revput(dir, {"-v", "B", "f"}).out, "<IN> f(B)\n");
  auto revget = [&](const std::vector<std::string>& args) {
    return testing::run_program(testing::bin_path("revget"), args, dir.path()).out;
  };
  ASSERT_EQ(revget({"-v", "A", "f"}), "<OUT> f(A)\n");

  RunResult r = revput(dir, {"-v", "C", "f"});
  EXPECT_EQ(r.out, "<IN> f(C)\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(latest_of(dir.file("VORN/f")), "C");
  EXPECT_EQ(revget({"f"}), "<FRESH> f\n");
  EXPECT_EQ(dir.read_file("f"), "one\n");
  // The same text again is nothing new.
  EXPECT_EQ(revput(dir, {"-v", "D", "f"}).out, "<FRESH> f\n");
}

// Files whose time changed but whose bytes did not (a sed -i that matched
// nothing) make no versions.
TEST(RevputTest, TouchedUnchangedFilesMakeNoVersions) {
  TempDir dir;
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    names.push_back("f" + std::to_string(i));
    put_file(dir, names.back(), "same\n", kT1);
  }
  ASSERT_EQ(revput(dir, names).status, 0);
  std::vector<std::string> before;
  for (const std::string& n : names) {
    before.push_back(dir.read_file("VORN/" + n));
    put_file(dir, n, "same\n", kT2);
  }
  RunResult r = revput(dir, names);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "<FRESH> f0\n<FRESH> f1\n<FRESH> f2\n");
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(dir.read_file("VORN/" + names[i]), before[i]);
}

// A modification time that the 32-bit version time cannot hold is refused,
// not stored wrapped: nothing is written, for a new rfile or an existing one.
TEST(RevputTest, RefusesTimesBeyondTheVersionTime) {
  const int64_t times[] = {int64_t{INT32_MAX} + 1, 2208988800 /* Jan 1 2040 */, int64_t{INT32_MIN} - 1,
                           -2208988800 /* Jan 1 1900 */};
  for (int64_t t : times) {
    SCOPED_TRACE(t);
    const std::string refused =
        "<ERR> f modification time outside Dec 13 1901 to Jan 19 2038, which a version time cannot hold\n";
    auto set_time = [](const TempDir& dir, int64_t when) {
      const struct timespec ts[2] = {{static_cast<time_t>(when), 0}, {static_cast<time_t>(when), 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, dir.file("f").c_str(), ts, 0), 0);
    };
    TempDir dir;
    ASSERT_TRUE(dir.write_file("f", "text\n"));
    set_time(dir, t);
    // Some file systems clamp what they cannot hold (ext4 ends at 1901).
    struct stat st;
    ASSERT_EQ(stat(dir.file("f").c_str(), &st), 0);
    if (st.st_mtim.tv_sec != t) continue;
    EXPECT_EQ(revput(dir, {"f"}).out, refused);
    EXPECT_FALSE(exists(dir.file("VORN")));

    put_file(dir, "f", "text\n", kT1);
    ASSERT_EQ(revput(dir, {"f"}).status, 0);
    const std::string before = dir.read_file("VORN/f");
    ASSERT_TRUE(dir.write_file("f", "changed text\n"));
    set_time(dir, t);
    EXPECT_EQ(revput(dir, {"f"}).out, refused);
    EXPECT_EQ(dir.read_file("VORN/f"), before);
  }
}

TEST(RevputTest, FindsTheRfileByTheSameRulesAsRevget) {
  struct Case {
    std::string working;
    std::vector<std::string> options;
    std::string rfile;
  };
  const std::vector<Case> cases = {
      {"f", {}, "VORN/f"},
      {"sub/f", {}, "sub/VORN/f"},
      {"sub/deeper/f", {}, "sub/deeper/VORN/f"},
      {"sub/f", {"-D", "repo"}, "repo/f"},
      {"sub/f", {"-r", "other/r.v"}, "other/r.v"},
      {"sub/f", {"-D", "repo", "-r", "other/r.v"}, "other/r.v"},
      {"sub/f", {"-r", "other/r.v", "-D", "repo"}, "other/r.v"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rfile);
    TempDir dir;
    put_file(dir, c.working, "text\n", kT1);
    std::vector<std::string> args = c.options;
    args.push_back(c.working);
    RunResult r = revput(dir, args);
    EXPECT_EQ(r.out, "<IN> " + c.working + "(09.09.01)\n");
    EXPECT_EQ(dir.read_file(c.rfile).substr(48, 5), "text\n");
    // No other rfile was made.
    if (c.rfile != "sub/VORN/f") {
      EXPECT_FALSE(exists(dir.file("sub/VORN")));
    }
  }

  // With -r, every working file goes to the one rfile.
  TempDir dir;
  put_file(dir, "a/f", "first\n", kT1);
  put_file(dir, "b/f", "second\n", kT2);
  RunResult r = revput(dir, {"-r", "one", "a/f", "b/f"});
  EXPECT_EQ(r.out, "<IN> a/f(09.09.01)\n<IN> b/f(09.10.01)\n");
  EXPECT_EQ(list_names(dir.file("one")),
            (std::vector<std::string>{"09.09.01", "09.10.01", "LATEST>09.10.01"}));
}

TEST(RevputTest, CommandLineErrorsPrintTheUsageLine) {
  const struct {
    std::vector<std::string> args;
    std::string why;  // the line before the usage line
  } cases[] = {
      {{}, "<ERR> no working file named\n"},
      {{"-q", "f"}, "<ERR> -q: unknown option\n"},
      {{"-v"}, "<ERR> -v: version argument expected\n"},
      {{"-o", "x", "f"}, "<ERR> -o x: not a domain number (0 to 2147483647)\n"},
      {{"-D"}, "<ERR> -D: VORN_dir argument expected\n"},
      {{"-v", "1.1"}, "<ERR> no working file named\n"},
      {{""}, "<ERR> no working file named\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    TempDir dir;
    put_file(dir, "f", "text\n", kT1);
    RunResult r = revput(dir, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.why + kUsage);
    EXPECT_FALSE(exists(dir.file("VORN")));
  }
}

TEST(RevputTest, OneFileFailingDoesNotStopTheOthers) {
  TempDir dir;
  put_file(dir, "ok", "fine\n", kT1);
  put_file(dir, "bad", "x\n", kT1);
  ASSERT_TRUE(dir.write_file("VORN/bad", "not an rfile at all"));
  std::filesystem::create_directory(dir.file("adir"));
  // A repository "directory" that is a plain file cannot hold the rfile.
  put_file(dir, "s/f", "x\n", kT1);
  ASSERT_TRUE(dir.write_file("s/VORN", "plain file"));
  put_file(dir, "after", "x\n", kT1);
  // An rfile whose base text runs past its end.
  put_file(dir, "cut", "y\n", kT1);
  RfileBuilder b;
  b.set_base("base text");
  b.add_table(RecordFields{.name = "1.1", .flags = VR_BASE, .mtime = kT1 - 5, .size = 9});
  const std::string cut = testing::cut_to(b.bytes(), 52);
  ASSERT_TRUE(dir.write_file("VORN/cut", cut));
  // Too large for 32-bit offsets (a sparse file, never read).
  ASSERT_TRUE(dir.write_file("huge", ""));
  ASSERT_EQ(truncate(dir.file("huge").c_str(), int64_t{3} << 30), 0);

  RunResult r = revput(dir, {"missing", "adir", "bad", "cut", "huge", "s/f", "ok", "", "after"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "<ERR> missing open\n"
            "<ERR> adir not a regular file\n"
            "<ERR> VORN/bad not a rfile\n"
            "<ERR> VORN/cut not a rfile\n"
            "<ERR> huge too large\n"
            "<ERR> s/VORN/f open\n"
            "<IN> ok(09.09.01)\n"
            "<ERR> empty file name\n"
            "<IN> after(09.09.01)\n");
  // Each failure line has its reason on standard error, in the same order.
  EXPECT_EQ(r.err,
            "revput: missing: No such file or directory\n"
            "revput: adir: Is a directory\n"
            "revput: VORN/bad: its header is not an rfile's\n"
            "revput: VORN/cut: its base text lies outside the file\n"
            "revput: huge: its rfile would pass the 2 GiB that rfile offsets address\n"
            "revput: s/VORN/f: Not a directory\n"
            "revput: '': an empty operand names no working file\n");
  EXPECT_EQ(dir.read_file("VORN/bad"), "not an rfile at all");
  EXPECT_EQ(dir.read_file("VORN/cut"), cut);
  EXPECT_FALSE(exists(dir.file("VORN/huge")));
  // The empty operand named no file; the one after it was checked in.
  EXPECT_EQ(dir.read_file("after"), "x\n");
  EXPECT_TRUE(exists(dir.file("VORN/after")));
}

TEST(RevputTest, CheckinReleasesTheMarkersOfItsName) {
  TempDir dir;
  put_file(dir, "f", "zero\n", kT1 - 10);
  ASSERT_EQ(revput(dir, {"-v", "v0", "f"}).status, 0);
  put_file(dir, "f", "one\n", kT1);
  ASSERT_EQ(revput(dir, {"-v", "v1", "f"}).status, 0);
  ASSERT_EQ(revmark(dir, {"-v", "v1", "rel", "f"}).out, "<MARK> f(rel<v1)\n");
  ASSERT_EQ(revmark(dir, {"keep", "f"}).out, "<MARK> f(keep<)\n");
  // A marker of the same text on another version, from another site and
  // user, set just now.  It does not hold this check-in, which follows v1.
  const int32_t now = static_cast<int32_t>(std::time(nullptr));
  RecordFields other{.name = "rel<v0", .flags = VR_INLINE | VR_MARKER, .mtime = now + 3600,
                   .ctime = now, .mode = 0100644, .uid = 7, .gid = 8, .ino = 77, .domain = 2};
  {
    plat::StreamPtr s(plat::kqopen(dir.file("VORN/f").c_str(), "a"));
    const std::string bytes = testing::record_bytes(testing::make_record(other));
    ASSERT_EQ(plat::kqwrite(s.get(), bytes.data(), bytes.size()), static_cast<ptrdiff_t>(bytes.size()));
  }
  ASSERT_EQ(list_names(dir.file("VORN/f")),
            (std::vector<std::string>{"LATEST>v1", "keep<", "rel<v0", "rel<v1", "v0", "v1"}));
  const size_t before = dir.read_file("VORN/f").size();

  put_file(dir, "f", "two\n", kT2);
  RunResult r = revput(dir, {"-v", "rel", "f"});
  EXPECT_EQ(r.out, "<IN> f(rel)\n");
  EXPECT_EQ(list_names(dir.file("VORN/f")),
            (std::vector<std::string>{"LATEST>rel", "keep<", "rel", "v0", "v1"}));

  // Behind the version and its alias: one release per marker, each with
  // the marker's name, domain and claim, already expired.
  std::vector<VersionRecord> added = records_at(dir.file("VORN/f"), static_cast<int64_t>(before));
  ASSERT_EQ(added.size(), 4u);
  std::vector<std::string> released;
  for (size_t i = 2; i < added.size(); ++i) {
    const VersionRecord& m = added[i];
    released.push_back(m.name());
    EXPECT_EQ(m.flags(), VR_INLINE | VR_MARKER | VR_RECORD_CHECKSUM);
    EXPECT_EQ(m.data_size(), 0);
    EXPECT_LT(m.st_mtime(), static_cast<int32_t>(std::time(nullptr)));
    EXPECT_GE(m.st_ctime(), now);
    if (std::string(m.name()) == "rel<v0") {
      EXPECT_EQ(m.domain(), 2);
      EXPECT_EQ(m.st_ino(), 77);
      EXPECT_EQ(m.st_uid(), 7);
    } else {
      EXPECT_EQ(m.domain(), current_domain_index());
      EXPECT_EQ(m.st_ino(), static_cast<int32_t>(getuid()));
    }
  }
  std::sort(released.begin(), released.end());
  EXPECT_EQ(released, (std::vector<std::string>{"rel<v0", "rel<v1"}));
}

TEST(RevputTest, LatestIsKeptInEveryDomain) {
  TempDir dir;
  const std::string rf = dir.file("VORN/f");
  put_file(dir, "f", "a\n", kT1);
  ASSERT_EQ(revput(dir, {"-o", "1", "-v", "a", "f"}).status, 0);
  put_file(dir, "f", "b\n", kT1 + 10);
  ASSERT_EQ(revput(dir, {"-o", "1", "-v", "b", "f"}).status, 0);
  put_file(dir, "f", "c\n", kT1 + 20);
  ASSERT_EQ(revput(dir, {"-o", "2", "-v", "c", "f"}).status, 0);
  put_file(dir, "f", "d\n", kT1 + 5);
  ASSERT_EQ(revput(dir, {"-o", "1", "-v", "d", "f"}).status, 0);

  // The check-in of d in domain 1 moved the LATEST of domain 2 along: every
  // LATEST stands for the newest check-in, even one with an older version
  // time, whichever of them a reader takes.
  EXPECT_EQ(list_names(rf), (std::vector<std::string>{"LATEST>d", "LATEST>d", "a", "b", "c", "d"}));
  for (int domain : {0, 1, 2}) {
    EXPECT_EQ(latest_alias(rf, domain), "d") << domain;
    EXPECT_EQ(latest_of(rf, domain), "d") << domain;
  }
  // Versions keep the domain they were checked in with; the LATEST aliases
  // of d's check-in keep theirs.
  const std::vector<VersionRecord> records = records_at(rf, header_of(rf).table_offset());
  ASSERT_EQ(records.size(), 10u);
  for (const VersionRecord& r : records) {
    const std::string name = r.name();
    if (name.rfind("LATEST>", 0) == 0) continue;
    EXPECT_EQ(r.domain(), name == "c" ? 2 : 1) << name;
  }
  EXPECT_STREQ(records[8].name(), "LATEST>d");
  EXPECT_EQ(records[8].domain(), 1);
  EXPECT_STREQ(records[9].name(), "LATEST>d");
  EXPECT_EQ(records[9].domain(), 2);
  EXPECT_EQ(records[9].st_mtime(), kT1 + 5);
}

// LATEST aliases of several domains: a checkout without -v, in any domain,
// gives the text checked in last, whichever LATEST the reader follows.
TEST(RevputTest, CheckoutWithoutVersionGivesTheLastCheckinOfAnyDomain) {
  constexpr int32_t kJan1 = 1577836800, kJan3 = 1578009600, kJan5 = 1578182400;  // 2020
  // The domains of three check-ins: "a" of Jan 1, "bb" of Jan 5, then "ccc"
  // of Jan 3.
  const std::vector<std::vector<std::string>> domains = {
      {"2", "3", "2"}, {"2", "3", "3"}, {"3", "2", "2"}, {"2", "2", "3"}};
  for (const std::vector<std::string>& d : domains) {
    SCOPED_TRACE(d[0] + d[1] + d[2]);
    TempDir dir;
    put_file(dir, "f", "a\n", kJan1);
    ASSERT_EQ(revput(dir, {"-o", d[0], "f"}).out, "<IN> f(01.01.20)\n");
    put_file(dir, "f", "bb\n", kJan5);
    ASSERT_EQ(revput(dir, {"-o", d[1], "f"}).out, "<IN> f(01.05.20)\n");
    put_file(dir, "f", "ccc\n", kJan3);
    ASSERT_EQ(revput(dir, {"-o", d[2], "f"}).out, "<IN> f(01.03.20)\n");

    for (const std::vector<std::string>& opts :
         std::vector<std::vector<std::string>>{{}, {"-o", "2"}, {"-o", "3"}}) {
      SCOPED_TRACE(opts.empty() ? "revget without -o" : "revget -o " + opts[1]);
      ASSERT_EQ(unlink(dir.file("f").c_str()), 0);
      std::vector<std::string> args = opts;
      args.push_back("f");
      RunResult r = testing::run_program(testing::bin_path("revget"), args, dir.path());
      EXPECT_EQ(r.out, "<OUT> f(01.03.20)\n");
      EXPECT_EQ(dir.read_file("f"), "ccc\n");
    }
  }
}

}  // namespace
}  // namespace vorn::revput_e2e
