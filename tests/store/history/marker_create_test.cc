// Setting markers on real rfiles (with a replica beside them).

#include "store/history/marker_create.h"
#include "store/history/marker.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/stream.h"
#include "store/history/select.h"
#include "store/history/version_list.h"
#include "store/rfile/domain.h"
#include "store/rfile/replica.h"
#include "store/rfile/rfile.h"
#include "tests/store/child_process.h"
#include "tests/support/rfile_writer.h"
#include "tests/support/run.h"

// <sys/stat.h> makes st_mtime and st_ctime macros; read those members of a
// record through their offsets.
namespace {
// In a marker's record the mtime holds its expiry and the ctime the moment it was set.
constexpr int kMtime = 48;
constexpr int kCtime = 56;
}  // namespace

namespace vorn {
namespace {

namespace fs = std::filesystem;
using testing::RecordFields;
using testing::RfileBuilder;
using testing::TempDir;

// Seconds since 1970, which falls in 2033 and still fits in an int32_t; a marker expiring then
// counts as live in these tests.
constexpr int32_t kFarFuture = 2000000000;

// Copies the names in list order, so the result stays valid after the list is freed. A null list
// gives no names.
std::vector<std::string> names_of(const VersionNode* list) {
  std::vector<std::string> names;
  for (const VersionNode* n = list; n != nullptr; n = n->next) names.push_back(n->record.name());
  return names;
}

// ---------------------------------------------------------------------------
// create_marker

class CreateMarkerTest : public ::testing::Test {
 protected:
  // Writes the same bytes to the rfile and to replica r1 and leaves r2 without a copy. Some tests
  // call it again between passes to get back to this state, so it must also undo what a marker has
  // written.
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    rfile_ = tmp_.file("w/VORN/f");
    replica_copy_ = tmp_.file("w/VORN/REPLICA/r1/f");

    int32_t here = current_domain_index();
    testing::RfileBuilder builder;
    builder.set_base("base text\n");
    RecordFields base{.name = "1.1", .flags = VR_BASE, .mtime = 1000, .ctime = 1000};
    RecordFields second{.name = "1.2", .mtime = 2000, .ctime = 2000};
    second.data = "delta";
    second.data_elsewhere = true;
    // An alias record is named alias>target: "cur" stands for version 1.2.
    RecordFields alias{.name = "cur>1.2", .flags = VR_ALIAS, .mtime = 2000, .ctime = 2000};
    // A version whose name looks like a marker's.
    RecordFields plain{.name = "x<1.2", .mtime = 1500, .ctime = 1500};
    // A marker record is named text<version. This one holds version 1.1 for the claim in its inode
    // field, 7; a caller with inode 8 is another holder.
    RecordFields held;
    held.name = "edit<1.1";
    held.flags = VR_INLINE | VR_MARKER;
    held.mtime = kFarFuture;
    held.ctime = 500;
    held.ino = 7;
    for (RecordFields* rec_fields : {&base, &second, &alias, &plain, &held}) {
      // The records carry the domain index of the running process, the same one a new marker gets.
      rec_fields->domain = here;
      builder.add_table(*rec_fields);
    }
    ASSERT_TRUE(builder.write(rfile_));
    ASSERT_TRUE(builder.write(replica_copy_));
    // Kept to prove that a refused marker changed no byte, and to find where an appended record
    // begins.
    original_ = builder.bytes();
    // A second replica that has no copy yet.
    fs::create_directories(tmp_.file("w/VORN/REPLICA/r2"));
    // Left over from the pass before when a test calls SetUp() again; on the first call there is
    // nothing to remove.
    fs::remove(tmp_.file("w/VORN/REPLICA/r2/f"));

    // The holder that mark() passes on. The inode is its claim and is replaced for each call; the
    // other values must turn up unchanged in the marker's record.
    holder_.set(stat_off::st_mode, 0100640);
    holder_.set(stat_off::st_ino, 9);
    holder_.set(stat_off::st_uid, 5);
    holder_.set(stat_off::st_gid, 7);
    // An hour ahead, so that a marker set by a test stays live while the test runs.
    expiry_ = static_cast<int32_t>(std::time(nullptr)) + 3600;
  }
  // Restores the default wait, so that a test which shortens it does not affect the next.
  void TearDown() override { set_replica_lock_wait(kReplicaLockWait); }

  // Runs create_marker on a freshly opened handle; out receives what it
  // printed.
  // written receives the name create_marker says it wrote.
  int mark(const char* expr, const char* text, int32_t ino, bool force, std::string* out = nullptr,
           std::string* written = nullptr) {
    // The codes -100 and -101 differ from create_marker's 0 and -1, so a failure to open or read
    // the rfile is not mistaken for a refusal.
    plat::StreamPtr s(plat::kqopen(rfile_.c_str(), "r+"));
    if (!s) return -100;
    RfileHandle handle;
    handle.path = rfile_.c_str();
    handle.rfile_stream = s.get();
    if (read_header(s.get(), &handle.header) != 0) return -101;
    // Holders are told apart by inode here: with 7 the marker edit<1.1 can be renewed, with 8 it
    // is refused.
    StatBlock st = holder_;
    st.set(stat_off::st_ino, ino);
    ::testing::internal::CaptureStdout();
    int result = create_marker(handle, expr, text, st, expiry_, force, written);
    // Ends the capture even when the caller wants no text, since gtest allows one stdout capture
    // at a time.
    std::string printed = ::testing::internal::GetCapturedStdout();
    if (out != nullptr) *out = printed;
    return result;
  }

  std::string rfile_bytes() { return tmp_.read_file("w/VORN/f"); }
  std::string replica_bytes() { return tmp_.read_file("w/VORN/REPLICA/r1/f"); }

  // The record appended after the original bytes of the rfile.
  VersionRecord appended() {
    std::string bytes = rfile_bytes();
    VersionRecord rec;
    // The lower bound keeps substr from throwing should the file have become shorter than it was.
    // When nothing was appended the tail is empty and no bytes are copied into the record.
    std::string tail = bytes.substr(std::min(bytes.size(), original_.size()));
    std::memcpy(rec.raw, tail.data(), std::min(tail.size(), sizeof rec.raw));
    return rec;
  }

  VersionList read_list(const std::string& path) { return testing::read_list_at(path); }

  TempDir tmp_;
  std::string rfile_, replica_copy_, original_;
  StatBlock holder_;
  int32_t expiry_ = 0;
};

// One refused call of mark(): its arguments and the whole message expected. A null expr asks for a
// marker on every version.
struct RefusalCase {
  const char* label;
  const char* expr;
  const char* text;
  int32_t ino;
  const char* message;
};
// Printed into the test's listed name: the label, not the pointers' bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.label; }

class CreateMarkerRefusalTest : public CreateMarkerTest,
                                public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(CreateMarkerRefusalTest, RefusesWithItsMessageAndWritesNothing) {
  const RefusalCase& c = GetParam();
  std::string out;
  EXPECT_EQ(mark(c.expr, c.text, c.ino, false, &out), -1);
  EXPECT_EQ(out, c.message);
  // A refusal has to come before the first write: the rfile and r1 keep their bytes, and r2 does
  // not even get the copy that a successful marker would give it.
  EXPECT_EQ(rfile_bytes(), original_);
  EXPECT_EQ(replica_bytes(), original_);
  EXPECT_FALSE(fs::exists(tmp_.file("w/VORN/REPLICA/r2/f")));
}

// Claim 9 holds no marker and 8 meets the one held by 7. The name is formed after the selection is
// resolved: "x" on "cur" becomes x<1.2, which a plain version in the fixture already bears, so it
// is refused just as "x" on "1.2" is. The label becomes part of the test's name, so it must be
// unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Refusals, CreateMarkerRefusalTest,
    ::testing::Values(
        RefusalCase{"NoSuchVersion", "9.9", "edit", 9, "Version 9.9 not found\n"},
        RefusalCase{"NoAlternativeSelects", "9.8/9.9", "edit", 9, "Version 9.8/9.9 not found\n"},
        RefusalCase{"TextIsAVersion", "1.2", "1.1", 9, "Version 1.1 existed\n"},
        RefusalCase{"TextIsLatest", "1.2", "LATEST", 9, "Version LATEST existed\n"},
        RefusalCase{"TextIsAnAlias", nullptr, "cur", 9, "Version cur existed\n"},
        RefusalCase{"NameTakenByAVersion", "1.2", "x", 9, "Version x<1.2 existed\n"},
        RefusalCase{"AliasFollowedToTakenName", "cur", "x", 9, "Version x<1.2 existed\n"},
        // Another holder's live marker holds the version, whatever the text.
        RefusalCase{"MarkerOfAnotherHolder", "1.1", "edit", 8,
                    "Version 1.1 has been checkout by root and marked as edit: only root, or root with -f, may mark "
                    "it\n"},
        RefusalCase{"AnotherTextOnAHeldVersion", "1.1", "mine", 8,
                    "Version 1.1 has been checkout by root and marked as edit: only root, or root with -f, may mark "
                    "it\n"},
        // A marker on every version meets the marker on 1.1.
        RefusalCase{"EveryVersionBesideAHeldOne", nullptr, "mine", 8,
                    "Version 1.1 has been checkout by root and marked as edit: only root, or root with -f, may mark "
                    "it\n"},
        // Texts that a selection reads as no plain name.
        RefusalCase{"TextIsAnOffset", "1.2", "-", 9,
                    "Marker text - refused: a leading '-' reads as an offset in a selection\n"},
        RefusalCase{"TextWithAPlus", "1.2", "a+b", 9, "Marker text a+b refused: '+' begins an offset in a selection\n"},
        RefusalCase{"TextWithAWindow", "1.2", "[x", 9, "Marker text [x refused: '[' opens a time window in a selection\n"},
        RefusalCase{"EmptyText", "1.2", "", 9, "Marker text  refused: it is empty\n"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.label; });

// The suffix "<1.2" adds 4 characters, so a text of 252 gives a name of 256, the first length over
// the limit of 255. The message shows the first 32 characters of the name and its last 16, which
// are 12 of the text and the suffix.
TEST_F(CreateMarkerTest, RefusesAMarkerNameTooLongForARecord) {
  // However long the text, the message says what is wrong in one short line.
  for (size_t n : {252, 300, 2000}) {
    std::string text(n, 't');
    std::string out;
    EXPECT_EQ(mark("1.2", text.c_str(), 9, false, &out), -1);
    EXPECT_EQ(out, "Marker " + text.substr(0, 32) + "..." + text.substr(0, 12) + "<1.2 too long: " +
                       std::to_string(n + 4) + " characters, a marker name holds at most 255\n");
    EXPECT_EQ(rfile_bytes(), original_);
  }
}

TEST_F(CreateMarkerTest, AppendsTheMarkerToTheRfileAndEveryReplica) {
  // The clock may tick during the call, so the marker's ctime is checked against the times taken
  // before and after it.
  int32_t t0 = static_cast<int32_t>(std::time(nullptr));
  std::string out;
  ASSERT_EQ(mark("1.2", "review", 9, false, &out), 0);
  int32_t t1 = static_cast<int32_t>(std::time(nullptr));
  EXPECT_EQ(out, "");

  VersionRecord rec = appended();
  EXPECT_STREQ(rec.name(), "review<1.2");
  // The name "review<1.2" has 10 characters and the rest of the record takes 105 bytes. A marker
  // carries no data, so the rfile grows by these 115 bytes.
  EXPECT_EQ(rec.length(), 105 + 10);
  EXPECT_EQ(rfile_bytes().size(), original_.size() + 115) << "exactly one record appended";
  EXPECT_EQ(rec.flags(), VR_INLINE | VR_MARKER | VR_RECORD_CHECKSUM);
  EXPECT_EQ(rec.data_size(), 0);
  EXPECT_EQ(rec.stat_get(kMtime), expiry_);
  EXPECT_GE(rec.stat_get(kCtime), t0);
  EXPECT_LE(rec.stat_get(kCtime), t1);
  EXPECT_EQ(rec.st_ino(), 9);
  EXPECT_EQ(rec.st_uid(), 5);
  EXPECT_EQ(rec.st_gid(), 7);
  EXPECT_EQ(rec.st_mode(), 0100640u);
  EXPECT_EQ(rec.domain(), current_domain_index());

  std::string record = rfile_bytes().substr(original_.size());
  // The replicas get the very same record, byte for byte, so they stay equal to the rfile.
  EXPECT_EQ(replica_bytes(), original_ + record);
  EXPECT_EQ(tmp_.read_file("w/VORN/REPLICA/r2/f"), original_ + record)
      << "a missing copy is made whole from the rfile";
  // The lock file of each replica must be gone once the marker is written.
  EXPECT_FALSE(fs::exists(tmp_.file("w/VORN/REPLICA/r1/.lock")));
  EXPECT_FALSE(fs::exists(tmp_.file("w/VORN/REPLICA/r2/.lock")));

  VersionList list = read_list(rfile_);
  // Reading the list back shows that a reader accepts the record, beyond its bytes being right.
  const VersionRecord* found = find_record(list.get(), "review<1.2");
  ASSERT_NE(found, nullptr);
  EXPECT_TRUE(found->is(VR_MARKER));
}

TEST_F(CreateMarkerTest, VersionChosenThroughAnAliasIsNamedByItsTarget) {
  std::string written;
  ASSERT_EQ(mark("cur", "review", 9, false, nullptr, &written), 0);
  EXPECT_STREQ(appended().name(), "review<1.2");
  EXPECT_EQ(written, "review<1.2") << "the name handed back is the one written";
}

TEST_F(CreateMarkerTest, RefusedMarkerHandsBackNoName) {
  // A recognisable value shows that a refusal leaves the caller's string alone.
  std::string written = "untouched";
  ASSERT_EQ(mark("9.9", "review", 9, false, nullptr, &written), -1);
  EXPECT_EQ(written, "untouched");
}

TEST_F(CreateMarkerTest, WithoutExpressionTheMarkerLiesOnEveryVersion) {
  // A null and an empty expression mean the same, and nothing follows the "<" in the name. The
  // cast gives both list elements one type, which the loop needs.
  for (const char* expr : {static_cast<const char*>(nullptr), ""}) {
    // appended() looks at the first record behind the original bytes, so without a fresh rfile the
    // second pass would check the marker of the first.
    SetUp();
    // The holder of edit<1.1 (claim 7) may mark every version.
    ASSERT_EQ(mark(expr, "freeze", 7, false), 0);
    EXPECT_STREQ(appended().name(), "freeze<");
  }
}

// The renewed marker is appended and the old record stays in the file, yet the list shows one
// edit<1.1: the one with the later ctime, not the fixture's with ctime 500.
TEST_F(CreateMarkerTest, SameHolderSupersedesItsMarker) {
  int32_t t0 = static_cast<int32_t>(std::time(nullptr));
  ASSERT_EQ(mark("1.1", "edit", 7, false), 0);
  EXPECT_STREQ(appended().name(), "edit<1.1");

  VersionList list = read_list(rfile_);
  int count = 0;
  for (const VersionNode* n = list.get(); n != nullptr; n = n->next) {
    if (std::strcmp(n->record.name(), "edit<1.1") != 0) continue;
    ++count;
    EXPECT_GE(n->record.stat_get(kCtime), t0) << "the later marker wins";
    EXPECT_EQ(n->record.stat_get(kMtime), expiry_);
  }
  EXPECT_EQ(count, 1);
}

TEST_F(CreateMarkerTest, ForceAddsTheMarkerWhateverHoldsTheName) {
  struct Case {
    const char* expr;
    const char* text;
    int32_t ino;
    const char* name;
  };
  // The first case overrides the live marker of claim 7, the second a plain version that already
  // bears the name.
  for (const Case& c : {Case{"1.1", "edit", 8, "edit<1.1"}, Case{"1.2", "x", 9, "x<1.2"}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    std::string out;
    ASSERT_EQ(mark(c.expr, c.text, c.ino, true, &out), 0);
    EXPECT_EQ(out, "");
    EXPECT_STREQ(appended().name(), c.name);
    EXPECT_EQ(replica_bytes(), rfile_bytes());
  }
}

TEST_F(CreateMarkerTest, ForceStillRefusesATextThatSelectsARecord) {
  std::string out;
  // Force overrides holders and taken marker names, but not a text that by itself selects an
  // existing version.
  EXPECT_EQ(mark("1.2", "1.1", 9, true, &out), -1);
  EXPECT_EQ(out, "Version 1.1 existed\n");
  EXPECT_EQ(rfile_bytes(), original_);
}

// A write that falls short must leave the rfile as it was (a cut-off record
// would make readers misread every record after it) and write no replica.
struct ShortWriteCase {
  const char* label;
  size_t room;  // bytes the file may grow by
};
void PrintTo(const ShortWriteCase& c, std::ostream* os) { *os << c.label; }

class CreateMarkerShortWriteTest : public CreateMarkerTest,
                                   public ::testing::WithParamInterface<ShortWriteCase> {};

TEST_P(CreateMarkerShortWriteTest, CutsTheRfileBackAndWritesNoReplica) {
  size_t room = GetParam().room;
  // The limit applies to the replica copy too, which is as long as the rfile.
  int status = testing::run_in_child([&] {
    // Going over the file size limit raises this signal, which would end the child; when it is
    // ignored, the write fails with an error that create_marker has to handle.
    signal(SIGXFSZ, SIG_IGN);
    rlim_t limit = static_cast<rlim_t>(original_.size() + room);
    // Lowers the hard limit as well, which an unprivileged process cannot raise again; this is one
    // reason for running in a child.
    struct rlimit rl = {limit, limit};
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) return 99;
    std::string out;
    int result = mark("1.2", "review", 9, false, &out);
    // A failed expectation in the child would not reach the parent, so each outcome has its own
    // exit code: 99 for no limit set, 98 for a wrong message, 1 for a wrong result.
    if (out != "Marker review<1.2 not written to " + rfile_ + "\n") return 98;
    return result == -1 ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  // The parent can look at the files afterwards because the child leaves by _exit, which runs no
  // destructor that might clear the directory.
  EXPECT_EQ(rfile_bytes(), original_);
  EXPECT_EQ(replica_bytes(), original_);
  EXPECT_FALSE(fs::exists(tmp_.file("w/VORN/REPLICA/r2/f")));
}

// The record needs 115 bytes, so room for 0, 10 and 114 fails before it, within it and at its last
// byte.
INSTANTIATE_TEST_SUITE_P(Limits, CreateMarkerShortWriteTest,
                         ::testing::Values(ShortWriteCase{"NothingFits", 0},
                                           ShortWriteCase{"PartOfTheRecordFits", 10},
                                           ShortWriteCase{"AllButOneByteFits", 114}),
                         [](const ::testing::TestParamInfo<ShortWriteCase>& info) {
                           return info.param.label;
                         });

TEST_F(CreateMarkerTest, RfileGoneFromItsPathIsNotRecreated) {
  plat::StreamPtr s(plat::kqopen(rfile_.c_str(), "r+"));
  ASSERT_TRUE(s);
  // Built by hand because mark() opens the rfile by its path, which would already fail once the
  // file is removed.
  RfileHandle handle;
  handle.path = rfile_.c_str();
  handle.rfile_stream = s.get();
  ASSERT_EQ(read_header(s.get(), &handle.header), 0);
  // The open stream still reaches the removed file, so the versions can be read; it is the path
  // that no longer leads to it.
  ASSERT_EQ(unlink(rfile_.c_str()), 0);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(create_marker(handle, "1.2", "review", holder_, expiry_, false), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Marker review<1.2 not written to " + rfile_ + "\n");
  EXPECT_FALSE(fs::exists(rfile_));
  EXPECT_EQ(replica_bytes(), original_);
}

TEST_F(CreateMarkerTest, ConcurrentWritersEachLandEveryMarkerWhole) {
  // Together the writers append 150 markers, each with a text of its own such as w0_0 or w5_24, so
  // a lost or doubled one can be named.
  constexpr int kWriters = 6, kEach = 25;
  auto text_of = [](int w, int j) { return "w" + std::to_string(w) + "_" + std::to_string(j); };
  testing::StartGate gate;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    children.push_back(testing::start_child([&, w] {
      // Set in the child, so the parent's own wait stays as it is.
      set_replica_lock_wait(0);
      gate.wait();
      int failures = 0;
      for (int j = 0; j < kEach; ++j) {
        // One holder: another holder's marker on 1.2 would hold the version.
        if (mark("1.2", text_of(w, j).c_str(), 100, false) != 0) ++failures;
      }
      return failures == 0 ? 0 : 1;
    }));
  }
  // A child's wait ends when every write end of the pipe is closed. Each child closes its
  // inherited one on entering wait(), so the gate opens after the last child has got there.
  gate.release();
  for (pid_t child : children) EXPECT_EQ(testing::wait_child(child), 0);
  // A replica whose lock stayed taken through a writer's short waits was
  // skipped by it; the next writer brings it up.
  ::testing::internal::CaptureStdout();
  // Both replicas, r1 and r2, must be reported as up to date before their contents are compared.
  const int updated = update_replicas(rfile_.c_str());
  const std::string lines = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(updated, 2) << lines;

  std::set<std::string> expected;
  for (int w = 0; w < kWriters; ++w)
    for (int j = 0; j < kEach; ++j) expected.insert(text_of(w, j) + "<1.2");

  for (const std::string& path : {rfile_, replica_copy_}) {
    SCOPED_TRACE(path);
    // Every appended record whole, once, and nothing left over.
    plat::StreamPtr s(plat::kqopen(path.c_str(), "r"));
    ASSERT_TRUE(s);
    RfileHeader header;
    ASSERT_EQ(read_header(s.get(), &header), 0);
    // Appended records start at this offset, behind the records the builder wrote, so the walk
    // below should meet the new markers and nothing else.
    ASSERT_EQ(plat::kqseek(s.get(), header.append_offset(), 0), header.append_offset());
    std::set<std::string> seen;
    VersionRecord buffer;
    while (read_record(s.get(), &buffer) != nullptr) {
      EXPECT_TRUE(buffer.is(VR_MARKER)) << buffer.name();
      EXPECT_TRUE(seen.insert(buffer.name()).second) << buffer.name() << " twice";
    }
    EXPECT_EQ(seen, expected);
    // The walk must have stopped at the end of the file and not at some record it could not read.
    EXPECT_EQ(plat::kqtell(s.get()), plat::kqsize(s.get()));

    VersionList list = read_version_list(s.get(), header);
    std::set<std::string> listed;
    // The full list also holds the fixture's own records; keeping just the expected names lets the
    // two sets be compared.
    for (const std::string& name : names_of(list.get()))
      if (expected.count(name)) listed.insert(name);
    EXPECT_EQ(listed, expected);
  }
}

}  // namespace
}  // namespace vorn
