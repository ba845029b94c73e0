// revput end to end when things go wrong: a write that fails or falls
// short, an rfile that appears meanwhile, torn and damaged tails, writers
// racing each other, and the replicas they keep.
#include <gtest/gtest.h>

#include "tests/cmd/revput_fixture.h"

namespace vorn::revput_e2e {
namespace {

TEST(RevputTest, FailedAppendIsCutBack) {
  TempDir dir;
  put_file(dir, "f", "one\n", kT1);
  ASSERT_EQ(revput(dir, {"f"}).status, 0);
  const std::string before = dir.read_file("VORN/f");

  // Room for a few bytes more than the rfile has: the append falls short.
  put_file(dir, "f", std::string(5000, 'z'), kT2);
  RunResult r = revput_limited(dir, {"-v", "big", "f"}, before.size() + 20);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "<ERR> VORN/f(big) checkin\n");
  EXPECT_EQ(dir.read_file("VORN/f"), before);

  // No room at all: the write fails outright.
  r = revput_limited(dir, {"-v", "big", "f"}, before.size());
  EXPECT_EQ(r.out, "<ERR> VORN/f(big) checkin\n");
  EXPECT_EQ(dir.read_file("VORN/f"), before);

  // The rfile still takes the check-in once there is room.
  EXPECT_EQ(revput(dir, {"-v", "big", "f"}).out, "<IN> f(big)\n");
  EXPECT_EQ(latest_of(dir.file("VORN/f")), "big");
}

TEST(RevputTest, FailedFirstCheckinLeavesNoRfile) {
  TempDir dir;
  put_file(dir, "f", std::string(3000, 'q'), kT1);
  RunResult r = revput_limited(dir, {"f"}, 1000);
  EXPECT_EQ(r.out, "<ERR> VORN/f(09.09.01) checkin\n");
  EXPECT_FALSE(exists(dir.file("VORN/f")));
  EXPECT_EQ(dir_entries(dir.file("VORN")), std::vector<std::string>{});

  EXPECT_EQ(revput(dir, {"f"}).out, "<IN> f(09.09.01)\n");
}

// Another writer's rfile that appears while a new one is being written is
// never replaced.
TEST(RevputTest, NewRfileNeverReplacesOneThatAppeared) {
  TempDir dir;
  ASSERT_TRUE(dir.write_file("VORN/f", "theirs"));
  EXPECT_EQ(place_new_rfile(dir.file("VORN/f"), "ours", 0644, nullptr), 1);
  EXPECT_EQ(dir.read_file("VORN/f"), "theirs");
  EXPECT_EQ(dir_entries(dir.file("VORN")), std::vector<std::string>{"f"});

  EXPECT_EQ(place_new_rfile(dir.file("VORN/g"), "ours", 0644, nullptr), 0);
  EXPECT_EQ(dir.read_file("VORN/g"), "ours");
  EXPECT_EQ(dir_entries(dir.file("VORN")), (std::vector<std::string>{"f", "g"}));
}

// An appended area that does not parse to the end of the file.  What a
// writer killed in the middle of its append leaves (the start of a record,
// a record whose data stops short, zeros) is cut back by the next writer,
// with a line, and the writer goes on; anything else is damage, and
// neither a check-in nor a marker is written behind it, as it would be
// invisible.
TEST(RevputTest, TornTailIsCutBackDamagedTailRefusesEveryAppend) {
  RecordFields inline_rec{.name = "x", .flags = VR_INLINE, .mtime = kT1, .ctime = kT1,
                        .data = std::string(1000, 'd')};
  const std::string whole = testing::record_bytes(testing::make_record(inline_rec));
  const struct {
    const char* what;
    std::string tail;
    bool torn;
  } cases[] = {
      {"part of a length word", "xyz", true},
      {"record cut short", whole.substr(0, 60), true},
      {"data cut short", whole + std::string(10, 'd'), true},
      {"zeros", std::string(300, '\0'), true},
      {"length word too small", testing::le32(40) + std::string(40, '\0'), false},
      {"length word too large", testing::le32(4000) + std::string(40, 'x'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    put_file(dir, "f", "one\n", kT1);
    ASSERT_EQ(revput(dir, {"-v", "v1", "f"}).status, 0);
    const std::string good = dir.read_file("VORN/f");
    {
      plat::StreamPtr s(plat::kqopen(dir.file("VORN/f").c_str(), "a"));
      ASSERT_EQ(plat::kqwrite(s.get(), c.tail.data(), c.tail.size()),
                static_cast<ptrdiff_t>(c.tail.size()));
    }
    const std::string before = dir.read_file("VORN/f");

    put_file(dir, "f", "two\n", kT2);
    RunResult r = revput(dir, {"-v", "v2", "f"});
    EXPECT_EQ(r.status, c.torn ? 0 : 1);
    if (c.torn) {
      EXPECT_EQ(r.out, "<CUT> VORN/f torn tail of " + std::to_string(c.tail.size()) +
                           " bytes cut back\n<IN> f(v2)\n");
      const std::string after = dir.read_file("VORN/f");
      EXPECT_EQ(after.substr(0, good.size()), good) << "nothing whole is cut";
      EXPECT_EQ(latest_of(dir.file("VORN/f")), "v2");
      r = revmark(dir, {"-v", "v1", "edit", "f"});
      EXPECT_EQ(r.out, "<MARK> f(edit<v1)\n");
    } else {
      EXPECT_EQ(r.out, "<ERR> VORN/f damaged records at its end, not written\n");
      EXPECT_EQ(dir.read_file("VORN/f"), before);
      r = revmark(dir, {"-v", "v1", "edit", "f"});
      EXPECT_EQ(r.out, "Marker edit<v1 not written to VORN/f\n");
      EXPECT_EQ(dir.read_file("VORN/f"), before);
    }
  }
}

// A check-in killed inside its append leaves a record whose data is not
// whole in the file.  That record is no version: not FRESH for revput, not
// selectable for revget, not listed; the next check-in cuts it back and
// goes on.
TEST(RevputTest, ARecordCutOffInItsDataIsNoVersion) {
  TempDir dir;
  put_file(dir, "f", "one\n", kT1);
  ASSERT_EQ(revput(dir, {"-v", "1.1", "f"}).out, "<IN> f(1.1)\n");
  const std::string rf = dir.file("VORN/f");
  const int64_t s1 = static_cast<int64_t>(std::filesystem::file_size(rf));
  std::string big;
  for (int i = 0; i < 4000; ++i) big += "line " + std::to_string(i * 7919 % 10007) + "\n";
  put_file(dir, "f", big, kT2);
  ASSERT_EQ(revput(dir, {"-v", "1.2", "f"}).out, "<IN> f(1.2)\n");
  ASSERT_GT(static_cast<int64_t>(std::filesystem::file_size(rf)), s1 + 2000);
  ASSERT_EQ(truncate(rf.c_str(), s1 + 2000), 0);

  EXPECT_EQ(latest_of(rf), "1.1");
  EXPECT_EQ(testing::run_program(testing::bin_path("revget"), {"-n", "-v", "1.2", "f"}, dir.path()).out,
            "<ERR> f(1.2) not existed\n");
  EXPECT_EQ(testing::run_program(testing::bin_path("revlist"), {"-v", "1.2", "f"}, dir.path()).out.find("1.2"),
            std::string::npos);

  RunResult r = revput(dir, {"-v", "1.2", "f"});
  EXPECT_EQ(r.out, "<CUT> VORN/f torn tail of 2000 bytes cut back\n<IN> f(1.2)\n");
  EXPECT_EQ(latest_of(rf), "1.2");
  r = testing::run_program(testing::bin_path("revget"), {"-p", "-v", "1.2", "f"}, dir.path());
  EXPECT_EQ(r.out, big);
}

// Output without the "<WAIT>" lines of a writer that waited for the lock
// for longer than its quiet seconds, which happens whenever the machine is
// slow (a loaded one, or a sanitizer build).
std::string without_waits(const std::string& out) {
  std::string kept;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("<WAIT> ", 0) != 0) kept += line + "\n";
  return kept;
}

// Check-ins of one name racing each other: exactly one of each pair gets
// the name, the other is refused, and no check-in is lost.
TEST(RevputTest, RacingCheckinsOfOneNameLandOnce) {
  TempDir dir;
  put_file(dir, "f", "base\n", kT1);
  ASSERT_EQ(revput(dir, {"-v", "v0", "f"}).status, 0);
  constexpr int kPairs = 20;
  // Texts large enough that reading and encoding them keeps each check-in
  // busy between reading the version list and appending.
  std::string bulk;
  for (int line = 0; line < 20000; ++line) bulk += "line " + std::to_string(line * 7919 % 10007) + "\n";
  for (int i = 1; i <= kPairs; ++i) {
    put_file(dir, "a" + std::to_string(i), "a text " + std::to_string(i) + "\n" + bulk, kT1 + i);
    put_file(dir, "b" + std::to_string(i), bulk + "b text, other " + std::to_string(i) + "\n",
             kT1 + 100 + i);
  }

  testing::StartGate gate;
  std::vector<pid_t> children;
  for (int i = 1; i <= kPairs; ++i) {
    for (const char* side : {"a", "b"}) {
      const std::string n = std::to_string(i);
      const std::string working = side + n;
      children.push_back(testing::start_child([&, n, working] {
        gate.wait();
        RunResult r = revput(dir, {"-v", "v" + n, "-r", "VORN/f", working});
        const std::string out = without_waits(r.out);
        // The exit status says whether this one got the name.
        const bool in = out.find("<IN>") != std::string::npos;
        return dir.write_file("out/" + working, out) && (r.status == 0) == in ? 0 : 1;
      }));
    }
  }
  gate.release();
  for (pid_t pid : children) EXPECT_EQ(testing::wait_child(pid), 0);

  for (int i = 1; i <= kPairs; ++i) {
    const std::string n = std::to_string(i);
    const std::string a = dir.read_file("out/a" + n), b = dir.read_file("out/b" + n);
    const std::string in_a = "<IN> a" + n + "(v" + n + ")\n", in_b = "<IN> b" + n + "(v" + n + ")\n";
    const std::string refused = "Version v" + n + " existed\n";
    EXPECT_TRUE((a == in_a && b == refused) || (a == refused && b == in_b)) << a << b;
  }
  // Every check-in that said <IN> can be checked out with its text.
  for (int i = 1; i <= kPairs; ++i) {
    const std::string n = std::to_string(i);
    const std::string winner = dir.read_file("out/a" + n).rfind("<IN>", 0) == 0 ? "a" : "b";
    RunResult r = testing::run_program(testing::bin_path("revget"),
                                       {"-v", "v" + n, "-r", "VORN/f", "got" + n}, dir.path());
    EXPECT_EQ(r.out, "<OUT> got" + n + "(v" + n + ")\n");
    // Compared as a flag: a diff of texts this long would take gtest ages.
    EXPECT_TRUE(dir.read_file("got" + n) == dir.read_file(winner + n)) << n;
  }
}

TEST(RevputTest, ReplicasGetTheSameBytes) {
  TempDir dir;
  std::filesystem::create_directories(dir.file("VORN/REPLICA/r1"));
  std::filesystem::create_directories(dir.file("VORN/REPLICA/r2"));
  put_file(dir, "f", "one\n", kT1);
  ASSERT_EQ(revput(dir, {"f"}).status, 0);
  EXPECT_EQ(dir.read_file("VORN/REPLICA/r1/f"), dir.read_file("VORN/f"));

  ASSERT_EQ(revmark(dir, {"-v", "LATEST", "rel", "f"}).status, 0);
  put_file(dir, "f", "one\ntwo\n", kT2);
  ASSERT_EQ(revput(dir, {"-v", "rel", "f"}).out, "<IN> f(rel)\n");
  EXPECT_EQ(dir.read_file("VORN/REPLICA/r1/f"), dir.read_file("VORN/f"));
  EXPECT_EQ(dir.read_file("VORN/REPLICA/r2/f"), dir.read_file("VORN/f"));
}

}  // namespace
}  // namespace vorn::revput_e2e
