/*
 * Checks out single versions from rfiles built in memory and compares the return code, store_errno
 * and the bytes that reached the output. Each test assembles an rfile with RfileBuilder; rebuild
 * then reads the header, uses it to read the version list, picks a record by name and passes it to
 * reconstruct_version with a memory stream as output. The tests share the globals debug_level and
 * store_errno, so these are set around the calls.
 */
#include "cmd/revget/reconstruct.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/stream.h"
#include "store/diag.h"
#include "store/history/version_list.h"
#include "tests/support/bytes.h"
#include "tests/support/delta_streams.h"
#include "tests/support/rebuild_records.h"
#include "tests/support/rfile_writer.h"

namespace vorn {
namespace {

using testing::RecordFields;
using testing::RfileBuilder;
using testing::base_record;
using testing::delta_record;

// The outcome of rebuilding one version of an rfile held in memory.
struct Rebuilt {
  int rc = 0;
  int error = 0;
  std::string text;  // what reached the output
};

// Rebuilds the record named name from the rfile bytes, into an output
// stream of out_room bytes (enough for any text by default).
Rebuilt rebuild(const std::string& rfile, const std::string& name, size_t out_room = 0) {
  Rebuilt result;
  // The stream reads from this copy's buffer, so the copy is declared before the stream and
  // outlives it.
  std::string bytes = rfile;
  plat::StreamPtr in(plat::kqnew(bytes.data(), bytes.size(), plat::KQ_MEM_READ));
  RfileHandle handle;
  handle.path = "VORN/f";
  handle.rfile_stream = in.get();
  EXPECT_EQ(read_header(in.get(), &handle.header), 0);
  VersionList list = read_version_list(in.get(), handle.header);
  const VersionRecord* record = nullptr;
  // The walk does not stop at a match: of several records with one name, the last in the list is
  // taken.
  for (const VersionNode* n = list.get(); n != nullptr; n = n->next)
    if (name == n->record.name()) record = &n->record;
  EXPECT_NE(record, nullptr) << name;
  // The result still holds rc 0 here, so only the failed expectation above tells of a missing
  // name.
  if (record == nullptr) return result;

  std::vector<char> room(out_room > 0 ? out_room : bytes.size() + (size_t{4} << 20));
  plat::StreamPtr out(plat::kqnew(room.data(), room.size(), plat::KQ_MEM_WRITE));
  CheckoutRequest request;
  request.out = out.get();
  request.record = record;
  // Cleared so that an error left by an earlier rebuild is not taken for this one's.
  store_errno = 0;
  result.rc = reconstruct_version(handle, request);
  result.error = store_errno;
  // The stream's position marks how much of the zero-filled room was written.
  result.text.assign(room.data(), static_cast<size_t>(plat::kqtell(out.get())));
  return result;
}

TEST(Reconstruct, BaseVersionNoteAppearsFromDebugLevelOne) {
  RfileBuilder b;
  b.set_base("x");
  b.add_table(base_record("1.1", 1));
  for (int level : {0, 1, 3}) {
    debug_level = level;
    ::testing::internal::CaptureStdout();
    Rebuilt r = rebuild(b.bytes(), "1.1");
    // Text still buffered in stdout would miss the capture.
    std::fflush(stdout);
    std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(printed, level >= 1 ? "[1] check out from the base\n" : "") << level;
  }
  debug_level = 0;
}

TEST(Reconstruct, AnOutputThatTakesTooLittleIsAFailure) {
  RfileBuilder b;
  b.set_base("0123456789");
  b.add_table(base_record("1.1", 10));
  b.add_table(delta_record("1.2", testing::literal_delta("a longer text"), true, 13));
  for (const char* name : {"1.1", "1.2"}) {
    // Four bytes are too few for either text, 10 from the base and 13 from the delta.
    Rebuilt r = rebuild(b.bytes(), name, 4);
    EXPECT_EQ(r.rc, -1) << name;
    EXPECT_EQ(r.error, kErrOutput) << name;
  }
}

// A check-out of a version that does not rebuild (the rebuild's own cases
// are the store's) leaves its output untouched.
TEST(Reconstruct, FailuresWriteNothing) {
  const std::string text = "a longer text";
  const std::string delta = testing::literal_delta(text);
  struct Case {
    const char* label;
    std::string delta;
    size_t size;
    int error;
  } cases[] = {
      {"delta ends inside an ADD", std::string("kz02\x05\x00\x05\x05" "ab", 10), 5, kErrDecode},
      {"size one more", delta, text.size() + 1, kErrLength},
  };
  // The second case records 14 bytes for a delta that yields 13.
  for (const Case& c : cases) {
    RfileBuilder b;
    b.set_base("0123456789");
    b.add_table(base_record("1.1", 10));
    b.add_table(delta_record("1.2", c.delta, true, c.size));
    Rebuilt r = rebuild(b.bytes(), "1.2");
    EXPECT_EQ(r.rc, -1) << c.label;
    EXPECT_EQ(r.error, c.error) << c.label;
    EXPECT_EQ(r.text, "") << c.label;
  }
  RfileBuilder b;
  b.set_base("0123456789");
  RecordFields sealed = base_record("1.1", 10);
  sealed.flags |= VR_CHECKSUM;
  // The size matches the base text's 10 bytes, so with VR_CHECKSUM set it is this value that makes
  // the check-out fail.
  sealed.dev = 12345;
  b.add_table(sealed);
  Rebuilt r = rebuild(b.bytes(), "1.1");
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.error, kErrChecksum);
  EXPECT_EQ(r.text, "");
}

}  // namespace
}  // namespace vorn
