// Large rfiles are read through a mapping: the records and the rebuilt texts
// are those that reads give, also when the rfile is cut shorter while it is
// mapped, and when it cannot be mapped at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "delta/encode.h"
#include "platform/fs.h"
#include "platform/mapped_file.h"
#include "platform/stream.h"
#include "store/history/version_list.h"
#include "store/history/version_text.h"
#include "store/rfile/record_walk.h"
#include "store/rfile/rfile.h"
#include "tests/support/delta_streams.h"
#include "tests/support/rebuild_records.h"
#include "tests/support/rfile_writer.h"
#include "tests/support/run.h"

namespace vorn {
namespace {

using testing::RfileBuilder;
using testing::TempDir;

const size_t kPage = static_cast<size_t>(::sysconf(_SC_PAGESIZE));

std::string pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 97 + static_cast<size_t>(seed)) % 26);
  return s;
}

// An rfile past the mapping threshold laid out as check-ins leave it: the
// base text, then records with their deltas between them.  The last
// version copies the base text and adds a line.
struct BigRfile {
  BigRfile() {
    RfileBuilder b;
    // Large enough that it alone passes the threshold: the rfile stays
    // mapped when it is cut inside its records.
    base = pattern(static_cast<size_t>(kMapRfileFrom) + 64 * 1024, 0);
    b.set_base(base);
    b.add_appended(testing::base_record("1.1", base.size()));
    for (int i = 2; i < 70; ++i) {
      const std::string name = "1." + std::to_string(i);
      texts.push_back(pattern(2500 + static_cast<size_t>(i) * 13, i));
      b.add_appended(testing::delta_record(name, testing::literal_delta(texts.back()), true, texts.back().size()));
    }
    newest = base + "and one line more\n";
    b.add_appended(testing::delta_record("1.70", testing::copy_source_delta(static_cast<uint32_t>(base.size()),
                                                                           "and one line more\n"),
                                         true, newest.size()));
    bytes = b.bytes();
    EXPECT_GT(bytes.size(), static_cast<size_t>(kMapRfileFrom));
    append_offset = b.appended_offset_of(0);
  }
  std::string base, newest, bytes;
  std::vector<std::string> texts;  // of 1.2 to 1.69
  size_t append_offset = 0;
};

// The appended area's records, name and data offset, as read_record reads
// them from a fresh stream.
std::vector<std::string> records_read(const std::string& path, size_t from) {
  plat::StreamPtr s(plat::kqopen(path.c_str(), "r"));
  std::vector<std::string> out;
  if (!s || plat::kqseek(s.get(), static_cast<int64_t>(from), 0) < 0) return out;
  VersionRecord r;
  while (read_record(s.get(), &r) != nullptr) out.push_back(std::string(r.name()) + "@" + std::to_string(r.data_offset()));
  return out;
}

// How a walk hands out its records: one at a time, or in batches of views.
enum class Walker { kOneByOne, kBatches };

// The same records from a walk on s, which has read `before` records or,
// in batches, the first whole batches that hold as many, when cut() runs;
// *taken (when given) is then how many it had read.
std::vector<std::string> records_walked(plat::Stream* s, size_t from, size_t before = 0,
                                        const std::function<void()>& cut = {}, Walker how = Walker::kOneByOne,
                                        size_t* taken = nullptr) {
  RecordWalk walk;
  start_record_walk(&walk, s, static_cast<int64_t>(from));
  std::vector<std::string> out;
  VersionRecord r;
  auto name_of = [](const VersionRecord& r) { return std::string(r.name()) + "@" + std::to_string(r.data_offset()); };
  bool cut_done = false;
  for (;;) {
    if (!cut_done && out.size() >= before && cut) {
      cut();
      cut_done = true;
      if (taken != nullptr) *taken = out.size();
    }
    if (how == Walker::kOneByOne) {
      if (next_record(&walk, &r) == nullptr) break;
      out.push_back(name_of(r));
      continue;
    }
    RecordView views[kWalkCopies];
    const int n = peek_records(&walk, views, kWalkCopies);
    if (n == 0) break;
    for (int i = 0; i < n; ++i) {
      copy_viewed_record(views[i], &r);
      out.push_back(name_of(r));
    }
  }
  return out;
}

const Walker kWalkers[] = {Walker::kOneByOne, Walker::kBatches};
const char* walker_name(Walker how) { return how == Walker::kOneByOne ? "one by one" : "in batches"; }

void cut_file(const std::string& path, size_t size) { ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0); }

// Every record of the area whole, its buffer's 360 bytes as hex, as
// read_record reads them from a fresh stream.
std::vector<std::string> buffers_read(const std::string& path, size_t from) {
  plat::StreamPtr s(plat::kqopen(path.c_str(), "r"));
  std::vector<std::string> out;
  if (!s || plat::kqseek(s.get(), static_cast<int64_t>(from), 0) < 0) return out;
  VersionRecord r;
  while (read_record(s.get(), &r) != nullptr) out.emplace_back(reinterpret_cast<const char*>(r.raw), kRecordMax);
  return out;
}

// The same from a walk over the file's mapping.
std::vector<std::string> buffers_walked(plat::Stream* s, size_t from, Walker how) {
  RecordWalk walk;
  start_record_walk(&walk, s, static_cast<int64_t>(from));
  std::vector<std::string> out;
  VersionRecord r;
  if (how == Walker::kOneByOne) {
    while (next_record(&walk, &r) != nullptr) out.emplace_back(reinterpret_cast<const char*>(r.raw), kRecordMax);
    return out;
  }
  RecordView views[kWalkCopies];
  for (int n; (n = peek_records(&walk, views, kWalkCopies)) > 0;) {
    for (int i = 0; i < n; ++i) {
      copy_viewed_record(views[i], &r);
      out.emplace_back(reinterpret_cast<const char*>(r.raw), kRecordMax);
    }
  }
  return out;
}

// A walk in a mapping takes a record's length and bytes where they lie,
// copying more than the record where the mapping has room: the records it
// gives are those reads give, byte for byte, with bad lengths, a name
// without its terminator, and records at the very end of the file, where
// the mapping has no room for a longest record behind them.
TEST(MappedRfileTest, MappedWalkGivesTheRecordsReadsGiveByteForByte) {
  RfileBuilder b;
  b.set_base(pattern(static_cast<size_t>(kMapRfileFrom), 1));
  b.add_appended(testing::base_record("1.1", static_cast<size_t>(kMapRfileFrom)));
  b.add_appended(testing::delta_record("1.2", testing::literal_delta("two\n"), true, 4));
  b.add_appended({.name = std::string(kNameMax, 'n'), .mtime = 7, .ctime = 9});
  b.add_appended(testing::delta_record("1.3", testing::literal_delta("three\n"), true, 6));
  b.add_appended({.name = "last", .flags = VR_ALIAS});
  const std::string good = b.bytes();
  const size_t full = b.appended_offset_of(2);  // the longest record
  const size_t third = b.appended_offset_of(3);
  const size_t last = b.appended_offset_of(4);
  auto with = [&](size_t at, std::string bytes) {
    std::string out = good;
    out.replace(at, bytes.size(), bytes);
    return out;
  };
  auto i32 = [](int32_t v) {
    std::string out(4, '\0');
    encode_i32(reinterpret_cast<uint8_t*>(out.data()), v);
    return out;
  };
  const std::string longest_at_end =
      good.substr(0, last) + good.substr(full, kRecordMax);  // a longest record ends the file
  struct Case {
    const char* what;
    std::string bytes;
    size_t records;  // as reads give them
  } cases[] = {
      {"all whole", good, 5},
      {"name without terminator", with(full + kRecordMax - 1, "X"), 5},
      {"length 104", with(full, i32(104)), 2},
      {"length 361", with(full, i32(361)), 2},
      {"length negative", with(full, i32(-1)), 2},
      {"length longer than the record", with(third, i32(kRecordMax)), 3},
      {"last record cut", good.substr(0, good.size() - 1), 4},
      {"length word cut", good.substr(0, last + 3), 4},
      {"longest record at the end", longest_at_end, 5},
      {"longest record at the end cut", longest_at_end.substr(0, longest_at_end.size() - 1), 4},
      {"inline data past the end", good.substr(0, last - 1), 3},
      {"inline data size negative", with(b.appended_offset_of(1) + 12, i32(-1)), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ASSERT_TRUE(dir.write_file("r", c.bytes));
    const std::string path = dir.file("r");
    const std::vector<std::string> read = buffers_read(path, b.appended_offset_of(0));
    EXPECT_EQ(read.size(), c.records);
    plat::StreamPtr s(plat::kqopen(path.c_str(), "r"));
    ASSERT_TRUE(s);
    ASSERT_NE(rfile_mapping(s.get(), plat::kqsize(s.get())), nullptr) << "the walk maps a large rfile";
    for (const Walker how : kWalkers)
      EXPECT_EQ(buffers_walked(s.get(), b.appended_offset_of(0), how), read) << walker_name(how);
  }
}

TEST(MappedRfileTest, WalkCutShortWhileMappedGivesWhatReadsOfTheShorterFileGive) {
  const BigRfile big;
  struct Case {
    const char* name;
    size_t cut_at;       // the file's new size, on a page boundary
    size_t walked_first;  // records taken before the cut
  } cases[] = {
      {"nothing cut", big.bytes.size(), 5},
      {"cut in the middle of the records", (big.bytes.size() / 2 / kPage + 1) * kPage, 20},
      {"cut right after the base text", (big.append_offset / kPage + 1) * kPage, 0},
      {"cut down to the header", 0, 3},
  };
  for (const Walker how : kWalkers) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(walker_name(how));
      TempDir dir;
      ASSERT_TRUE(dir.write_file("r", big.bytes));
      const std::string path = dir.file("r");
      const std::vector<std::string> whole = records_read(path, big.append_offset);
      ASSERT_EQ(whole.size(), 70u);
      plat::StreamPtr s(plat::kqopen(path.c_str(), "r"));
      ASSERT_TRUE(s);
      size_t taken = 0;
      const std::vector<std::string> walked = records_walked(
          s.get(), big.append_offset, c.walked_first, [&] { cut_file(path, c.cut_at); }, how, &taken);
      const plat::MappedFile* map = plat::kqmap(s.get());
      ASSERT_NE(map, nullptr) << "the walk maps a large rfile";
      EXPECT_EQ(map->damaged(), c.cut_at < big.bytes.size()) << "the walk went past the cut";
      // The records taken before the cut, then those the shorter file still
      // holds behind them.  A walk checks where a record's data ends against
      // the file size it knows: the record whose data the cut ran through
      // may still come when its own bytes were left.
      const size_t left = std::max(taken, records_read(path, big.append_offset).size());
      ASSERT_GE(walked.size(), left);
      ASSERT_LE(walked.size(), std::min(left + 1, whole.size()));
      EXPECT_EQ(walked, std::vector<std::string>(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(walked.size())));
    }
  }
}

TEST(MappedRfileTest, ViewsOfAMappedWalkStayValidUntilItMayFetchAgain) {
  const BigRfile big;
  TempDir dir;
  ASSERT_TRUE(dir.write_file("r", big.bytes));
  const std::string path = dir.file("r");
  const std::vector<std::string> whole = records_read(path, big.append_offset);
  plat::StreamPtr s(plat::kqopen(path.c_str(), "r"));
  ASSERT_TRUE(s);
  RecordWalk walk;
  start_record_walk(&walk, s.get(), static_cast<int64_t>(big.append_offset));
  ASSERT_NE(walk.map, nullptr);
  auto named = [](const RecordView& v) {
    VersionRecord r;
    copy_viewed_record(v, &r);
    return std::string(r.name()) + "@" + std::to_string(r.data_offset());
  };
  // Held as a caller looking ahead holds them: one fetching call, then
  // as many as the walk holds without fetching, all looked at only at the
  // end.
  std::vector<std::string> walked;
  size_t most_held = 0;
  for (;;) {
    std::vector<RecordView> held(1);
    if (!peek_record(&walk, &held[0], true)) break;
    for (RecordView v; peek_record(&walk, &v, false);) held.push_back(v);
    ASSERT_LE(held.size(), static_cast<size_t>(kWalkCopies));
    most_held = std::max(most_held, held.size());
    const int64_t declined_at = walk.offset;
    RecordView v;
    EXPECT_FALSE(peek_record(&walk, &v, false));
    EXPECT_EQ(walk.offset, declined_at) << "a declined record is left for the next call";
    for (const RecordView& h : held) walked.push_back(named(h));
    if (walk.offset < 0) break;
  }
  EXPECT_EQ(walked, whole);
  EXPECT_EQ(most_held, static_cast<size_t>(kWalkCopies)) << "a mapped walk holds records ahead";
}

// A file-system table that puts an rfile's bytes back as soon as the
// program, having found its mapping damaged, asks the file for its size or
// reads it: a file cut shorter and written again while it was mapped.
struct Restorer {
  std::string path, bytes;
  const plat::MappedFile* map = nullptr;
  bool restored = false;
};
Restorer* g_restorer = nullptr;

void restore_if_damaged() {
  Restorer* r = g_restorer;
  if (r == nullptr || r->restored || r->map == nullptr || !r->map->damaged()) return;
  r->restored = true;
  const int fd = ::open(r->path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, r->bytes.data(), r->bytes.size(), 0), static_cast<ssize_t>(r->bytes.size()));
  ::close(fd);
}
int restoring_fstat(int fd, struct stat* st) {
  restore_if_damaged();
  return ::fstat(fd, st);
}
ssize_t restoring_pread(int fd, void* buffer, size_t n, off_t offset) {
  restore_if_damaged();
  return ::pread(fd, buffer, n, offset);
}

struct RestoringTable {
  explicit RestoringTable(Restorer* r) : table(plat::posix_fs()) {
    table.fstat = restoring_fstat;
    table.pread = restoring_pread;
    g_restorer = r;
    plat::set_fs_table(&table);
  }
  ~RestoringTable() {
    plat::set_fs_table(nullptr);
    g_restorer = nullptr;
  }
  plat::FsTable table;
};

// A batch that ran into the damage is read again whole from the file.
TEST(MappedRfileTest, AWalkThatFindsItsMappingDamagedReadsTheFileAgain) {
  const BigRfile big;
  for (const Walker how : kWalkers) {
    SCOPED_TRACE(walker_name(how));
    TempDir dir;
    ASSERT_TRUE(dir.write_file("r", big.bytes));
    const std::string path = dir.file("r");
    const std::vector<std::string> whole = records_read(path, big.append_offset);
    plat::StreamPtr s(plat::kqopen(path.c_str(), "r"));
    ASSERT_TRUE(s);
    Restorer restorer{path, big.bytes};
    RestoringTable table(&restorer);
    const std::vector<std::string> walked = records_walked(
        s.get(), big.append_offset, 10,
        [&] {
          restorer.map = plat::kqmap(s.get());
          cut_file(path, (big.bytes.size() / 2 / kPage) * kPage);
        },
        how);
    EXPECT_TRUE(restorer.restored) << "the walk ran into the cut";
    EXPECT_EQ(walked, whole);
  }
}

// The outcome of a rebuild: 0 and the text, or -1 and the error number.
struct Rebuilt {
  int rc;
  int error;
  std::string text;
  bool operator==(const Rebuilt&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const Rebuilt& r) {
    return os << "rc " << r.rc << " error " << r.error << " text of " << r.text.size() << " bytes";
  }
};

Rebuilt rebuild_named(const RfileHandle& handle, const VersionList& list, const std::string& name) {
  for (const VersionNode* n = list.get(); n != nullptr; n = n->next) {
    if (name != n->record.name()) continue;
    VersionText text;
    store_errno = 0;
    Rebuilt out{rebuild_version(handle, n->record, &text), 0, ""};
    out.error = store_errno;
    if (out.rc == 0) out.text.assign(reinterpret_cast<const char*>(text.bytes), static_cast<size_t>(text.size));
    return out;
  }
  return {-2, 0, "no record " + name};
}

// The rebuild of name, a record of list, from the rfile bytes held in
// memory.
Rebuilt rebuild_in_memory(std::string bytes, const VersionList& list, const std::string& name) {
  plat::StreamPtr in(plat::kqnew(bytes.data(), bytes.size(), plat::KQ_MEM_READ));
  RfileHandle handle;
  handle.path = "r";
  handle.rfile_stream = in.get();
  if (read_header(in.get(), &handle.header) != 0) return {-3, 0, ""};
  return rebuild_named(handle, list, name);
}

TEST(MappedRfileTest, RebuildFromARfileCutWhileMapped) {
  const BigRfile big;
  const size_t after_base = (big.append_offset / kPage + 1) * kPage;
  const size_t in_base = static_cast<size_t>(kMapRfileFrom) + 2 * kPage;
  struct Case {
    const char* name;
    const char* version;
    size_t cut_at;   // left above the threshold: the rfile is still read through its mapping
    bool restored;   // the bytes come back before the rebuild reads the file
    bool mapped;     // the rebuild reads its input from the mapping
  } cases[] = {
      {"delta cut off", "1.69", after_base, false, true},
      {"delta cut off, then back", "1.69", after_base, true, true},
      {"base text cut off", "1.70", in_base, false, true},
      {"base text cut off, then back", "1.70", in_base, true, true},
      // The base version's text is what the caller gets: it is read, never
      // left in the mapping.
      {"base version cut off", "1.1", in_base, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_TRUE(dir.write_file("r", big.bytes));
    const std::string path = dir.file("r");
    RfileHandle handle;
    plat::StreamPtr s = open_rfile(path.c_str(), "r", &handle);
    ASSERT_TRUE(s);
    const VersionList list = read_version_list(s.get(), handle.header);
    const plat::MappedFile* map = plat::kqmap(s.get());
    ASSERT_NE(map, nullptr);
    ASSERT_EQ(rebuild_named(handle, list, c.version), rebuild_in_memory(big.bytes, list, c.version));

    Restorer restorer{path, big.bytes, map};
    RestoringTable table(c.restored ? &restorer : nullptr);
    cut_file(path, c.cut_at);
    const Rebuilt got = rebuild_named(handle, list, c.version);
    EXPECT_EQ(map->damaged(), c.mapped) << "the rebuild ran into the cut";
    EXPECT_EQ(restorer.restored, c.restored);
    EXPECT_EQ(got, rebuild_in_memory(c.restored ? big.bytes : big.bytes.substr(0, c.cut_at), list, c.version));
  }
}

TEST(MappedRfileTest, ComparingWithAVersionCutWhileMappedReadsTheFileAgain) {
  const BigRfile big;
  TempDir dir;
  ASSERT_TRUE(dir.write_file("r", big.bytes));
  const std::string path = dir.file("r");
  RfileHandle handle;
  plat::StreamPtr s = open_rfile(path.c_str(), "r", &handle);
  ASSERT_TRUE(s);
  const VersionList list = read_version_list(s.get(), handle.header);
  const VersionNode* newest = list.get();
  while (newest != nullptr && std::string(newest->record.name()) != "1.70") newest = newest->next;
  ASSERT_NE(newest, nullptr);
  Restorer restorer{path, big.bytes, plat::kqmap(s.get())};
  RestoringTable table(&restorer);
  cut_file(path, static_cast<size_t>(kMapRfileFrom) + 2 * kPage);
  EXPECT_TRUE(version_text_is(s.get(), handle.header, newest->record, big.newest));
  EXPECT_TRUE(restorer.restored);
}

// A table whose mmap fails, counting the attempts.
int g_mmap_calls = 0;
void* failing_mmap(void*, size_t, int, int, int, off_t) {
  ++g_mmap_calls;
  errno = ENOMEM;
  return MAP_FAILED;
}

TEST(MappedRfileTest, ARfileThatCannotBeMappedIsRead) {
  const BigRfile big;
  TempDir dir;
  ASSERT_TRUE(dir.write_file("r", big.bytes));
  const std::string path = dir.file("r");
  plat::FsTable failing = plat::posix_fs();
  failing.mmap = failing_mmap;
  plat::set_fs_table(&failing);
  g_mmap_calls = 0;
  RfileHandle handle;
  plat::StreamPtr s = open_rfile(path.c_str(), "r", &handle);
  ASSERT_TRUE(s);
  const VersionList list = read_version_list(s.get(), handle.header);
  std::vector<Rebuilt> got;
  for (const char* name : {"1.1", "1.2", "1.69", "1.70"}) got.push_back(rebuild_named(handle, list, name));
  plat::set_fs_table(nullptr);
  EXPECT_GE(g_mmap_calls, 1) << "the rfile is large enough to be mapped";
  EXPECT_EQ(plat::kqmap(s.get()), nullptr);
  EXPECT_EQ(records_walked(s.get(), big.append_offset), records_read(path, big.append_offset));
  EXPECT_EQ(got[0], (Rebuilt{0, 0, big.base}));
  EXPECT_EQ(got[1], (Rebuilt{0, 0, big.texts.front()}));
  EXPECT_EQ(got[2], (Rebuilt{0, 0, big.texts.back()}));
  EXPECT_EQ(got[3], (Rebuilt{0, 0, big.newest}));
}

// A version of a long base text is decoded while the pages of the mapping
// it has passed are let go: COPYs that come back to base text already let
// go, and to the version's own earlier text, still give its bytes; so does
// a base text cut short meanwhile (the file is then read).
TEST(MappedRfileTest, RebuildThatLetsTheMappingGoAsItDecodes) {
  // Past the length from which the pages are let go, and a delta long
  // enough to be let go several times over.
  const std::string base = pattern(size_t{9} << 20, 1);
  std::string text;
  std::mt19937 rng(9);
  for (size_t at = 0; at + 8192 <= base.size(); at += 8192) {
    text.append(base, at, 4096);
    for (int i = 0; i < 1000; ++i) text += static_cast<char>(rng());
  }
  text += base.substr(0, 300000);        // back to the start of the base text
  text += text.substr(1000000, 200000);  // and to the text's own
  std::string delta;
  ASSERT_TRUE(delta_encode(base, text, &delta));
  ASSERT_GT(delta.size(), size_t{1} << 20);
  RfileBuilder b;
  b.set_base(base);
  b.add_appended(testing::base_record("1.1", base.size()));
  b.add_appended(testing::delta_record("1.2", delta, true, text.size()));
  const std::string bytes = b.bytes();
  for (bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "base text cut short, then back" : "whole");
    TempDir dir;
    ASSERT_TRUE(dir.write_file("r", bytes));
    const std::string path = dir.file("r");
    RfileHandle handle;
    plat::StreamPtr s = open_rfile(path.c_str(), "r", &handle);
    ASSERT_TRUE(s);
    const VersionList list = read_version_list(s.get(), handle.header);
    Restorer restorer{path, bytes, plat::kqmap(s.get())};
    ASSERT_NE(restorer.map, nullptr);
    RestoringTable table(cut ? &restorer : nullptr);
    if (cut) cut_file(path, static_cast<size_t>(handle.header.base_offset()) + base.size() / 2);
    EXPECT_EQ(rebuild_named(handle, list, "1.2"), (Rebuilt{0, 0, text}));
    EXPECT_EQ(restorer.restored, cut);
  }
}

}  // namespace
}  // namespace vorn
