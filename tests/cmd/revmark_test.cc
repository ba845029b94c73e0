// The revmark program run end to end: the markers it sets and releases,
// its refusals and command-line errors, and what a marker then means to
// revget for the holder and for other users.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/ids.h"
#include "platform/stream.h"
#include "platform/timefmt.h"
#include "store/diag.h"
#include "store/history/version_list.h"
#include "store/rfile/domain.h"
#include "store/rfile/rfile.h"
#include "tests/support/rfile_writer.h"
#include "tests/support/run.h"

namespace vorn {
namespace {

using testing::put_file;
using testing::RecordFields;
using testing::RunResult;
using testing::TempDir;

constexpr char kUsage[] =
    "Usage: revmark [-u] [-f] [-D VORN_dir] [-r rfile_path] [-e expiry] [-p mode] [-v version] text file_name ...\n";

constexpr int32_t kT1 = 1000000000;
constexpr int32_t kT2 = 1000086400;
constexpr int32_t kWeek = 7 * 24 * 3600;

// Users without passwd entries: their names print as their numbers.
constexpr uid_t kHolder = 54401;
constexpr uid_t kOther = 54402;

RunResult run(const char* program, const TempDir& dir, const std::vector<std::string>& args,
              uid_t as_uid = static_cast<uid_t>(-1)) {
  return testing::run_program(testing::bin_path(program), args, dir.path(), as_uid);
}


int32_t now() { return static_cast<int32_t>(std::time(nullptr)); }

// A working file f with versions v1 (base) and v2 in VORN/f.
void two_versions(const TempDir& dir) {
  put_file(dir, "f", "first\n", kT1);
  ASSERT_EQ(run("revput", dir, {"-v", "v1", "f"}).status, 0);
  put_file(dir, "f", "first\nsecond\n", kT2);
  ASSERT_EQ(run("revput", dir, {"-v", "v2", "f"}).status, 0);
}

// The records from offset to the end of the file.
std::vector<VersionRecord> records_from(const std::string& path, int64_t offset) {
  std::vector<VersionRecord> out;
  plat::StreamPtr s(plat::kqopen(path.c_str(), "r"));
  if (s == nullptr || plat::kqseek(s.get(), offset, 0) != offset) return out;
  VersionRecord r;
  while (read_record(s.get(), &r) != nullptr) out.push_back(r);
  return out;
}

// The names of the markers in the version list (expired ones are gone).
std::vector<std::string> live_markers(const std::string& path) {
  std::vector<std::string> out;
  VersionList list = testing::read_list_at(path);
  for (const VersionNode* n = list.get(); n != nullptr; n = n->next)
    if (n->record.is(VR_MARKER)) out.push_back(n->record.name());
  return out;
}

TEST(RevmarkTest, MarkRecordsTheHolderModeAndExpiry) {
  struct Case {
    std::vector<std::string> options;
    std::string text, marker;
    uint32_t mode;
    int32_t life;  // expiry - now, or
    int32_t expiry;  // a fixed expiry when life is 0
  };
  setenv("TZ", "UTC", 1);
  tzset();
  const int32_t fixed = static_cast<int32_t>(plat::tmdate("Jun 30 2030 10:20", nullptr, 0));
  ASSERT_GT(fixed, 0);
  const std::vector<Case> cases = {
      {{"-v", "v1"}, "edit", "edit<v1", 0100644, kWeek, 0},
      // Without -v the marker lies on every version.
      {{}, "edit", "edit<", 0100644, kWeek, 0},
      // An alias is followed to the version it stands for.
      {{"-v", "LATEST"}, "edit", "edit<v2", 0100644, kWeek, 0},
      {{"-p", "600", "-e", "+60", "-v", "v1"}, "t", "t<v1", 0100600, 60, 0},
      {{"-p", "0", "-v", "v2"}, "t", "t<v2", 0100000, kWeek, 0},
      {{"-e", "Jun 30 2030 10:20"}, "t", "t<", 0100644, 0, fixed},
      {{"-e", "Jun 30 2030 10:20:30  "}, "t", "t<", 0100644, 0, fixed + 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.marker);
    TempDir dir;
    two_versions(dir);
    const size_t before = dir.read_file("VORN/f").size();
    std::vector<std::string> args = c.options;
    args.push_back(c.text);
    args.push_back("f");
    const int32_t start = now();
    RunResult r = run("revmark", dir, args);
    const int32_t end = now();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "<MARK> f(" + c.marker + ")\n");

    std::vector<VersionRecord> added = records_from(dir.file("VORN/f"), static_cast<int64_t>(before));
    ASSERT_EQ(added.size(), 1u);
    const VersionRecord& m = added[0];
    EXPECT_STREQ(m.name(), c.marker.c_str());
    EXPECT_EQ(m.flags(), VR_INLINE | VR_MARKER | VR_RECORD_CHECKSUM);
    EXPECT_EQ(m.data_size(), 0);
    EXPECT_EQ(m.st_mode(), c.mode);
    EXPECT_EQ(m.st_uid(), static_cast<int32_t>(getuid()));
    EXPECT_EQ(m.st_gid(), static_cast<int32_t>(getgid()));
    EXPECT_EQ(m.st_ino(), static_cast<int32_t>(getuid()));
    EXPECT_EQ(m.domain(), current_domain_index());
    EXPECT_GE(m.st_ctime(), start);
    EXPECT_LE(m.st_ctime(), end);
    if (c.life != 0) {
      EXPECT_GE(m.st_mtime(), start + c.life);
      EXPECT_LE(m.st_mtime(), end + c.life);
    } else {
      EXPECT_EQ(m.st_mtime(), c.expiry);
    }
  }
}

// The version a marker lies on is chosen among versions: a live marker,
// whose expiry lies after every version time, is passed over.
TEST(RevmarkTest, MarksAVersionNeverAMarker) {
  TempDir dir;
  two_versions(dir);
  ASSERT_EQ(run("revmark", dir, {"-v", "v1", "edit", "f"}).out, "<MARK> f(edit<v1)\n");
  RunResult r = run("revmark", dir, {"-v", "LATEST+0", "review", "f"});
  EXPECT_EQ(r.out, "<MARK> f(review<v2)\n");
  r = run("revmark", dir, {"-v", "v2+1", "late", "f"});
  EXPECT_EQ(r.out, "Version v2+1 not found\n");
}

TEST(RevmarkTest, RefusalsLeaveTheRfileAlone) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int status = 1;  // every refusal is a failure
  };
  const std::string t254(254, 't');
  const std::vector<Case> cases = {
      {{"-v", "nope", "edit", "f"}, "Version nope not found\n"},
      // A text that itself selects a record cannot mark anything.
      {{"-v", "v1", "v2", "f"}, "Version v2 existed\n"},
      {{"LATEST", "f"}, "Version LATEST existed\n"},
      // A text that selection would read as an offset.
      {{"-v", "v1", "-", "f"}, "Marker text - refused: a leading '-' reads as an offset in a selection\n"},
      {{"-v", "v1", "1-2", "f"}, "Marker text 1-2 refused: '-' begins an offset in a selection\n"},
      // Releasing a text nobody marked.
      {{"-u", "edit", "f"}, "<ERR> f(edit) no marker\n"},
      // Texts no marker can hold are refused before any file is looked at.
      {{"-v", "v1", "a\nb", "f"}, "<ERR> marker text a\\012b holds a control character\n", 1},
      {{"tab\there", "f"}, "<ERR> marker text tab\\011here holds a control character\n", 1},
      {{"del\x7f", "f"}, "<ERR> marker text del\\177 holds a control character\n", 1},
      {{t254 + "t", "f"}, "<ERR> marker text too long: 255 characters, at most 254\n", 1},
      {{std::string(3000, 't'), "f"}, "<ERR> marker text too long: 3000 characters, at most 254\n", 1},
      // A text that fits, but not with the version's name.
      {{"-v", "v1", t254, "f"},
       "Marker " + t254.substr(0, 32) + "..." + t254.substr(0, 13) + "<v1 too long: 257 characters, a marker name "
       "holds at most 255\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    TempDir dir;
    two_versions(dir);
    const std::string before = dir.read_file("VORN/f");
    RunResult r = run("revmark", dir, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(dir.read_file("VORN/f"), before);
  }
}

TEST(RevmarkTest, ReleaseSupersedesTheOwnMarker) {
  TempDir dir;
  two_versions(dir);
  ASSERT_EQ(run("revmark", dir, {"-v", "v1", "edit", "f"}).out, "<MARK> f(edit<v1)\n");
  ASSERT_EQ(run("revmark", dir, {"-v", "v2", "other", "f"}).out, "<MARK> f(other<v2)\n");
  // Marking the same version under the same text again renews the claim.
  ASSERT_EQ(run("revmark", dir, {"-v", "v1", "edit", "f"}).out, "<MARK> f(edit<v1)\n");
  const size_t before = dir.read_file("VORN/f").size();

  RunResult r = run("revmark", dir, {"-u", "edit", "f"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "<UNMARK> f(edit<v1)\n");
  EXPECT_EQ(live_markers(dir.file("VORN/f")), std::vector<std::string>{"other<v2"});
  std::vector<VersionRecord> added = records_from(dir.file("VORN/f"), static_cast<int64_t>(before));
  ASSERT_EQ(added.size(), 1u);
  EXPECT_STREQ(added[0].name(), "edit<v1");
  EXPECT_LT(added[0].st_mtime(), now());
  EXPECT_EQ(added[0].st_ino(), static_cast<int32_t>(getuid()));

  EXPECT_EQ(run("revmark", dir, {"-u", "edit", "f"}).out, "<ERR> f(edit) no marker\n");
  // A marker on every version is released the same way.
  ASSERT_EQ(run("revmark", dir, {"all", "f"}).out, "<MARK> f(all<)\n");
  EXPECT_EQ(run("revmark", dir, {"-u", "all", "f"}).out, "<UNMARK> f(all<)\n");
  EXPECT_EQ(live_markers(dir.file("VORN/f")), std::vector<std::string>{"other<v2"});
}

// Appends a marker record as another writer would have set it.
void append_marker(const TempDir& dir, const RecordFields& rec_fields) {
  plat::StreamPtr s(plat::kqopen(dir.file("VORN/f").c_str(), "a"));
  ASSERT_NE(s, nullptr);
  const std::string bytes = testing::record_bytes(testing::make_record(rec_fields));
  ASSERT_EQ(plat::kqwrite(s.get(), bytes.data(), bytes.size()), static_cast<ptrdiff_t>(bytes.size()));
}

// A live marker "name" held by this user (st_ino is the claim), set now.
RecordFields own_marker(const std::string& name, int32_t domain) {
  const int32_t uid = static_cast<int32_t>(getuid());
  return RecordFields{.name = name, .flags = VR_INLINE | VR_MARKER, .mtime = now() + 3600,
                    .ctime = now(), .uid = uid, .gid = static_cast<int32_t>(getgid()),
                    .ino = uid, .domain = domain};
}

// -u releases this user's own marker of the text, whatever other users
// set later with the same text.
TEST(RevmarkTest, ReleaseFindsTheOwnMarkerBehindAnotherUsersLaterOne) {
  TempDir dir;
  two_versions(dir);
  ASSERT_EQ(run("revmark", dir, {"-v", "v1", "edit", "f"}).out, "<MARK> f(edit<v1)\n");
  RecordFields theirs = own_marker("edit<v2", current_domain_index());
  theirs.ino = theirs.uid = static_cast<int32_t>(getuid()) + 77;
  theirs.ctime = now() + 60;
  append_marker(dir, theirs);
  const size_t before = dir.read_file("VORN/f").size();

  EXPECT_EQ(run("revmark", dir, {"-u", "edit", "f"}).out, "<UNMARK> f(edit<v1)\n");
  EXPECT_EQ(live_markers(dir.file("VORN/f")), std::vector<std::string>{"edit<v2"});
  std::vector<VersionRecord> added = records_from(dir.file("VORN/f"), static_cast<int64_t>(before));
  ASSERT_EQ(added.size(), 1u);
  EXPECT_STREQ(added[0].name(), "edit<v1");
  EXPECT_EQ(added[0].flags(), VR_INLINE | VR_MARKER | VR_RECORD_CHECKSUM);
  EXPECT_EQ(added[0].st_ino(), static_cast<int32_t>(getuid()));
}

// The release is the marker's own name and domain: a version part that
// reads as an expression, or a marker set in another domain, is released
// all the same.
TEST(RevmarkTest, ReleaseSupersedesTheMarkerByItsNameAndDomain) {
  const struct {
    const char* name;
    int32_t domain;  // 0: this host's
  } cases[] = {
      {"edit<v2-1", 0}, {"edit<v1+1", 0}, {"edit<zz/v1", 0}, {"edit<v[1", 0},
      {"edit<v1", 2},   {"edit<", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " domain " + std::to_string(c.domain));
    TempDir dir;
    two_versions(dir);
    const int32_t domain = c.domain != 0 ? c.domain : current_domain_index();
    append_marker(dir, own_marker(c.name, domain));
    ASSERT_EQ(live_markers(dir.file("VORN/f")), std::vector<std::string>{c.name});
    const size_t before = dir.read_file("VORN/f").size();

    RunResult r = run("revmark", dir, {"-u", "edit", "f"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("<UNMARK> f(") + c.name + ")\n");
    EXPECT_EQ(live_markers(dir.file("VORN/f")), std::vector<std::string>{});
    std::vector<VersionRecord> added = records_from(dir.file("VORN/f"), static_cast<int64_t>(before));
    EXPECT_EQ(added.size(), 1u);
    if (added.size() != 1) continue;
    EXPECT_STREQ(added[0].name(), c.name);
    EXPECT_EQ(added[0].domain(), domain);
    EXPECT_EQ(added[0].st_ino(), static_cast<int32_t>(getuid()));
    EXPECT_LT(added[0].st_mtime(), now());
  }
}

// Another user's marker is released only on request (-f -u), and then only
// by root or the rfile's owner, with a line that says whose it was.
TEST(RevmarkTest, AnotherUsersMarkerNeedsForce) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  constexpr uid_t kThird = 54403;
  const std::string holder = plat::fmtuid(static_cast<int>(kHolder));
  const std::string not_theirs =
      "<ERR> f(edit<v1) held by " + holder + ": only " + holder + ", or root with -f, may release it\n";
  const std::string released = "<UNMARK> f(edit<v1)\n<FORCED> f(edit<v1) was held by " + holder + "\n";
  const struct {
    const char* label;
    uid_t as;  // static_cast<uid_t>(-1): root
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {"root without -f", static_cast<uid_t>(-1), {"-u", "edit", "f"}, not_theirs},
      {"root with -f", static_cast<uid_t>(-1), {"-f", "-u", "edit", "f"}, released},
      {"the rfile's owner without -f", kOther, {"-u", "edit", "f"}, not_theirs},
      {"the rfile's owner with -f", kOther, {"-f", "-u", "edit", "f"}, released},
      {"another user with -f", kThird, {"-f", "-u", "edit", "f"}, not_theirs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    two_versions(dir);
    ASSERT_EQ(chmod(dir.file("VORN/f").c_str(), 0666), 0);
    ASSERT_EQ(chown(dir.file("VORN/f").c_str(), kOther, kOther), 0);
    ASSERT_EQ(run("revmark", dir, {"-v", "v1", "edit", "f"}, kHolder).out, "<MARK> f(edit<v1)\n");
    const std::string before = dir.read_file("VORN/f");

    RunResult r = run("revmark", dir, c.args, c.as);
    EXPECT_EQ(r.out, c.out);
    if (c.out == released) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(live_markers(dir.file("VORN/f")), std::vector<std::string>{});
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "revmark: f: the marker is " + holder + "'s; " + holder +
                           " may release it, or the owner of VORN/f or root with -f -u\n");
      EXPECT_EQ(dir.read_file("VORN/f"), before);
    }
  }

  // Root is held by the marker when it sets one of its own.
  TempDir dir;
  two_versions(dir);
  ASSERT_EQ(chmod(dir.file("VORN/f").c_str(), 0666), 0);
  ASSERT_EQ(run("revmark", dir, {"-v", "v1", "edit", "f"}, kHolder).out, "<MARK> f(edit<v1)\n");
  EXPECT_EQ(run("revmark", dir, {"-v", "v1", "edit", "f"}).out,
            "Version v1 has been checkout by " + holder + " and marked as edit: only " + holder +
                ", or root with -f, may mark it\n");
}

// While another user's marker lies on the version a check-in follows, the
// check-in is refused, root's too; the holder's own goes through and
// frees the version for the others.
TEST(RevmarkTest, AMarkerOnTheFollowedVersionHoldsOtherUsersCheckins) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  TempDir dir;
  two_versions(dir);
  ASSERT_EQ(chmod(dir.file("VORN/f").c_str(), 0666), 0);
  for (const auto& [sub, uid] : std::vector<std::pair<std::string, uid_t>>{{"h", kHolder}, {"o", kOther}}) {
    std::filesystem::create_directory(dir.file(sub));
    ASSERT_EQ(chown(dir.file(sub).c_str(), uid, uid), 0);
  }
  auto edit = [&](const std::string& path, const std::string& text, int32_t t, uid_t uid) {
    ASSERT_TRUE(dir.write_file(path, text, t));
    ASSERT_EQ(chown(dir.file(path).c_str(), uid, uid), 0);
  };
  auto put = [&](const std::string& path, std::vector<std::string> extra, uid_t uid) {
    std::vector<std::string> args = {"-r", "VORN/f"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(path);
    return run("revput", dir, args, uid);
  };
  const std::string holder = plat::fmtuid(static_cast<int>(kHolder));

  // A marker on an older version does not hold a check-in over LATEST.
  ASSERT_EQ(run("revmark", dir, {"-v", "v1", "old", "f"}, kHolder).out, "<MARK> f(old<v1)\n");
  edit("o/f", "first\nsecond\nother's\n", kT2 + 10, kOther);
  ASSERT_EQ(put("o/f", {"-v", "o1"}, kOther).out, "<IN> o/f(o1)\n");

  // The holder marks LATEST for editing; the other user, and root, are held.
  ASSERT_EQ(run("revmark", dir, {"-v", "LATEST", "fix", "f"}, kHolder).out, "<MARK> f(fix<o1)\n");
  const std::string held = "<ERR> o/f: o1 is marked as fix by " + holder + ", not checked in\n";
  const std::string before = dir.read_file("VORN/f");
  edit("o/f", "first\nsecond\nother's 2\n", kT2 + 20, kOther);
  for (const auto& extra : std::vector<std::vector<std::string>>{{}, {"-v", "o2"}, {"-v", "fix"}}) {
    RunResult r = put("o/f", extra, kOther);
    EXPECT_EQ(r.out, held);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("revput: o/f: " + holder + " holds the marker fix<o1 in VORN/f"), std::string::npos)
        << r.err;
  }
  put_file(dir, "f", "root's\n", kT2 + 30);
  EXPECT_EQ(run("revput", dir, {"f"}).out, "<ERR> f: o1 is marked as fix by " + holder + ", not checked in\n");
  // A file that is the followed version's text is nothing to check in,
  // marker or not.
  edit("o/f", "first\nsecond\nother's\n", kT2 + 25, kOther);
  EXPECT_EQ(put("o/f", {}, kOther).out, "<FRESH> o/f\n");
  EXPECT_EQ(dir.read_file("VORN/f"), before);

  // The holder checks in over the version their marker names, which
  // releases it; LATEST keeps the other user's o1 under the holder's
  // change, and the other user may check in again.
  edit("h/f", "first\nsecond\nother's\nholder's\n", kT2 + 40, kHolder);
  EXPECT_EQ(put("h/f", {"-v", "fix"}, kHolder).out, "<IN> h/f(fix)\n");
  EXPECT_EQ(live_markers(dir.file("VORN/f")), std::vector<std::string>{"old<v1"});
  EXPECT_EQ(put("o/f", {"-v", "o2"}, kOther).out, "<IN> o/f(o2)\n");
}

TEST(RevmarkTest, CommandLineErrorsPrintTheUsageLine) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;  // printed before the usage line, if any
  };
  const std::vector<Case> cases = {
      {{}, "<ERR> no marker text named\n"},
      {{"edit"}, "<ERR> no working file named\n"},
      {{"", "f"}, "<ERR> no marker text named\n"},
      {{"edit", ""}, "<ERR> no working file named\n"},
      {{"-q", "edit", "f"}, "<ERR> -q: unknown option\n"},
      {{"-v"}, "<ERR> -v: version argument expected\n"},
      {{"-e"}, "<ERR> -e: expiry argument expected\n"},
      {{"-e", "tomorrow", "edit", "f"}, "<ERR> -e tomorrow: unreadable date\n"},
      {{"-e", "Jun 30", "edit", "f"}, "<ERR> -e Jun 30: unreadable date\n"},
      {{"-e", "Jun 30 10:20 x", "edit", "f"}, "<ERR> -e Jun 30 10:20 x: unreadable date\n"},
      {{"-e", "+", "edit", "f"}, "<ERR> -e +: unreadable date\n"},
      {{"-e", "+1x", "edit", "f"}, "<ERR> -e +1x: unreadable date\n"},
      // Well-formed, but out of range, no such date, or in the past.
      {{"-e", "+99999999999", "edit", "f"},
       "<ERR> -e +99999999999: out of range: an expiry must lie before Jan 19 2038 03:14:08 UTC\n"},
      {{"-e", "+2147483647", "edit", "f"},
       "<ERR> -e +2147483647: out of range: an expiry must lie before Jan 19 2038 03:14:08 UTC\n"},
      {{"-e", "Jun 30 2040 10:20", "edit", "f"},
       "<ERR> -e Jun 30 2040 10:20: out of range: an expiry must lie before Jan 19 2038 03:14:08 UTC\n"},
      {{"-e", "Feb 30 2030 10:20", "edit", "f"}, "<ERR> -e Feb 30 2030 10:20: no such date or time\n"},
      {{"-e", "Jun 30 2030 25:20", "edit", "f"}, "<ERR> -e Jun 30 2030 25:20: no such date or time\n"},
      {{"-e", "Jun 30 1960 10:20", "edit", "f"}, "<ERR> -e Jun 30 1960 10:20: expiry is not in the future\n"},
      {{"-e", "Foo 30 2030 10:20", "edit", "f"}, "<ERR> -e Foo 30 2030 10:20: unreadable date\n"},
      {{"-e", "+0", "edit", "f"}, "<ERR> -e +0: expiry is not in the future\n"},
      {{"-e", "Jun 30 2001 10:20", "edit", "f"},
       "<ERR> -e Jun 30 2001 10:20: expiry is not in the future\n"},
      {{"-u", "-e", "Jun 30 1997 10:20:00", "edit", "f"},
       "<ERR> -e Jun 30 1997 10:20:00: expiry is not in the future\n"},
      {{"-p", "8", "edit", "f"}, "<ERR> -p 8: not an octal mode\n"},
      {{"-p", "1777", "edit", "f"}, "<ERR> -p 1777: not an octal mode\n"},
      {{"-p", "", "edit", "f"}, "<ERR> -p : not an octal mode\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    TempDir dir;
    two_versions(dir);
    const std::string before = dir.read_file("VORN/f");
    RunResult r = run("revmark", dir, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.first_line + kUsage);
    EXPECT_EQ(dir.read_file("VORN/f"), before);
  }
}

TEST(RevmarkTest, OneFileFailingDoesNotStopTheOthers) {
  TempDir dir;
  two_versions(dir);
  ASSERT_TRUE(dir.write_file("VORN/bad", "no rfile"));
  std::filesystem::create_directory(dir.file("VORN/adir"));
  put_file(dir, "sub/g", "x\n", kT1);
  ASSERT_EQ(run("revput", dir, {"-v", "g1", "sub/g"}).status, 0);
  put_file(dir, "new/h", "x\n", kT1);

  RunResult r = run("revmark", dir, {"-v", "v1", "edit", "missing", "bad", "adir", "new/h", "", "f", "sub/g"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "<ERR> VORN/missing open\n"
            "<ERR> VORN/bad not a rfile\n"
            "<ERR> VORN/adir not a rfile\n"
            "<ERR> new/VORN/h open\n"
            "<ERR> empty file name\n"
            "<MARK> f(edit<v1)\n"
            "Version v1 not found\n");
  // Each failure line has its reason on standard error, in the same order.
  EXPECT_EQ(r.err,
            "revmark: VORN/missing: no rfile: check the file in with revput first\n"
            "revmark: VORN/bad: its header is not an rfile's\n"
            "revmark: VORN/adir: Is a directory\n"
            "revmark: new/VORN/h: no VORN directory in new: check the file in with revput first\n"
            "revmark: '': an empty operand names no working file\n"
            "revmark: sub/VORN/g: the expression v1 selects no version in it (revlist lists them)\n");
  EXPECT_EQ(live_markers(dir.file("sub/VORN/g")), std::vector<std::string>{});

  // Without a VORN directory at all.
  TempDir empty;
  put_file(empty, "f", "x\n", kT1);
  RunResult none = run("revmark", empty, {"edit", "f"});
  EXPECT_EQ(none.out, "<ERR> VORN/f open\n");
  EXPECT_EQ(none.err, "revmark: VORN/f: no VORN directory here: check the file in with revput first\n");
}

// A user who may not write the rfile is told so.
TEST(RevmarkTest, ARfileThatCannotBeWrittenSaysWhy) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir dir;
  two_versions(dir);
  ASSERT_EQ(chmod(dir.file("VORN/f").c_str(), 0644), 0);
  RunResult r = run("revmark", dir, {"edit", "f"}, kOther);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "<ERR> VORN/f open\n");
  EXPECT_EQ(r.err, "revmark: VORN/f: Permission denied\n");
}

// -D and -r find the rfile as they do for revput: a file checked in with
// -D is marked and released with the same -D, or -r naming its rfile.
TEST(RevmarkTest, DirAndRfileOptionsFindTheRfileAsRevputDoes) {
  TempDir dir;
  put_file(dir, "w/f", "one\n", kT1);
  ASSERT_EQ(run("revput", dir, {"-D", "store", "-v", "v1", "w/f"}).out, "<IN> w/f(v1)\n");
  ASSERT_FALSE(std::filesystem::exists(dir.file("w/VORN")));

  EXPECT_EQ(run("revmark", dir, {"-D", "store", "-v", "v1", "edit", "w/f"}).out, "<MARK> w/f(edit<v1)\n");
  EXPECT_EQ(live_markers(dir.file("store/f")), std::vector<std::string>{"edit<v1"});
  EXPECT_EQ(run("revmark", dir, {"-r", "store/f", "-u", "edit", "w/f"}).out, "<UNMARK> w/f(edit<v1)\n");
  EXPECT_EQ(live_markers(dir.file("store/f")), std::vector<std::string>{});
  // -r wins over -D, as in revput.
  EXPECT_EQ(run("revmark", dir, {"-D", "nowhere", "-r", "store/f", "-v", "v1", "again", "w/f"}).out,
            "<MARK> w/f(again<v1)\n");
  // Without them the rfile beside the file is looked for.
  EXPECT_EQ(run("revmark", dir, {"-v", "v1", "edit", "w/f"}).out, "<ERR> w/VORN/f open\n");
}

// The holder and other users check out a marked version; checking in a
// version named as the marker's text releases the marker.
TEST(RevmarkTest, MarkerGovernsCheckoutUntilCheckinOfItsText) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  TempDir dir;
  two_versions(dir);
  ASSERT_EQ(chmod(dir.file("VORN/f").c_str(), 0666), 0);
  for (const auto& [sub, uid] : std::vector<std::pair<std::string, uid_t>>{
           {"h", kHolder}, {"o", kOther}, {"o1", kOther}, {"o2", kOther}}) {
    std::filesystem::create_directory(dir.file(sub));
    ASSERT_EQ(chown(dir.file(sub).c_str(), uid, uid), 0);
  }
  const std::string holder = plat::fmtuid(static_cast<int>(kHolder));
  auto checkout = [&](const std::string& path, uid_t uid, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-r", "VORN/f"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(path);
    return run("revget", dir, args, uid).out;
  };

  ASSERT_EQ(run("revmark", dir, {"-v", "v2", "edit", "f"}, kHolder).out, "<MARK> f(edit<v2)\n");

  // The marker expires after every version time, yet the newest version is
  // still found through LATEST.
  EXPECT_EQ(checkout("h/f", kHolder),
            "<Warnning>Version v2 has been checkout by " + holder + " and marked as edit\n"
            "<OUT> h/f(v2)\n");
  EXPECT_EQ(dir.read_file("h/f"), "first\nsecond\n");
  EXPECT_EQ(checkout("o/f", kOther),
            "<Warnning>Version v2 has been checkout by " + holder +
                " and marked as edit, only read is allowed\n"
                "<OUT> o/f(v2)\n");

  // Others may not even read under mode 0600.
  ASSERT_EQ(run("revmark", dir, {"-p", "0600", "-v", "v1", "lock", "f"}, kHolder).out,
            "<MARK> f(lock<v1)\n");
  EXPECT_EQ(checkout("o1/f", kOther, {"-v", "v1"}),
            "<ERR>Version v1 has been checkout by " + holder +
                " and marked as lock, no checkout is allowed\n");
  EXPECT_FALSE(std::filesystem::exists(dir.file("o1/f")));

  // The holder checks the edited file in as "edit": v2 is free again.
  ASSERT_TRUE(dir.write_file("h/f", "first\nsecond\nthird\n"));
  utimbuf times{kT2 + 100, kT2 + 100};
  ASSERT_EQ(utime(dir.file("h/f").c_str(), &times), 0);
  EXPECT_EQ(run("revput", dir, {"-r", "VORN/f", "-v", "edit", "h/f"}, kHolder).out,
            "<IN> h/f(edit)\n");
  EXPECT_EQ(checkout("o2/f", kOther, {"-v", "v2"}), "<OUT> o2/f(v2)\n");
  EXPECT_EQ(checkout("o2/f", kOther), "<OUT> o2/f(edit)\n");
  EXPECT_EQ(dir.read_file("o2/f"), "first\nsecond\nthird\n");
  // The marker of another text stays.
  EXPECT_EQ(live_markers(dir.file("VORN/f")), std::vector<std::string>{"lock<v1"});
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

// A user whom root's marker refuses cannot get the text through the other
// programs: not by a marker of their own on the version, not by releasing
// root's marker with -f, not by a check-in named after its text.
TEST(RevmarkTest, AMarkerHeldByAnotherUserHolds) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir dir;
  two_versions(dir);
  ASSERT_EQ(chmod(dir.file("VORN/f").c_str(), 0666), 0);
  std::filesystem::create_directory(dir.file("o"));
  ASSERT_EQ(chown(dir.file("o").c_str(), kOther, kOther), 0);
  const std::string root = plat::fmtuid(0);
  const std::string refused = "<ERR>Version v2 has been checkout by " + root +
                              " and marked as embargo, no checkout is allowed\n";
  auto checkout = [&] { return run("revget", dir, {"-r", "VORN/f", "-v", "v2", "o/f"}, kOther).out; };

  ASSERT_EQ(run("revmark", dir, {"-p", "0600", "-v", "v2", "embargo", "f"}).out, "<MARK> f(embargo<v2)\n");
  ASSERT_EQ(checkout(), refused);

  // 1. A marker of one's own beside it, with or without -f.
  const std::string held = "Version v2 has been checkout by " + root + " and marked as embargo: only " + root +
                           ", or root with -f, may mark it\n";
  EXPECT_EQ(run("revmark", dir, {"-p", "0666", "-v", "v2", "mine", "f"}, kOther).out, held);
  EXPECT_EQ(run("revmark", dir, {"-f", "-p", "0666", "-v", "v2", "mine", "f"}, kOther).out, held);
  // A marker on every version meets it too.
  EXPECT_EQ(run("revmark", dir, {"-p", "0666", "all", "f"}, kOther).out, held);
  EXPECT_EQ(checkout(), refused);

  // 2. Releasing root's marker.
  const std::string not_theirs = "<ERR> f(embargo<v2) held by " + root + ": only " + root +
                                 ", or root with -f, may release it\n";
  EXPECT_EQ(run("revmark", dir, {"-f", "-u", "embargo", "f"}, kOther).out, not_theirs);
  EXPECT_EQ(run("revmark", dir, {"-u", "embargo", "f"}, kOther).out, not_theirs);
  EXPECT_EQ(live_markers(dir.file("VORN/f")), std::vector<std::string>{"embargo<v2"});

  // 3. A check-in named after the marker's text: it would follow v2, which
  // the marker holds, so it is refused and the marker stays.
  ASSERT_TRUE(dir.write_file("o/w", "theirs\n"));
  ASSERT_EQ(chown(dir.file("o/w").c_str(), kOther, kOther), 0);
  const std::string before = dir.read_file("VORN/f");
  RunResult put = run("revput", dir, {"-r", "VORN/f", "-v", "embargo", "o/w"}, kOther);
  EXPECT_EQ(put.out, "<ERR> o/w: v2 is marked as embargo by " + root + ", not checked in\n");
  EXPECT_EQ(put.status, 1);
  EXPECT_EQ(dir.read_file("VORN/f"), before);
  EXPECT_EQ(live_markers(dir.file("VORN/f")), std::vector<std::string>{"embargo<v2"});
  EXPECT_EQ(checkout(), refused);

  // Root is held by another user's marker too, and may override it with
  // -f; a check-in by root releases every marker of its text.
  ASSERT_EQ(run("revmark", dir, {"-v", "v1", "review", "f"}, kOther).out, "<MARK> f(review<v1)\n");
  const std::string other = plat::fmtuid(static_cast<int>(kOther));
  EXPECT_EQ(run("revmark", dir, {"-v", "v1", "lift", "f"}).out,
            "Version v1 has been checkout by " + other + " and marked as review: only " + other +
                ", or root with -f, may mark it\n");
  EXPECT_EQ(run("revmark", dir, {"-f", "-v", "v1", "lift", "f"}).out, "<MARK> f(lift<v1)\n");
  put_file(dir, "f", "root's text\n", kT2 + 500);
  EXPECT_EQ(run("revput", dir, {"-v", "review", "f"}).out, "<IN> f(review)\n");
  EXPECT_EQ(live_markers(dir.file("VORN/f")), (std::vector<std::string>{"embargo<v2", "lift<v1"}));
}

}  // namespace
}  // namespace vorn
