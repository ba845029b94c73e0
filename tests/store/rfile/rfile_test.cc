/*
 * Exercises the reading of rfiles: deriving their path, reading the 48-byte header, reading
 * records one at a time, walking them in blocks, and taking a file's status. The stream tests
 * build bytes with RfileBuilder, damage or cut them where needed, and open them through Opened,
 * once as memory and once as a file. Without base text the table starts at offset 48, and the
 * stream position then carries from one read_record to the next. The walk tests take the records
 * of read_record as the reference and expect the same from the views.
 */
#include "store/rfile/rfile.h"
#include "store/rfile/record_walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/rfile_writer.h"
#include "tests/support/run.h"

namespace vorn {
namespace {

using testing::cut_to;
using testing::overwrite_i32;
using testing::RecordFields;
using testing::RfileBuilder;
using testing::TempDir;

// rfile bytes behind a stream of either kind, for tests that must hold for
// memory and file streams alike.
enum class Kind { Memory, File };
void PrintTo(Kind k, std::ostream* os) { *os << (k == Kind::Memory ? "memory" : "file"); }

// Owns the bytes, the directory and the stream together. Members are destroyed in reverse order,
// so stream_ goes first, while the bytes and the file it was opened on still exist. Keep stream_
// declared last.
class Opened {
 public:
  Opened(std::string bytes, Kind kind) : bytes_(std::move(bytes)) {
    if (kind == Kind::Memory) {
      stream_.reset(plat::kqnew(bytes_.data(), bytes_.size(), plat::KQ_MEM_READ));
    } else {
      dir_.write_file("rf", bytes_);
      stream_.reset(plat::kqopen(dir_.file("rf").c_str(), "r"));
    }
  }
  plat::Stream* get() const { return stream_.get(); }

 private:
  std::string bytes_;
  TempDir dir_;
  plat::StreamPtr stream_;
};

class RfileStreams : public ::testing::TestWithParam<Kind> {
 protected:
  // Returns a prvalue, so the object is built directly in the caller's variable. A move would
  // break a memory stream: a short string keeps its characters inside the object, and the pointer
  // given to kqnew would be left on the old one.
  Opened open(const std::string& bytes) { return Opened(bytes, GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(Kinds, RfileStreams, ::testing::Values(Kind::Memory, Kind::File),
                         [](const auto& info) { return info.param == Kind::Memory ? "Memory" : "File"; });

// The directory part ends at the last slash, and VORN goes in right behind it; the rest is the
// name. "dir/" therefore has an empty name and gives "dir/VORN/", while "c" has an empty directory
// part.
TEST(RfilePath, PutsVornBesideTheWorkingFile) {
  struct Case {
    const char* working;
    const char* rfile;
  } cases[] = {
      {"a/b/c", "a/b/VORN/c"},
      {"c", "VORN/c"},
      {"/c", "/VORN/c"},
      {"dir/", "dir/VORN/"},
      {"./x.txt", "./VORN/x.txt"},
  };
  for (const Case& c : cases) {
    char out[kPathMax];
    rfile_path(c.working, out);
    EXPECT_STREQ(out, c.rfile) << c.working;
  }
}

TEST(RfilePath, PathTooLongForTheBufferIsNotCutToAnotherName) {
  std::string longest_fit(kPathMax - 1 - 5, 'x');  // "VORN/" + name fills 1023
  char out[kPathMax];
  rfile_path(longest_fit.c_str(), out);
  EXPECT_EQ(std::string(out), "VORN/" + longest_fit);

  // Needs 2 + 5 + 1024 characters and cannot fit. The result is the empty string, because a
  // shortened path could name some other rfile.
  std::string too_long = "d/" + std::string(kPathMax, 'x');
  rfile_path(too_long.c_str(), out);
  EXPECT_STREQ(out, "");
}

// An rfile given by name wins even when a directory is given too, and is taken unchanged. A
// directory alone replaces the directory part of the working path, so "x/y/z" with "dir" gives
// "dir/z", with no VORN put in.
TEST(LocateRfile, RfileOverDirectoryOverLocationRule) {
  const std::string long_dir(3000, 'd');
  struct {
    const char* working;
    const char* dir;
    const char* rfile;
    std::string expected;
  } cases[] = {
      {"a/b/c", nullptr, nullptr, "a/b/VORN/c"},
      {"c", nullptr, nullptr, "VORN/c"},
      {"/c", nullptr, nullptr, "/VORN/c"},
      {"x/y/z", "dir", nullptr, "dir/z"},
      {"z", "dir", nullptr, "dir/z"},
      {"x/y/z", "dir", "r/f", "r/f"},
      {"x/y/z", nullptr, "r/f", "r/f"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(locate_rfile(c.working, c.dir, c.rfile), c.expected) << c.working;
  // No buffer limits the result.
  EXPECT_EQ(locate_rfile((long_dir + "/f").c_str()), long_dir + "/VORN/f");
}

TEST_P(RfileStreams, ReadHeaderChecksSizeAndMagic) {
  const std::string good = RfileBuilder().bytes();
  ASSERT_EQ(good.size(), 48u);
  struct Case {
    const char* what;
    std::string bytes;
    int result;
  } cases[] = {
      {"exactly 48 bytes", good, 0},
      {"47 bytes", cut_to(good, 47), -1},
      {"empty", "", -1},
      {"magic in lower case", testing::overwrite_at(good, 0, "vorn"), -1},
      {"one byte of the magic differs", testing::overwrite_at(good, 3, "M"), -1},
  };
  for (const Case& c : cases) {
    Opened s = open(c.bytes);
    store_errno = 0;
    RfileHeader h;
    EXPECT_EQ(read_header(s.get(), &h), c.result) << c.what;
    EXPECT_EQ(store_errno, c.result == 0 ? 0 : kErrNotRfile) << c.what;
  }
}

TEST_P(RfileStreams, ReadHeaderGivesTheAreaOffsets) {
  RfileBuilder b;
  b.set_base("base text\n");
  b.add_table({.name = "v1", .ctime = 1});
  b.add_appended({.name = "v2", .ctime = 2});
  Opened s = open(b.bytes());
  RfileHeader h;
  ASSERT_EQ(read_header(s.get(), &h), 0);
  // The base text has 10 characters, so the table starts at 48 + 10 = 58. Record "v1" takes 104
  // fixed bytes, 2 for the name and 1 for the NUL, 107 together, which puts the table's end and
  // the appended area at 165.
  EXPECT_EQ(h.base_offset(), 48);
  EXPECT_EQ(h.base_size(), 10);
  EXPECT_EQ(h.table_offset(), 58);
  EXPECT_EQ(h.table_end(), 58 + 107);
  EXPECT_EQ(h.append_offset(), 58 + 107);
  EXPECT_EQ(plat::kqtell(s.get()), 48);
}

TEST_P(RfileStreams, ReadRecordGivesEveryFieldAndStandsAtTheNext) {
  // The 7 bytes of data count in data_size but, without VR_INLINE, do not lie between this record
  // and the next.
  RecordFields rec_fields{.name = "1999-01-02",
                  .flags = VR_BASE | 0x100,  // unknown bits are carried
                  .mtime = 915235200,
                  .ctime = 915235300,
                  .atime = 915235400,
                  .mode = 0100751,
                  .uid = 1001,
                  .gid = 1002,
                  .size = 4242,
                  .ino = 77,
                  .nlink = 2,
                  .domain = 2,
                  .data = "ignored"};
  RfileBuilder b;
  b.add_table(rec_fields);
  b.add_table({.name = "next"});
  Opened s = open(b.bytes());
  ASSERT_GE(plat::kqseek(s.get(), 48, 0), 0);

  VersionRecord r;
  ASSERT_EQ(read_record(s.get(), &r), &r);
  EXPECT_EQ(r.length(), 115);
  EXPECT_EQ(r.flags(), VR_BASE | 0x100u);
  EXPECT_EQ(r.data_size(), 7);
  EXPECT_EQ(r.st_mode(), 0100751u);
  EXPECT_EQ(r.st_mtime(), 915235200);
  EXPECT_EQ(r.st_ctime(), 915235300);
  EXPECT_EQ(r.st_atime(), 915235400);
  EXPECT_EQ(r.st_uid(), 1001);
  EXPECT_EQ(r.st_gid(), 1002);
  EXPECT_EQ(r.st_size(), 4242);
  EXPECT_EQ(r.st_ino(), 77);
  EXPECT_EQ(r.stat().st_nlink(), 2);
  EXPECT_EQ(r.domain(), 2);
  EXPECT_STREQ(r.name(), "1999-01-02");
  EXPECT_EQ(plat::kqtell(s.get()), 48 + 115);

  ASSERT_NE(read_record(s.get(), &r), nullptr);
  EXPECT_STREQ(r.name(), "next");
  EXPECT_EQ(read_record(s.get(), &r), nullptr);  // end of file
}

TEST_P(RfileStreams, ReadRecordZeroFillsTheBuffer) {
  RfileBuilder b;
  b.add_table({.name = "short"});
  Opened s = open(b.bytes());
  plat::kqseek(s.get(), 48, 0);
  VersionRecord r;
  // The pattern makes bytes left over from before visible. "short" gives a 110-byte record, so
  // bytes 110 to 359 must be zero. The walk tests below depend on this too, since they compare
  // whole raw buffers with memcmp.
  std::memset(r.raw, 0x5a, sizeof r.raw);
  ASSERT_NE(read_record(s.get(), &r), nullptr);
  for (int i = r.length(); i < kRecordMax; ++i) ASSERT_EQ(r.raw[i], 0) << i;
}

TEST_P(RfileStreams, LongestNameGivesTheLargestRecord) {
  RfileBuilder b;
  b.add_table({.name = std::string(kNameMax, 'n')});
  b.add_table({.name = "after"});
  Opened s = open(b.bytes());
  plat::kqseek(s.get(), 48, 0);
  VersionRecord r;
  ASSERT_NE(read_record(s.get(), &r), nullptr);
  // 104 + 255 + 1 = 360. Reading "after" next shows that the step over the largest record lands
  // exactly on the following one.
  EXPECT_EQ(r.length(), kRecordMax);
  EXPECT_EQ(std::strlen(r.name()), static_cast<size_t>(kNameMax));
  ASSERT_NE(read_record(s.get(), &r), nullptr);
  EXPECT_STREQ(r.name(), "after");
}

TEST_P(RfileStreams, FullSizeRecordWithoutTerminatorStaysInsideTheBuffer) {
  RfileBuilder b;
  b.add_table({.name = std::string(kNameMax, 'n')});
  std::string bytes = b.bytes();
  bytes[48 + kRecordMax - 1] = 'X';  // where the name's NUL belongs
  Opened s = open(bytes);
  plat::kqseek(s.get(), 48, 0);
  VersionRecord r;
  ASSERT_NE(read_record(s.get(), &r), nullptr);
  // The bound of kNameMax + 1 keeps the test itself from running past the field; a result of 256
  // would mean that no NUL was put within it.
  EXPECT_LE(strnlen(r.name(), kNameMax + 1), static_cast<size_t>(kNameMax));
}

TEST_P(RfileStreams, InlineDataIsPointedAtAndSteppedOver) {
  RfileBuilder b;
  b.add_table({.name = "empty", .flags = VR_INLINE});
  b.add_table({.name = "full", .flags = VR_INLINE, .data = "DELTA"});
  b.add_table({.name = "last"});
  const std::string bytes = b.bytes();
  Opened s = open(bytes);
  plat::kqseek(s.get(), 48, 0);
  VersionRecord r;

  // data_size 0: the data offset is the next record's, nothing is skipped.
  ASSERT_NE(read_record(s.get(), &r), nullptr);
  EXPECT_EQ(r.data_offset(), static_cast<int32_t>(b.table_offset_of(1)));
  EXPECT_EQ(plat::kqtell(s.get()), static_cast<int64_t>(b.table_offset_of(1)));

  ASSERT_NE(read_record(s.get(), &r), nullptr);
  EXPECT_STREQ(r.name(), "full");
  // "empty" fills 48 to 157, so "full" starts at 158 and takes 109 bytes. Its data lies at 267 to
  // 271, and "last" is read from 272.
  EXPECT_EQ(bytes.substr(r.data_offset(), r.data_size()), "DELTA");
  ASSERT_NE(read_record(s.get(), &r), nullptr);
  EXPECT_STREQ(r.name(), "last");
}

TEST_P(RfileStreams, DataElsewhereKeepsItsStoredOffset) {
  RfileBuilder b;
  b.add_table({.name = "v", .data = "elsewhere-data", .data_elsewhere = true});
  const std::string bytes = b.bytes();
  Opened s = open(bytes);
  plat::kqseek(s.get(), 48, 0);
  VersionRecord r;
  ASSERT_NE(read_record(s.get(), &r), nullptr);
  EXPECT_EQ(bytes.substr(r.data_offset(), r.data_size()), "elsewhere-data");
  EXPECT_EQ(plat::kqtell(s.get()), 48 + r.length());  // not inline: nothing skipped
}

// A record whose inline data is not whole in the file is the torn tail of
// an append that was cut off: it is no record, and the area ends there.
TEST_P(RfileStreams, InlineDataPastTheEndIsNoRecord) {
  RfileBuilder b;
  b.add_table({.name = "u"});
  b.add_table({.name = "v", .flags = VR_INLINE, .data = "0123456789"});
  const std::string bytes = b.bytes();
  // The first cut leaves 9 of the 10 data bytes, the second leaves the record whole but none of
  // its data.
  for (size_t cut : {bytes.size() - 1, bytes.size() - 10}) {
    Opened s = open(cut_to(bytes, cut));
    plat::kqseek(s.get(), 48, 0);
    VersionRecord r;
    ASSERT_NE(read_record(s.get(), &r), nullptr);
    EXPECT_STREQ(r.name(), "u");
    EXPECT_EQ(read_record(s.get(), &r), nullptr) << "cut at " << cut;
  }
  Opened whole = open(bytes);
  plat::kqseek(whole.get(), 48, 0);
  VersionRecord r;
  ASSERT_NE(read_record(whole.get(), &r), nullptr);
  ASSERT_NE(read_record(whole.get(), &r), nullptr);
  EXPECT_STREQ(r.name(), "v");
}

TEST_P(RfileStreams, DamagedRecordsEndTheArea) {
  RfileBuilder b;
  // Inline with data_size 0, so the undamaged record would be read. The flag makes the two
  // data_size cases count, as inline data is what the reader steps over.
  b.add_table({.name = "v", .flags = VR_INLINE});
  b.add_table({.name = "w"});
  const std::string good = b.bytes();
  const size_t at = 48;
  // Record "v" is 106 bytes long, so the cut at 105 takes just its last byte. Lengths 104 and 361
  // lie one outside the range 105 to 360. Offset 12 in a record holds data_size, where a negative
  // value would send the step over the data backwards.
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"length word cut", cut_to(good, at + 3)},
      {"record cut", cut_to(good, at + 105)},
      {"length 0", overwrite_i32(good, at, 0)},
      {"length 104", overwrite_i32(good, at, 104)},
      {"length 361", overwrite_i32(good, at, 361)},
      {"length negative", overwrite_i32(good, at, -1)},
      {"length huge", overwrite_i32(good, at, INT32_MAX)},
      {"inline data_size negative", overwrite_i32(good, at + 12, -200)},
      {"inline data_size most negative", overwrite_i32(good, at + 12, INT32_MIN)},
  };
  for (const Case& c : cases) {
    Opened s = open(c.bytes);
    plat::kqseek(s.get(), at, 0);
    VersionRecord r;
    EXPECT_EQ(read_record(s.get(), &r), nullptr) << c.what;
  }
}

// 1,500 table records, every fifth with 40 bytes of inline data behind it:
// small enough for a walk to read in blocks, large enough for several.
RfileBuilder many_table_records() {
  // The names give records of 107 to 110 bytes; together with 300 pieces of inline data the table
  // takes 175,890 bytes. The size field carries the index, a second mark beside the name by which
  // two records differ.
  RfileBuilder b;
  for (int i = 0; i < 1500; ++i) {
    const bool inline_data = i % 5 == 0;
    b.add_table({.name = "v" + std::to_string(i), .flags = inline_data ? VR_INLINE : 0u, .size = i,
                 .data = std::string(inline_data ? 40 : 0, 'd')});
  }
  return b;
}

// A walk gives the records read_record gives.  A peek that may not fetch
// declines a record whose bytes the walk does not hold yet and leaves the
// walk where it was: the views given before still show their records, and
// the walk goes on with the next peek that may fetch.  The file is small
// enough to be read in blocks, and large enough for several.
TEST_P(RfileStreams, PeeksThatMayNotFetchKeepEarlierViewsAndLoseNoRecord) {
  const RfileBuilder b = many_table_records();
  Opened s = open(b.bytes());
  std::vector<VersionRecord> want;
  plat::kqseek(s.get(), 48, 0);
  for (VersionRecord r; read_record(s.get(), &r) != nullptr;) want.push_back(r);

  RecordWalk walk;
  start_record_walk(&walk, s.get(), 48);
  std::vector<RecordView> held;
  std::vector<VersionRecord> got;
  int declined = 0;
  auto take_held = [&] {
    for (const RecordView& v : held) {
      VersionRecord r;
      copy_viewed_record(v, &r);
      got.push_back(r);
    }
    held.clear();
  };
  for (;;) {
    RecordView v;
    // Fetching is allowed just when no view is held, because a fetch may replace the bytes that
    // held views point into. That is also why take_held copies the records out before it drops the
    // views.
    if (peek_record(&walk, &v, held.empty())) {
      held.push_back(v);
      continue;
    }
    // A false return has two meanings: a negative offset marks the end of the area, any other a
    // declined peek. After a decline the held views are emptied, so the next peek may fetch and
    // the loop moves on.
    if (walk.offset < 0) break;
    ++declined;
    take_held();
  }
  take_held();
  // Without a decline the whole table would have come in one block, and the test would have shown
  // nothing about refused fetches.
  EXPECT_GT(declined, 0);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i)
    ASSERT_EQ(std::memcmp(got[i].raw, want[i].raw, sizeof want[i].raw), 0) << "record " << i;
}

// Batches of views give the records read_record gives, as far as they
// begin below the limit; once a batch comes back empty, so do all later
// ones.
TEST_P(RfileStreams, BatchesGiveTheRecordsThatBeginBelowTheLimit) {
  const RfileBuilder b = many_table_records();
  Opened s = open(b.bytes());
  std::vector<VersionRecord> want;
  std::vector<int64_t> starts;
  plat::kqseek(s.get(), 48, 0);
  for (VersionRecord r;;) {
    // Noted before the read, so starts also gets the position where reading ended: 1,501 entries
    // for 1,500 records, with starts[i] belonging to want[i].
    starts.push_back(plat::kqtell(s.get()));
    if (read_record(s.get(), &r) == nullptr) break;
    want.push_back(r);
  }
  ASSERT_EQ(want.size(), 1500u);
  // A record counts by where it begins, not where it ends. A limit of starts[777] gives records 0
  // to 776; one byte more lets record 777 in whole, which makes 778.
  struct Case {
    const char* what;
    int64_t limit;
    size_t given;  // records that begin below the limit
  } cases[] = {
      {"no limit", INT64_MAX, 1500},
      {"at a record's start", starts[777], 777},
      {"inside a record", starts[777] + 1, 778},
      {"at the first record", 48, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordWalk walk;
    start_record_walk(&walk, s.get(), 48);
    std::vector<VersionRecord> got;
    RecordView views[kWalkCopies];
    for (int n; (n = peek_records(&walk, views, kWalkCopies, c.limit)) > 0;) {
      ASSERT_LE(n, kWalkCopies);
      for (int i = 0; i < n; ++i) copy_viewed_record(views[i], &got.emplace_back());
    }
    EXPECT_EQ(peek_records(&walk, views, kWalkCopies, c.limit), 0);
    ASSERT_EQ(got.size(), c.given);
    for (size_t i = 0; i < got.size(); ++i)
      ASSERT_EQ(std::memcmp(got[i].raw, want[i].raw, sizeof want[i].raw), 0) << "record " << i;
  }
}

// A batch stops in front of a damaged record or a torn tail wherever it
// lies in the block being walked: the records before it are given, and
// nothing from it on.
TEST_P(RfileStreams, BatchesStopInFrontOfADamagedRecord) {
  const std::string good = many_table_records().bytes();
  std::vector<int64_t> starts;
  {
    Opened s = open(good);
    plat::kqseek(s.get(), 48, 0);
    for (VersionRecord r;;) {
      starts.push_back(plat::kqtell(s.get()));
      if (read_record(s.get(), &r) == nullptr) break;
    }
  }
  ASSERT_EQ(starts.size(), 1501u);
  const int64_t at = starts[775];  // record 775 carries inline data
  // Damage to record 775 leaves records 0 to 774, hence 775 given. The record takes 109 bytes and
  // its data 40, so starts[776] is at + 149. A cut one byte before that leaves 39 data bytes and
  // loses the record; a cut exactly there keeps it, so 776 are given.
  struct Case {
    const char* what;
    std::string bytes;
    size_t given;
  } cases[] = {
      {"length 0", overwrite_i32(good, at, 0), 775},
      {"length 361", overwrite_i32(good, at, 361), 775},
      {"inline data_size negative", overwrite_i32(good, at + 12, -1), 775},
      {"inline data past the end", overwrite_i32(good, at + 12, INT32_MAX), 775},
      {"file cut in the length word", cut_to(good, at + 2), 775},
      {"file cut in the record", cut_to(good, at + 110), 775},
      {"file cut in the inline data", cut_to(good, starts[776] - 1), 775},
      {"file cut behind the inline data", cut_to(good, starts[776]), 776},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Opened s = open(c.bytes);
    RecordWalk walk;
    start_record_walk(&walk, s.get(), 48);
    size_t got = 0;
    RecordView views[kWalkCopies];
    for (int n; (n = peek_records(&walk, views, kWalkCopies)) > 0;) got += static_cast<size_t>(n);
    EXPECT_EQ(got, c.given);
  }
}

TEST(StatBlockOf, RecordsTheFilesStatus) {
  TempDir dir;
  ASSERT_TRUE(dir.write_file("f", "twelve bytes"));
  const std::string f = dir.file("f");
  ASSERT_EQ(chmod(f.c_str(), 0640), 0);
  // The times are set after the contents, as writing would move the modification time. The two
  // differ so that a mix-up of the fields shows.
  utimbuf times{.actime = 1000000, .modtime = 2000000};
  ASSERT_EQ(utime(f.c_str(), &times), 0);
  ASSERT_EQ(symlink("f", dir.file("link").c_str()), 0);

  StatBlock sb;
  ASSERT_EQ(stat_block_of(f.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode(), 0100640u);
  EXPECT_EQ(sb.type(), kModeRegular);
  EXPECT_EQ(sb.st_size(), 12);
  EXPECT_EQ(sb.st_atime(), 1000000);
  EXPECT_EQ(sb.st_mtime(), 2000000);
  EXPECT_EQ(sb.st_nlink(), 1);
  EXPECT_EQ(sb.st_uid(), static_cast<int32_t>(getuid()));
  EXPECT_EQ(sb.st_gid(), static_cast<int32_t>(getegid()));
  struct stat st;
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(sb.st_ino(), static_cast<int32_t>(st.st_ino));
  EXPECT_EQ(sb.get(stat_off::st_blksize), static_cast<int32_t>(st.st_blksize));
  EXPECT_EQ(sb.get(stat_off::st_blocks), static_cast<int32_t>(st.st_blocks));

  // Links are followed unless nofollow is passed: the same path gives the regular file first and
  // the link itself second.
  ASSERT_EQ(stat_block_of(dir.file("link").c_str(), &sb), 0);
  EXPECT_EQ(sb.type(), kModeRegular);
  ASSERT_EQ(stat_block_of(dir.file("link").c_str(), &sb, /*nofollow=*/true), 0);
  EXPECT_EQ(sb.type(), kModeSymlink);

  EXPECT_EQ(stat_block_of(dir.file("missing").c_str(), &sb), -1);
}

}  // namespace
}  // namespace vorn
