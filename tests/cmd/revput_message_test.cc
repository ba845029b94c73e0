// revput's check-in notes: the message of -m and -F, the author recorded
// with every version, and both kept through packing and replicas.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "store/rfile/record_note.h"
#include "store/rfile/rfile_write.h"
#include "tests/cmd/revput_fixture.h"

namespace vorn::revput_e2e {
namespace {

// The version records of the rfile at path, in list order.
std::vector<VersionRecord> versions_of(const std::string& path) {
  std::vector<VersionRecord> out;
  VersionList list = testing::read_list_at(path);
  for (const VersionNode* n = list.get(); n != nullptr; n = n->next)
    if (!n->record.is(VR_ALIAS) && !n->record.is(VR_MARKER)) out.push_back(copy_record(n->record));
  return out;
}

CheckinNote note_of(const std::string& path, const std::string& name) {
  for (const VersionRecord& r : versions_of(path))
    if (name == r.name()) return read_note(r);
  ADD_FAILURE() << "no version " << name << " in " << path;
  return {};
}

// A shell line run in dir (for what needs standard input).
RunResult sh(const TempDir& dir, const std::string& line) {
  return testing::run_program("/bin/sh", {"-c", line}, dir.path());
}

// Every way of giving the message, on the first check-in and on a later
// one: the message as it is stored.
TEST(RevputMessageTest, EveryWayOfGivingTheMessage) {
  const std::string revput_path = testing::bin_path("revput");
  struct Case {
    const char* what;
    std::string message_file;  // written to "msg" when not empty
    std::string command;       // revput's options, run by the shell
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"-m", "", "-m 'fix the parser'", "fix the parser"},
      {"-m keeps its newlines", "", "-m \"$(printf 'one\\ntwo')\"", "one\ntwo"},
      {"-m with an empty text is no message", "", "-m ''", ""},
      {"-F file, its last newlines taken off", "line 1\nline 2\n\n", "-F msg", "line 1\nline 2"},
      {"-F file keeps blank lines inside", "a\n\nb\n", "-F msg", "a\n\nb"},
      {"-F - reads standard input", "", "-F - < /dev/null", ""},
      {"-F - from a pipe", "", "-F -", "piped\ntext"},
      {"no option", "", "", ""},
  };
  for (const Case& c : cases) {
    for (const bool first : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (first ? ", first check-in" : ", later check-in"));
      TempDir dir;
      if (!first) {
        put_file(dir, "f", "zero\n", kT1);
        ASSERT_EQ(revput(dir, {"-v", "v0", "f"}).status, 0);
      }
      put_file(dir, "f", "one\n", kT2);
      if (!c.message_file.empty()) {
        ASSERT_TRUE(dir.write_file("msg", c.message_file));
      }
      std::string line = "'" + revput_path + "' -v v1 " + c.command + " f";
      if (std::string(c.what) == "-F - from a pipe") line = "printf 'piped\\ntext\\n' | " + line;
      const RunResult r = sh(dir, line);
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(r.out, "<IN> f(v1)\n");
      const CheckinNote note = note_of(dir.file("VORN/f"), "v1");
      EXPECT_EQ(note.message, c.stored);
      EXPECT_EQ(note.author.kind, Author::Kind::kUid);
      EXPECT_EQ(note.author.uid, static_cast<int32_t>(::getuid()));
    }
  }
}

// A message that cannot be taken: the run, or that file's check-in, is
// refused with a line that says why, a reason on standard error, and
// nothing written.  A long message is never cut.
TEST(RevputMessageTest, RefusedMessagesWriteNothing) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"both -m and -F", {"-m", "x", "-F", "msg", "f"},
       "<ERR> -m and -F: give the message one way\n" + std::string(kUsage),
       "revput: msg: -m and -F: give the message one way\n"},
      {"-F names no file", {"-F", "missing", "f"},
       "<ERR> -F missing: the message cannot be read\n" + std::string(kUsage),
       "revput: missing: No such file or directory\n"},
      {"-F names a directory", {"-F", "sub", "f"},
       "<ERR> -F sub: the message cannot be read\n" + std::string(kUsage),
       "revput: sub: Is a directory\n"},
      {"a NUL in the message", {"-F", "nul", "f"},
       "<ERR> the message holds a NUL byte\n" + std::string(kUsage),
       "revput: nul: the message holds a NUL byte\n"},
      {"one byte more than the record holds beside name v1", {"-v", "v1", "-m", std::string(245, 'x'), "f"},
       "<ERR> f(v1) message too long: 245 bytes, at most 244\n",
       "revput: f: the message shares the version record's 360 bytes with the version name and the author; "
       "shorten it, or the name (-v)\n"},
      {"a long name leaves less room", {"-v", std::string(200, 'n'), "-m", std::string(47, 'x'), "f"},
       "<ERR> f(" + std::string(200, 'n') + ") message too long: 47 bytes, at most 46\n",
       "revput: f: the message shares the version record's 360 bytes with the version name and the author; "
       "shorten it, or the name (-v)\n"},
  };
  for (const Case& c : cases) {
    for (const bool first : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (first ? ", first check-in" : ", later check-in"));
      TempDir dir;
      ASSERT_TRUE(dir.write_file("msg", "the reason\n"));
      ASSERT_TRUE(dir.write_file("nul", std::string("a\0b", 3)));
      ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0755), 0);
      if (!first) {
        put_file(dir, "f", "zero\n", kT1);
        ASSERT_EQ(revput(dir, {"-v", "v0", "f"}).status, 0);
      }
      const std::string before = dir.read_file("VORN/f");
      put_file(dir, "f", "one\n", kT2);
      const RunResult r = revput(dir, c.args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(dir.read_file("VORN/f"), before);
      if (first) {
        EXPECT_FALSE(exists(dir.file("VORN/f")));
      }
    }
  }
  // The largest message that fits goes in whole.
  TempDir dir;
  put_file(dir, "f", "one\n", kT1);
  ASSERT_EQ(revput(dir, {"-v", "v1", "-m", std::string(244, 'x'), "f"}).status, 0);
  EXPECT_EQ(note_of(dir.file("VORN/f"), "v1").message, std::string(244, 'x'));
}

// The author is the user who checks in, not the working file's owner (the
// owner stays in the stat block, where a check-out restores it).
TEST(RevputMessageTest, AuthorIsTheRealUserNotTheFilesOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file another owner and run as another user";
  constexpr uid_t kOther = 4711;
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  put_file(dir, "f", "one\n", kT1);
  ASSERT_EQ(::chown(dir.file("f").c_str(), kOther, kOther), 0);
  ASSERT_EQ(revput(dir, {"-v", "v1", "-m", "by root", "f"}).status, 0);
  ASSERT_EQ(::chmod(dir.file("VORN").c_str(), 0777), 0);
  ASSERT_EQ(::chmod(dir.file("VORN/f").c_str(), 0666), 0);
  put_file(dir, "f", "two\n", kT2);
  ASSERT_EQ(::chown(dir.file("f").c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(dir.file("f").c_str(), 0644), 0);
  const RunResult r = testing::run_program(testing::bin_path("revput"), {"-v", "v2", "-m", "by 4711", "f"},
                                           dir.path(), kOther);
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  const std::vector<VersionRecord> v = versions_of(dir.file("VORN/f"));
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].st_uid(), static_cast<int32_t>(kOther));
  EXPECT_EQ(read_note(v[0]).author.uid, 0);
  EXPECT_EQ(v[1].st_uid(), 0);
  EXPECT_EQ(read_note(v[1]).author.uid, static_cast<int32_t>(kOther));
}

// Lines that share nothing with another seed's, so each version's delta is
// about as large as its text and the appended area soon gets packed.
std::string lines(unsigned seed, int n) {
  std::mt19937 rng(seed);
  std::string out;
  for (int i = 0; i < n; ++i) out += "line " + std::to_string(i) + ": " + std::to_string(rng()) + "\n";
  return out;
}

// Packing moves the records and rewrites the rfile; replicas copy it.
// Every version's author and message stay, in the rfile and in the copy.
TEST(RevputMessageTest, NotesSurvivePackingAndReplicas) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("VORN").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.file("VORN/REPLICA").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.file("VORN/REPLICA/copy").c_str(), 0755), 0);
  constexpr int kVersions = 4;
  for (int i = 0; i < kVersions; ++i) {
    put_file(dir, "f", lines(static_cast<unsigned>(i), 5000), kT1 + i * 100);
    const RunResult r = revput(dir, {"-v", "v" + std::to_string(i), "-m", "message " + std::to_string(i), "f"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  const std::string rfile = dir.file("VORN/f");
  // Packed: the records of the appended area no longer carry their deltas.
  bool packed = false;
  for (const VersionRecord& r : versions_of(rfile))
    if (!r.is(VR_BASE) && !r.is(VR_INLINE)) packed = true;
  ASSERT_TRUE(packed) << "the history was never packed";
  for (const std::string& path : {rfile, dir.file("VORN/REPLICA/copy/f")}) {
    SCOPED_TRACE(path);
    const std::vector<VersionRecord> v = versions_of(path);
    ASSERT_EQ(v.size(), static_cast<size_t>(kVersions));
    for (int i = 0; i < kVersions; ++i) {
      const CheckinNote note = read_note(v[static_cast<size_t>(i)]);
      EXPECT_EQ(v[static_cast<size_t>(i)].name(), "v" + std::to_string(i));
      EXPECT_EQ(note.message, "message " + std::to_string(i));
      EXPECT_EQ(note.author.uid, static_cast<int32_t>(::getuid()));
    }
  }
  EXPECT_EQ(dir.read_file("VORN/REPLICA/copy/f"), dir.read_file("VORN/f"));
  // And the text of each version still comes back.
  for (int i = 0; i < kVersions; ++i) {
    const RunResult r = testing::run_built("revget", dir, {"-p", "-v", "v" + std::to_string(i), "f"});
    EXPECT_EQ(r.out, lines(static_cast<unsigned>(i), 5000)) << i;
  }
}

}  // namespace
}  // namespace vorn::revput_e2e
