// Damage that decodes to the wrong text: revput seals every version with a
// checksum, check-out refuses a text of the wrong length or checksum, and
// revcheck finds every damaged version and record area.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cmd/revcheck/rfile_check.h"
#include "platform/stream.h"
#include "store/rfile/rfile.h"
#include "store/history/select.h"
#include "store/history/version_list.h"
#include "store/history/version_text.h"
#include "tests/support/rfile_writer.h"
#include "tests/support/run.h"

namespace vorn {
namespace {

using testing::put_file;
using testing::run_built;
using testing::RunResult;
using testing::TempDir;



// Texts without repeated pieces, so that the deltas hold literal data as
// well as copies from the base text.
const std::string kV1 = "alpha bravo charlie\ndelta echo\n";
const std::string kV2 = "alpha bravo charlie\nfoxtrot golf\ndelta echo\n";
const std::string kV3 = "hotel india\nalpha bravo charlie\n";

// VORN/f with versions v1 (the base), v2 and v3, written by revput.
void three_versions(const TempDir& dir) {
  put_file(dir, "f", kV1, 1000000000);
  ASSERT_EQ(run_built("revput", dir, {"-v", "v1", "f"}).status, 0);
  put_file(dir, "f", kV2, 1000001000);
  ASSERT_EQ(run_built("revput", dir, {"-v", "v2", "f"}).status, 0);
  put_file(dir, "f", kV3, 1000002000);
  ASSERT_EQ(run_built("revput", dir, {"-v", "v3", "f"}).status, 0);
}

// Checks rfile bytes held in memory.
CheckReport check_bytes(const std::string& rfile) {
  std::string bytes = rfile;
  plat::StreamPtr s(plat::kqnew(bytes.data(), bytes.size(), plat::KQ_MEM_READ));
  RfileHandle handle;
  handle.path = "VORN/f";
  handle.rfile_stream = s.get();
  if (read_header(s.get(), &handle.header) != 0) {
    CheckReport bad;
    bad.damaged_areas = 1;
    bad.damage.push_back(Damage{"header", false, "no rfile header"});
    return bad;
  }
  return check_rfile(handle);
}

// Where the stored data of the versions lies: the base text and each
// delta, as [offset, offset + size).
struct Span {
  std::string version;
  size_t offset, size;
};
std::vector<Span> data_spans(const std::string& rfile) {
  std::vector<Span> out;
  RfileHeader h;
  std::memcpy(h.raw, rfile.data(), kHeaderSize);
  out.push_back({"v1", static_cast<size_t>(h.base_offset()), static_cast<size_t>(h.base_size())});
  std::string bytes = rfile;
  plat::StreamPtr s(plat::kqnew(bytes.data(), bytes.size(), plat::KQ_MEM_READ));
  plat::kqseek(s.get(), h.append_offset(), 0);
  VersionRecord r;
  while (read_record(s.get(), &r) != nullptr) {
    if (!r.is(VR_ALIAS) && !r.is(VR_MARKER) && !r.is(VR_BASE))
      out.push_back({r.name(), static_cast<size_t>(r.data_offset()), static_cast<size_t>(r.data_size())});
  }
  return out;
}

TEST(DamageTest, RevputSealsEveryVersionAndAllIsWhole) {
  TempDir dir;
  three_versions(dir);
  const CheckReport report = check_bytes(dir.read_file("VORN/f"));
  EXPECT_TRUE(report.whole());
  EXPECT_EQ(report.versions, 3);
  EXPECT_EQ(report.unsealed, 0);

  RunResult r = run_built("revcheck", dir, {"f"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "<OK> VORN/f: 3 versions whole\n");
  // The same without operands: every rfile of ./VORN.
  EXPECT_EQ(run_built("revcheck", dir, {}).out, "<OK> VORN/f: 3 versions whole\n");
}

// Every single-byte change in the stored data of any version (the base text
// and each delta) is found by revcheck, and check-out refuses the versions
// it damages.
TEST(DamageTest, EverySingleByteChangeInTheDataIsFound) {
  TempDir dir;
  three_versions(dir);
  const std::string good = dir.read_file("VORN/f");
  const std::vector<Span> spans = data_spans(good);
  ASSERT_EQ(spans.size(), 3u);
  int changes = 0;
  for (const Span& span : spans) {
    ASSERT_GT(span.size, 0u) << span.version;
    for (size_t i = span.offset; i < span.offset + span.size; ++i) {
      for (uint8_t mask : {0x01, 0x80, 0xFF}) {
        std::string bad = good;
        bad[i] = static_cast<char>(bad[i] ^ mask);
        const CheckReport report = check_bytes(bad);
        ++changes;
        bool named = false;
        for (const Damage& d : report.damage) named = named || (d.version && d.where == span.version);
        EXPECT_TRUE(named) << span.version << " byte " << i - span.offset << " ^ " << int{mask};
      }
    }
  }
  EXPECT_GT(changes, 3 * 60);
}

// Any single changed byte anywhere in the file (header, records, data):
// revcheck never calls a file whole whose versions, as a check-out finds
// them by name, come out other than they were checked in.  Bytes whose
// change is harmless (a time, a mode bit) may pass; a lost or wrong text
// may not.  Under the sanitizers this also walks every damaged layout.
TEST(DamageTest, NoChangedByteLetsAWrongTextPass) {
  TempDir dir;
  three_versions(dir);
  const std::string good = dir.read_file("VORN/f");
  const std::vector<std::pair<std::string, std::string>> texts = {{"v1", kV1}, {"v2", kV2}, {"v3", kV3}};
  for (size_t i = 0; i < good.size(); ++i) {
    for (uint8_t mask : {0x01, 0x10, 0x80}) {
      std::string bad = good;
      bad[i] = static_cast<char>(bad[i] ^ mask);
      if (!check_bytes(bad).whole()) continue;
      plat::StreamPtr s(plat::kqnew(bad.data(), bad.size(), plat::KQ_MEM_READ));
      RfileHandle handle;
      handle.path = "VORN/f";
      handle.rfile_stream = s.get();
      ASSERT_EQ(read_header(s.get(), &handle.header), 0) << "byte " << i;
      VersionList list = read_version_list(s.get(), handle.header);
      int found = 0;
      for (const auto& [name, text] : texts) {
        const VersionRecord* r = find_record(list.get(), name.c_str());
        if (r == nullptr) continue;  // a changed name: the version goes by another
        ++found;
        VersionText got;
        ASSERT_EQ(rebuild_version(handle, *r, &got), 0) << name << " byte " << i << " ^ " << int{mask};
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.bytes), static_cast<size_t>(got.size)), text)
            << name << " byte " << i << " ^ " << int{mask};
      }
      EXPECT_GE(found, 2) << "byte " << i << " ^ " << int{mask};
    }
  }
}

TEST(DamageTest, CheckOutRefusesADamagedVersionAndLeavesTheWorkingFile) {
  TempDir dir;
  three_versions(dir);
  const std::string good = dir.read_file("VORN/f");
  const std::vector<Span> spans = data_spans(good);
  for (const Span& span : spans) {
    SCOPED_TRACE(span.version);
    // The last byte of each version's data: literal text for all three.
    std::string bad = good;
    bad[span.offset + span.size - 1] ^= 0x20;
    ASSERT_TRUE(dir.write_file("VORN/f", bad));
    put_file(dir, "f", "work in progress\n", 1000009999);
    RunResult r = run_built("revget", dir, {"-v", span.version, "f"});
    // Nothing was moved aside: the text stays where it is until a new one
    // is in place.
    EXPECT_EQ(r.out, "<ERR> VORN/f(" + span.version + ") checkout \n");
    EXPECT_EQ(dir.read_file("f"), "work in progress\n");
    RunResult c = run_built("revcheck", dir, {"f"});
    EXPECT_EQ(c.status, 1);
    EXPECT_NE(c.out.find("<DAMAGED> VORN/f(" + span.version + ") "), std::string::npos) << c.out;
  }
}

// The records of the appended area: where each starts, and the record.
struct Placed {
  size_t offset;
  VersionRecord record;
};
std::vector<Placed> appended_records(const std::string& rfile) {
  std::vector<Placed> out;
  RfileHeader h;
  std::memcpy(h.raw, rfile.data(), kHeaderSize);
  std::string bytes = rfile;
  plat::StreamPtr s(plat::kqnew(bytes.data(), bytes.size(), plat::KQ_MEM_READ));
  plat::kqseek(s.get(), h.append_offset(), 0);
  for (;;) {
    const int64_t at = plat::kqtell(s.get());
    VersionRecord r;
    if (read_record(s.get(), &r) == nullptr) break;
    out.push_back({static_cast<size_t>(at), r});
  }
  return out;
}

// The byte at offset with mask flipped.
std::string flipped(const std::string& bytes, size_t offset, uint8_t mask) {
  std::string out = bytes;
  out[offset] = static_cast<char>(out[offset] ^ mask);
  return out;
}

TEST(DamageTest, RevcheckNamesDamagedAreasAndVersions) {
  TempDir dir;
  three_versions(dir);
  const std::string good = dir.read_file("VORN/f");
  RfileHeader h;
  std::memcpy(h.raw, good.data(), kHeaderSize);
  const std::vector<Span> spans = data_spans(good);
  // v1's LATEST alias, v2, its LATEST alias, v3, its LATEST alias.
  const std::vector<Placed> appended = appended_records(good);
  ASSERT_EQ(appended.size(), 5u);
  ASSERT_STREQ(appended[3].record.name(), "v3");
  const Placed& latest = appended[4];
  ASSERT_EQ(latest.offset + static_cast<size_t>(latest.record.length()), good.size());
  // A LATEST alias that names no version, sealed as revput seals, checked
  // in after the others.
  const std::string stray = testing::record_bytes(testing::make_record(
      {.name = "LATEST>v9", .flags = VR_ALIAS | VR_RECORD_CHECKSUM, .ctime = latest.record.st_ctime() + 1,
       .domain = latest.record.domain()}));
  const std::string at_v2 = std::to_string(appended[1].offset);
  const std::string at_latest = std::to_string(latest.offset);
  struct Case {
    const char* label;
    std::string rfile;
    std::string out;
  } cases[] = {
      {"non-zero bytes behind the last record", good + std::string(200, 'x'),
       "<DAMAGED> VORN/f appended area record at offset " + std::to_string(good.size()) +
           " has the impossible length 2021161080\n"
           "<BAD> VORN/f: 0 of 3 versions damaged, 1 areas damaged\n"},
      {"table end short of its record", testing::overwrite_i32(good, 28, h.table_end() - 1),
       "<DAMAGED> VORN/f table area record at offset " + std::to_string(h.table_offset()) +
           " runs past the end of the area\n"
           // The base record lay in the broken area.
           "<BAD> VORN/f: 0 of 2 versions damaged, 1 areas damaged\n"},
      // One letter of the text that v2 adds, held as literal data in its
      // delta: it decodes, to the wrong text.
      {"a changed letter in v2's delta", testing::overwrite_at(good, good.find("foxtrot", spans[1].offset), "F"),
       "<DAMAGED> VORN/f(v2) checksum mismatch: its text or delta has changed\n"
       "<BAD> VORN/f: 1 of 3 versions damaged, 0 areas damaged\n"},
      // Bit 5 of v2's flag word makes it a marker that expired long ago,
      // which every reader drops.
      {"v2's record turned into an expired marker", flipped(good, appended[1].offset + 4, 0x20),
       "<DAMAGED> VORN/f record at offset " + at_v2 + ": record checksum mismatch\n"
       "<BAD> VORN/f: 0 of 2 versions damaged, 0 areas damaged, 1 records damaged\n"},
      // "LATEST" becomes "LATESt": the LATEST before it, v2's, takes over.
      {"a letter of the newest LATEST", flipped(good, latest.offset + kRecordFixed + 5, 0x20),
       "<DAMAGED> VORN/f record at offset " + at_latest + ": record checksum mismatch\n"
       "<BAD> VORN/f: 0 of 3 versions damaged, 0 areas damaged, 1 records damaged\n"},
      {"a changed check-in time of v3", flipped(good, appended[3].offset + 16 + stat_off::st_ctime, 0x01),
       "<DAMAGED> VORN/f record at offset " + std::to_string(appended[3].offset) +
           ": record checksum mismatch\n"
           "<BAD> VORN/f: 0 of 2 versions damaged, 0 areas damaged, 1 records damaged\n"},
      // The last record's length word grown past the end of the file looks
      // like a torn tail; its checksum says it was whole.
      {"the newest LATEST's length word", flipped(good, latest.offset, 0x80),
       "<DAMAGED> VORN/f appended area record at offset " + at_latest + " is cut short\n"
       "<BAD> VORN/f: 0 of 3 versions damaged, 1 areas damaged\n"},
      {"a LATEST alias that names no version", good + stray,
       "<DAMAGED> VORN/f LATEST of domain " + std::to_string(latest.record.domain()) +
           " names v9, which is no version\n"
           "<BAD> VORN/f: 0 of 3 versions damaged, 0 areas damaged, 1 records damaged\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(dir.write_file("VORN/f", c.rfile));
    RunResult r = run_built("revcheck", dir, {"VORN/f"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    // The failure line's reason, on standard error.
    EXPECT_EQ(r.err.rfind("revcheck: VORN/f: ", 0), 0u) << r.err;
  }
}

// What a writer killed in the middle of its append leaves is no damage:
// its own line, and exit status 2.
TEST(DamageTest, RevcheckTellsATornTailFromDamage) {
  TempDir dir;
  three_versions(dir);
  const std::string good = dir.read_file("VORN/f");
  const std::vector<Placed> appended = appended_records(good);
  ASSERT_EQ(appended.size(), 5u);
  const size_t v3_at = appended[3].offset;
  struct Case {
    const char* label;
    std::string rfile;
    size_t torn;
    int versions;
  } cases[] = {
      {"tail cut in the last record", testing::cut_to(good, good.size() - 3),
       good.size() - 3 - appended[4].offset, 3},
      {"three bytes of a length word", good + "xyz", 3, 3},
      {"zeros behind the last record", good + std::string(300, '\0'), 300, 3},
      // v3's record whole, its delta cut: v3 and its LATEST are not there.
      {"a delta cut short", testing::cut_to(good, v3_at + static_cast<size_t>(appended[3].record.length()) + 2),
       static_cast<size_t>(appended[3].record.length()) + 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(dir.write_file("VORN/f", c.rfile));
    RunResult r = run_built("revcheck", dir, {"VORN/f"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "<TORN> VORN/f " + std::to_string(c.torn) + " bytes, cut back by the next writer\n"
                     "<OK> VORN/f: " + std::to_string(c.versions) + " versions whole\n");
    EXPECT_EQ(r.err, "");
    // Damage in another operand outweighs it.
    ASSERT_TRUE(dir.write_file("VORN/junk", "no rfile"));
    EXPECT_EQ(run_built("revcheck", dir, {"VORN/f", "VORN/junk"}).status, 1);
  }
}

// A record that fails its own checksum may hide a newer version or LATEST:
// a check-out refuses the list, whichever version it asks for, and says so.
TEST(DamageTest, CheckOutRefusesAListWithADamagedRecord) {
  TempDir dir;
  three_versions(dir);
  const std::string good = dir.read_file("VORN/f");
  const std::vector<Placed> appended = appended_records(good);
  ASSERT_EQ(appended.size(), 5u);
  const Placed& latest = appended[4];
  struct Case {
    const char* label;
    std::string rfile;
  } cases[] = {
      {"v3 turned into an expired marker", flipped(good, appended[3].offset + 4, 0x20)},
      {"a letter of the newest LATEST", flipped(good, latest.offset + kRecordFixed + 5, 0x20)},
      {"the domain of the newest LATEST", flipped(good, latest.offset + 100, 0x02)},
      // Grown past the end of the file, it looks like a torn tail.
      {"the length word of the newest LATEST", flipped(good, latest.offset, 0x80)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(dir.write_file("VORN/f", c.rfile));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-p", "f"}, std::vector<std::string>{"-p", "-v", "v1", "f"}}) {
      RunResult r = run_built("revget", dir, args);
      const std::string asked = args.size() == 2 ? "LATEST" : "v1";
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "<ERR> VORN/f(" + asked + ") checkout \nrevget: VORN/f: record checksum mismatch\n");
    }
    // The listing still shows what is there.
    EXPECT_EQ(run_built("revlist", dir, {"VORN/f"}).status, 0);
  }
  ASSERT_TRUE(dir.write_file("VORN/f", good));
  EXPECT_EQ(run_built("revget", dir, {"-p", "f"}).out, kV3);
  // A real torn tail, v3's LATEST cut off, is no damage: the LATEST before
  // it counts.
  ASSERT_TRUE(dir.write_file("VORN/f", testing::cut_to(good, good.size() - 3)));
  EXPECT_EQ(run_built("revget", dir, {"-p", "f"}).out, kV2);
}

// A writer in the middle of its append holds the writers' lock (an
// open-file-description write lock over the whole rfile): revcheck waits
// for it and sees the append whole, not a torn tail.
TEST(DamageTest, RevcheckWaitsForAnAppendInProgress) {
  TempDir dir;
  three_versions(dir);
  const std::string good = dir.read_file("VORN/f");
  const std::vector<Placed> appended = appended_records(good);
  ASSERT_EQ(appended.size(), 5u);
  // The rfile as it was before v3's check-in, and the bytes that check-in
  // appended.
  const size_t cut = appended[3].offset;
  ASSERT_TRUE(dir.write_file("VORN/f", good.substr(0, cut)));
  const std::string tail = good.substr(cut);

  const int fd = ::open(dir.file("VORN/f").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0);
  // Half the append has landed.
  ASSERT_EQ(::write(fd, tail.data(), tail.size() / 2), static_cast<ssize_t>(tail.size() / 2));
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const size_t rest = tail.size() - tail.size() / 2;
    EXPECT_EQ(::write(fd, tail.data() + tail.size() / 2, rest), static_cast<ssize_t>(rest));
    ::close(fd);  // lets the lock go
  });
  RunResult r = run_built("revcheck", dir, {"f"});
  writer.join();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "<OK> VORN/f: 3 versions whole\n");
  EXPECT_EQ(r.err, "");

  // A lock that is not let go: revcheck gives up after a bounded wait,
  // checks without it, and says so.
  const int held = ::open(dir.file("VORN/f").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::fcntl(held, F_OFD_SETLK, &lock), 0);
  RunResult w = run_built("revcheck", dir, {"f"});
  ::close(held);
  EXPECT_EQ(w.status, 0);
  EXPECT_EQ(w.out, "<OK> VORN/f: 3 versions whole\n");
  EXPECT_EQ(w.err, "revcheck: VORN/f: checked without the writers' lock: a writer holds the rfile's lock\n");
}

TEST(DamageTest, RevcheckSaysWhyAnRfileCannotBeChecked) {
  TempDir dir;
  three_versions(dir);
  ASSERT_TRUE(dir.write_file("VORN/junk", "no rfile"));
  RunResult r = run_built("revcheck", dir, {"missing", "VORN/junk"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "<ERR> VORN/missing open\n<ERR> VORN/junk not a rfile\n");
  EXPECT_EQ(r.err,
            "revcheck: VORN/missing: No such file or directory\n"
            "revcheck: VORN/junk: no rfile header: shorter than 48 bytes or not beginning with \"VORN\"\n");

  // An rfile this user may not read is not "not a rfile".
  const bool root = ::geteuid() == 0;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.file("VORN").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.file("VORN/f").c_str(), 0), 0);
  RunResult u = testing::run_program(testing::bin_path("revcheck"), {"f"}, dir.path(),
                                     root ? static_cast<uid_t>(65534) : static_cast<uid_t>(-1));
  ASSERT_EQ(::chmod(dir.file("VORN/f").c_str(), 0644), 0);
  EXPECT_EQ(u.status, 1);
  EXPECT_EQ(u.out, "<ERR> VORN/f cannot be read: Permission denied\n");
}

TEST(DamageTest, RevcheckCommandLine) {
  TempDir dir;
  three_versions(dir);
  ASSERT_TRUE(dir.write_file("VORN/junk", "no rfile"));
  RunResult r = run_built("revcheck", dir, {"f", "missing", "VORN/junk"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "<OK> VORN/f: 3 versions whole\n"
            "<ERR> VORN/missing open\n"
            "<ERR> VORN/junk not a rfile\n");
  RunResult h = run_built("revcheck", dir, {"--help"});
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(h.out.rfind("Usage: revcheck [rfile|file ...]\n", 0), 0u) << h.out;
  RunResult u = run_built("revcheck", dir, {"-x", "f"});
  EXPECT_EQ(u.status, 1);
  EXPECT_EQ(u.out, "<ERR> -x: unknown option\nUsage: revcheck [rfile|file ...]\n");
}

}  // namespace
}  // namespace vorn
