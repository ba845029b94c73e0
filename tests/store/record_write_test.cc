// Appending records to rfiles and checking the appended area.
#include "store/record_write.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "platform/stream.h"
#include "store/rfile.h"
#include "tests/store/child_process.h"
#include "tests/support/rfile_writer.h"
#include "tests/support/run.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using testing::RecordFields;
using testing::RfileBuilder;
using testing::TempDir;

// ---------------------------------------------------------------------------
// append_to_rfile

TEST(AppendToRfile, AppendsAtTheEndAndNeverCreatesTheFile) {
  TempDir tmp;
  ASSERT_TRUE(tmp.write_file("f", "head"));
  EXPECT_EQ(append_to_rfile(tmp.file("f").c_str(), "tail", 4), 0);
  EXPECT_EQ(tmp.read_file("f"), "headtail");
  // A zero-length append counts as success, so 0 does not mean that the file grew.
  EXPECT_EQ(append_to_rfile(tmp.file("f").c_str(), "", 0), 0);
  EXPECT_EQ(tmp.read_file("f"), "headtail");

  EXPECT_EQ(append_to_rfile(tmp.file("missing").c_str(), "x", 1), -1);
  EXPECT_FALSE(fs::exists(tmp.file("missing")));
}

// A write the file-size limit cuts short is taken back off, so the file is
// as it was.
TEST(AppendToRfile, ShortOrFailedWriteIsCutBack) {
  const std::string original(100, 'o');
  // The file holds 100 bytes and the append wants 100 more. Room 0 makes the write fail outright;
  // 1, 30 and 99 let part of it through, 99 stopping at 199 bytes, one short.
  for (size_t room : {size_t{0}, size_t{1}, size_t{30}, size_t{99}}) {
    SCOPED_TRACE(room);
    TempDir tmp;
    ASSERT_TRUE(tmp.write_file("f", original));
    const std::string path = tmp.file("f");
    // An unprivileged process cannot raise a hard limit again once it is lowered, so the limit is
    // set in a child and the test process keeps its own.
    int status = testing::run_in_child([&] {
      // By default SIGXFSZ kills the process at the limit; ignored, it lets the write fail with
      // EFBIG, so append_to_rfile lives on to cut the file back.
      signal(SIGXFSZ, SIG_IGN);
      const rlim_t limit = static_cast<rlim_t>(original.size() + room);
      struct rlimit rl = {limit, limit};
      // 99 sets a failed setup apart from 1, an append that did not answer -1.
      if (setrlimit(RLIMIT_FSIZE, &rl) != 0) return 99;
      const std::string bytes(100, 'n');
      return append_to_rfile(path.c_str(), bytes.data(), bytes.size()) == -1 ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(tmp.read_file("f"), original);
  }
}

// ---------------------------------------------------------------------------
// appended_area_is_whole

TEST(AppendedAreaIsWhole, TheRecordsMustEndExactlyAtTheEndOfTheFile) {
  RfileBuilder b;
  b.set_base("base text\n");
  b.add_table(RecordFields{.name = "1.1", .flags = VR_BASE, .mtime = 1000, .size = 10});
  b.add_appended(RecordFields{.name = "1.2", .flags = VR_INLINE, .mtime = 2000, .data = "delta"});
  b.add_appended(RecordFields{.name = "LATEST>1.2", .flags = VR_ALIAS, .mtime = 2000});
  const std::string whole = b.bytes();
  const size_t second = b.appended_offset_of(1);
  // This is the record without its data, although its data size says 50. The cases add the data by
  // hand: 50 bytes complete it, 49 leave it one short.
  const std::string inline_rec = testing::record_bytes(testing::make_record(
      RecordFields{.name = "1.3", .flags = VR_INLINE, .mtime = 3000, .data = std::string(50, 'd')}));
  const struct {
    const char* what;
    std::string bytes;
    bool whole;
  } cases[] = {
      {"records to the end", whole, true},
      {"no appended records", whole.substr(0, b.appended_offset_of(0)), true},
      {"inline data ending at the end", whole + inline_rec + std::string(50, 'd'), true},
      {"stray bytes", whole + "xyz", false},
      {"a record cut short", testing::cut_to(whole, second + 50), false},
      {"inline data cut short", whole + inline_rec + std::string(49, 'd'), false},
      {"a length word out of range", whole + testing::le32(400) + std::string(400, 'x'), false},
      {"an appended area past the end",
       testing::overwrite_i32(whole, 32, static_cast<int32_t>(whole.size() + 1)), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = c.bytes;
    plat::StreamPtr s(plat::kqnew(bytes.data(), bytes.size(), plat::KQ_MEM_READ));
    ASSERT_NE(s, nullptr);
    RfileHeader header;
    // The header reads well in every case, even where the appended area is said to start one byte
    // past the end, so the verdict comes from appended_area_is_whole alone.
    ASSERT_EQ(read_header(s.get(), &header), 0);
    EXPECT_EQ(appended_area_is_whole(s.get(), header), c.whole);
  }
}


}  // namespace
}  // namespace vorn
