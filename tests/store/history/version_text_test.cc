#include "store/history/version_text.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/sanitizer.h"
#include "platform/stream.h"
#include "store/rfile/checksum.h"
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
  std::string text;  // the rebuilt text, when it was rebuilt
};

// An rfile held in memory, its header and version list read.
struct HeldRfile {
  explicit HeldRfile(const std::string& rfile) : bytes(rfile) {
    in.reset(plat::kqnew(bytes.data(), bytes.size(), plat::KQ_MEM_READ));
    handle.path = "VORN/f";
    handle.rfile_stream = in.get();
    EXPECT_EQ(read_header(in.get(), &handle.header), 0);
    list = read_version_list(in.get(), handle.header);
  }
  const VersionRecord* record(const std::string& name) const {
    for (const VersionNode* n = list.get(); n != nullptr; n = n->next)
      if (name == n->record.name()) return &n->record;
    return nullptr;
  }
  std::string bytes;
  plat::StreamPtr in;
  RfileHandle handle;
  VersionList list;
};

// Rebuilds the record named name from the rfile bytes.
Rebuilt rebuild(const std::string& rfile, const std::string& name) {
  Rebuilt result;
  HeldRfile held(rfile);
  const VersionRecord* record = held.record(name);
  EXPECT_NE(record, nullptr) << name;
  if (record == nullptr) return result;
  VersionText text;
  store_errno = 0;
  result.rc = rebuild_version(held.handle, *record, &text);
  result.error = store_errno;
  if (result.rc == 0) result.text.assign(reinterpret_cast<const char*>(text.bytes), static_cast<size_t>(text.size));
  return result;
}

// The 27-byte target of a window that uses every address mode, against the
// source "abcdefghij".
const char kWindowExample[] =
    "kz02\x1b\x0a\x40"
    "\x43\x00"
    "\x02XY"
    "\x53\x02"
    "\x61\x06"
    "\xa0!\x00"
    "\x11\x10";
const char kWindowExampleTarget[] = "abcdefXYXYXYXYghij!abcdXYXY";

TEST(RebuildVersion, BaseVersionIsTheBaseTextWhateverItsDataFieldsSay) {
  RfileBuilder b;
  b.set_base("line one\nline two\n");
  b.add_table(base_record("1.1", 18));
  std::string bytes = b.bytes();
  // Point the base record's data far outside the file.
  const size_t rec = kHeaderSize + 18;
  bytes = testing::overwrite_i32(bytes, rec + 8, -77);
  bytes = testing::overwrite_i32(bytes, rec + 12, 0x7fffffff);
  Rebuilt r = rebuild(bytes, "1.1");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.text, "line one\nline two\n");
}

TEST(RebuildVersion, EmptyBaseTextGivesAnEmptyText) {
  RfileBuilder b;
  b.add_table(base_record());
  Rebuilt r = rebuild(b.bytes(), "1.1");
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.text, "");
}

TEST(RebuildVersion, DeltaVersionsInBothFormatsInlineOrElsewhere) {
  struct Case {
    const char* label;
    std::string base, delta, expected;
  } cases[] = {
      {"kz02 with source", "abcdefghij", std::string(kWindowExample, sizeof kWindowExample - 1),
       kWindowExampleTarget},
      // No source: a COPY from the window's own output.
      {"kz02 no source", "ignored base", std::string("kz02\x0c\x00\x40\x03" "abc\x56\x03", 13), "abcabcabcabc"},
      {"kz01 no source", "ignored base", std::string("kz01\x0c\x00\x40\x03" "abc\x56\x03", 13), "abcabcabcabc"},
      {"kz01 literal", "", testing::literal_delta("older format text\n", "kz01"), "older format text\n"},
      {"empty target", "base", std::string("kz02\x00\x00\x01", 7), ""},
      // A target size written with more than 32 bits reads as its low 32
      // bits, here 10, as the decoder reads it.
      {"over-long target size", "", std::string("kz02\x90\x80\x80\x80\x0a\x00\x0a\x0a" "0123456789", 22),
       "0123456789"},
  };
  for (const Case& c : cases) {
    for (bool inline_data : {true, false}) {
      RfileBuilder b;
      b.set_base(c.base);
      b.add_table(base_record());
      b.add_table(delta_record("1.2", c.delta, inline_data, c.expected.size()));
      Rebuilt r = rebuild(b.bytes(), "1.2");
      EXPECT_EQ(r.rc, 0) << c.label << " inline=" << inline_data << " error " << r.error;
      EXPECT_EQ(r.text, c.expected) << c.label << " inline=" << inline_data;
    }
  }
}

// Pseudo-random text, so that a wrong offset cannot go unnoticed.
std::string noise(size_t n, uint32_t seed) { return testing::pseudo_random(n, seed); }

TEST(RebuildVersion, SequencesAroundOneMebibyteRebuildAlike) {
  // Below 2^20 bytes the decoder reads the base text in memory, from 2^20 on
  // through the stream callbacks; the result must not differ.
  for (size_t base_size : {size_t{1048575}, size_t{1048576}}) {
    const std::string base = noise(base_size, 7);
    RfileBuilder b;
    b.set_base(base);
    b.add_table(base_record());
    b.add_table(delta_record("1.2", testing::copy_source_delta(static_cast<uint32_t>(base_size), "tail\n"), true,
                             base_size + 5));
    b.add_appended(delta_record("1.3", testing::copy_source_delta(static_cast<uint32_t>(base_size), "", "kz01"),
                                false, base_size));
    Rebuilt r2 = rebuild(b.bytes(), "1.2");
    EXPECT_EQ(r2.rc, 0) << base_size << " error " << r2.error;
    EXPECT_TRUE(r2.text == base + "tail\n") << base_size;
    Rebuilt r3 = rebuild(b.bytes(), "1.3");
    EXPECT_EQ(r3.rc, 0) << base_size << " error " << r3.error;
    EXPECT_TRUE(r3.text == base) << base_size;
  }
  // A delta stream of more than 2^20 bytes.
  const std::string text = noise(1100000, 11);
  const std::string delta = testing::literal_delta(text);
  ASSERT_GT(delta.size(), size_t{1} << 20);
  RfileBuilder b;
  b.set_base("small base");
  b.add_table(base_record());
  b.add_table(delta_record("1.2", delta, true, text.size()));
  Rebuilt r = rebuild(b.bytes(), "1.2");
  EXPECT_EQ(r.rc, 0) << r.error;
  EXPECT_TRUE(r.text == text);
}

// Blocks of every way of holding a text: from the heap, mapped in small
// pages, mapped on huge-page boundaries (sizes at and around a huge page,
// where the rounding and trimming of the mapping could cut off the last
// bytes).  Every byte must be writable and keep what was written, and a
// block must take a new size after an old one.
TEST(TextBlock, EveryByteOfEverySizeHoldsWhatWasWritten) {
  const int64_t MiB = int64_t{1} << 20;
  const struct {
    int64_t size;
    bool prefault;
  } cases[] = {{0, true},           {1, true},           {256 << 10, true},    {MiB - 1, true},
               {MiB, true},         {MiB, false},        {2 * MiB - 1, true},  {2 * MiB, true},
               {2 * MiB + 1, true}, {3 * MiB + 5, true}, {3 * MiB + 5, false}, {5, true}};
  TextBlock block;
  for (const auto& c : cases) {
    ASSERT_TRUE(block.allocate(c.size, c.prefault)) << c.size;
    ASSERT_EQ(block.size(), c.size);
    uint8_t* p = block.data();
    for (int64_t i = 0; i < c.size; ++i) p[i] = static_cast<uint8_t>(i * 131 + 7);
    int64_t wrong = 0;
    for (int64_t i = 0; i < c.size; ++i) wrong += p[i] != static_cast<uint8_t>(i * 131 + 7);
    EXPECT_EQ(wrong, 0) << c.size << (c.prefault ? " prefaulted" : "");
  }
}

// An rfile with base "abcdefghij", its base record first in the table and a
// delta record 1.2 second.
std::string rfile_with_delta(const std::string& delta, bool inline_data = true) {
  RfileBuilder b;
  b.set_base("abcdefghij");
  b.add_table(base_record());
  b.add_table(delta_record("1.2", delta, inline_data));
  return b.bytes();
}

// Offset of the 1.2 record in rfile_with_delta: header, base, base record.
constexpr size_t kDeltaRecordAt = kHeaderSize + 10 + kRecordMin + 3;

TEST(RebuildVersion, FailuresNameTheirStep) {
  const std::string good(kWindowExample, sizeof kWindowExample - 1);
  struct Case {
    const char* label;
    std::string rfile;
    int error;
  } cases[] = {
      // 7: the base text is read for every version and must be there whole.
      {"base runs past the end", testing::overwrite_i32(rfile_with_delta(good), 44, 1 << 30), kErrBaseText},
      {"base one byte short",
       testing::overwrite_i32(rfile_with_delta(good), 44,
                              static_cast<int32_t>(rfile_with_delta(good).size()) - kHeaderSize + 1),
       kErrBaseText},
      {"negative base offset", testing::overwrite_i32(rfile_with_delta(good), 40, -1), kErrBaseText},
      // 8: the delta cannot be read, or its header is cut short or too large.
      {"delta of 3 bytes", rfile_with_delta("kz0"), kErrDeltaRead},
      {"empty delta", rfile_with_delta(""), kErrDeltaRead},
      {"target size cut short", rfile_with_delta("kz02\x81"), kErrDeltaRead},
      {"target size of 2^31", rfile_with_delta(std::string("kz02\x88\x80\x80\x80\x00\x00\x01", 11)), kErrDeltaRead},
      {"delta beyond the end of the file",
       testing::overwrite_i32(rfile_with_delta(good, false), kDeltaRecordAt + 8, 1 << 24), kErrDeltaRead},
      {"delta size past the end",
       testing::overwrite_i32(rfile_with_delta(good, false), kDeltaRecordAt + 12, static_cast<int32_t>(good.size()) + 1),
       kErrDeltaRead},
      // 10: the decoder refuses, or stops short of the target size.
      {"neither magic", rfile_with_delta("zz02\x01\x00\x01\x01!"), kErrDecode},
      {"stops in its second window",
       rfile_with_delta(std::string("kz02\x08\x00\x04\x04" "abcd" "\x43\x09", 12)), kErrDecode},
      {"delta ends inside an ADD", rfile_with_delta(std::string("kz02\x05\x00\x05\x05" "ab", 10)), kErrDecode},
      {"source smaller than the header says",
       rfile_with_delta(std::string("kz02\x04\x20\x04\x04" "abcd", 12)), kErrDecode},
  };
  for (const Case& c : cases) {
    Rebuilt r = rebuild(c.rfile, "1.2");
    EXPECT_EQ(r.rc, -1) << c.label;
    EXPECT_EQ(r.error, c.error) << c.label;
    EXPECT_EQ(r.text, "") << c.label;
  }
}

// Damage that decodes: a text of another length than the record's size,
// or one that does not give the record's checksum, is a failed rebuild.
// Without VR_CHECKSUM the word is not looked at.
TEST(RebuildVersion, LengthAndChecksumMismatchesAreFailures) {
  const std::string base = "0123456789";
  const std::string text = "a longer text";
  const std::string delta = testing::literal_delta(text);
  const uint32_t base_crc = crc32c(crc32c(0, base.data(), base.size()), "1.1", 3);
  const uint32_t delta_crc = crc32c(crc32c(crc32c(0, text.data(), text.size()), delta.data(), delta.size()), "1.2", 3);
  struct Case {
    const char* label;
    const char* name;
    size_t size;
    uint32_t flags;
    uint32_t crc;
    int error;  // 0: rebuilt
  } cases[] = {
      {"base, right size", "1.1", 10, 0, 0, 0},
      {"base, size one more", "1.1", 11, 0, 0, kErrLength},
      {"base, size one less", "1.1", 9, 0, 0, kErrLength},
      {"delta, size one more", "1.2", 14, 0, 0, kErrLength},
      {"base, checksum", "1.1", 10, VR_CHECKSUM, base_crc, 0},
      {"base, wrong checksum", "1.1", 10, VR_CHECKSUM, base_crc ^ 1, kErrChecksum},
      {"delta, checksum", "1.2", 13, VR_CHECKSUM, delta_crc, 0},
      {"delta, checksum of the text alone", "1.2", 13, VR_CHECKSUM, crc32c(0, text.data(), text.size()),
       kErrChecksum},
      // A record renamed into another version's name does not pass.
      {"delta, checksum made for another name", "1.2", 13, VR_CHECKSUM,
       crc32c(crc32c(crc32c(0, text.data(), text.size()), delta.data(), delta.size()), "1.3", 3), kErrChecksum},
      {"delta, word without the flag", "1.2", 13, 0, 12345, 0},
  };
  for (const Case& c : cases) {
    RfileBuilder b;
    b.set_base(base);
    RecordFields b1 = base_record("1.1", base.size());
    RecordFields d2 = delta_record("1.2", delta, true, text.size());
    RecordFields& r = std::string(c.name) == "1.1" ? b1 : d2;
    r.size = static_cast<int32_t>(c.size);
    r.flags |= c.flags;
    r.dev = static_cast<int32_t>(c.crc);
    b.add_table(b1);
    b.add_table(d2);
    Rebuilt got = rebuild(b.bytes(), c.name);
    EXPECT_EQ(got.rc, c.error == 0 ? 0 : -1) << c.label;
    EXPECT_EQ(got.error, c.error) << c.label;
    EXPECT_EQ(got.text, c.error == 0 ? (r.flags & VR_BASE ? base : text) : "") << c.label;
  }
}

long peak_rss_kib() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

TEST(RebuildVersion, AHugeClaimedTargetFailsWithoutTakingItsSize) {
  if (plat::kAddressSanitizer) GTEST_SKIP() << "the sanitizer's allocator touches the shadow of large blocks";
  // A few bytes that claim 2^31 - 1 bytes of target and then end.
  const std::string delta = std::string("kz02\x87\xff\xff\xff\x7f\x00\x40\x01", 12) + "a";
  const long before = peak_rss_kib();
  Rebuilt r = rebuild(rfile_with_delta(delta), "1.2");
  const long after = peak_rss_kib();
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.error, kErrDecode);
  EXPECT_EQ(r.text, "");
  EXPECT_LT(after - before, 256 * 1024) << "peak RSS grew by " << (after - before) << " KiB";
}

// Rebuilds 1.2 of rfile within 1 GiB of address space, where a block of
// 2 GiB cannot be had; answers the error number, or 100 when it did not fail
// cleanly.
int rebuild_in_one_gib(const std::string& rfile) {
  struct rlimit lim;
  lim.rlim_cur = lim.rlim_max = rlim_t{1} << 30;
  if (setrlimit(RLIMIT_AS, &lim) != 0) return 101;
  Rebuilt r = rebuild(rfile, "1.2");
  return r.rc == -1 && r.text.empty() ? r.error : 100;
}

TEST(RebuildVersion, NoRoomForTheTargetIsErrorNine) {
  if (plat::kAddressSanitizer) GTEST_SKIP() << "the sanitizer reserves more address space than the limit allows";
  const std::string delta = std::string("kz02\x87\xff\xff\xff\x7f\x00\x40\x01", 12) + "a";
  const std::string rfile = rfile_with_delta(delta);
  EXPECT_EXIT(_exit(rebuild_in_one_gib(rfile)), ::testing::ExitedWithCode(kErrTarget), "");
}

// The content check compares the rebuilt bytes themselves: a text of
// another length or other bytes is not the version's, a version that does
// not rebuild holds no text, and the record's size and checksum words are
// not what decides.  The store's error number is left alone.
TEST(VersionTextIs, ComparesTheRebuiltBytes) {
  const std::string base = "0123456789";
  const std::string text = "a longer text";
  const std::string delta = testing::literal_delta(text);
  RfileBuilder b;
  b.set_base(base);
  b.add_table(base_record("1.1", base.size()));
  b.add_table(delta_record("1.2", delta, true, text.size()));
  RecordFields sealed_wrongly = delta_record("1.3", delta, false, text.size() + 1);
  sealed_wrongly.flags |= VR_CHECKSUM;
  sealed_wrongly.dev = 12345;
  b.add_appended(sealed_wrongly);
  b.add_appended(delta_record("1.4", "zz02\x01\x00\x01\x01!", true, 1));
  HeldRfile held(b.bytes());
  struct Case {
    const char* name;
    std::string text;
    bool is;
  } cases[] = {
      {"1.1", base, true},
      {"1.1", "0123456788", false},
      {"1.1", "012345678", false},
      {"1.1", base + "\n", false},
      {"1.2", text, true},
      {"1.2", "a longer tex", false},
      {"1.2", text + "!", false},
      {"1.2", "a longer texT", false},
      {"1.2", base, false},
      {"1.3", text, true},
      {"1.4", "!", false},
  };
  for (const Case& c : cases) {
    const VersionRecord* r = held.record(c.name);
    ASSERT_NE(r, nullptr) << c.name;
    store_errno = 42;
    EXPECT_EQ(version_text_is(held.in.get(), held.handle.header, *r, c.text), c.is) << c.name << " " << c.text;
    EXPECT_EQ(store_errno, 42) << c.name << " " << c.text;
  }
}

}  // namespace
}  // namespace vorn
