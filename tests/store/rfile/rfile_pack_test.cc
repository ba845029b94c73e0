// Packing the appended area: the packed file lists the same records with
// the same texts, and keeps doing so as records are appended to it.
#include "store/rfile/rfile_pack.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "delta/encode.h"
#include "platform/stream.h"
#include "store/rfile/checksum.h"
#include "store/rfile/record_write.h"
#include "store/rfile/record_walk.h"
#include "store/rfile/rfile.h"
#include "store/rfile/rfile_write.h"
#include "store/history/version_list.h"
#include "store/history/version_text.h"
#include "tests/support/rfile_writer.h"
#include "tests/support/run.h"

namespace vorn {
namespace {

using testing::RecordFields;
using testing::RfileBuilder;
using testing::TempDir;

constexpr int32_t kNow = 1500000000;  // the moment the lists are read at

// Packs the bytes of an rfile as a writer would: planned, emitted and
// checked against the original.  Empty when the plan refuses.
std::string packed_bytes(const std::string& bytes) {
  std::string copy = bytes;
  plat::StreamPtr s(plat::kqnew(copy.data(), copy.size(), plat::KQ_MEM_READ));
  PackPlan plan;
  if (!plan_pack(s.get(), static_cast<int64_t>(copy.size()), &plan)) return "";
  std::string out;
  EXPECT_TRUE(emit_packed(s.get(), plan, [&](const char* p, size_t n) {
    out.append(p, n);
    return true;
  }));
  plat::StreamPtr t(plat::kqnew(out.data(), out.size(), plat::KQ_MEM_READ));
  EXPECT_TRUE(check_packed(s.get(), plan, t.get()));
  return out;
}

// A random history: the base version and LATEST in the table area, then
// check-ins, aliases, markers set, expired and released, in several
// domains and with check-in times that tie, in the appended area.  Some
// versions keep their delta elsewhere in the file instead of inline.
struct History {
  RfileBuilder builder;
  std::string base;
  std::vector<std::string> names;  // the versions checked in
};

std::string random_text(std::mt19937& rng, const std::string& base) {
  std::string out;
  size_t pos = 0;
  while (pos < base.size()) {
    const size_t end = base.find('\n', pos) + 1;
    if (rng() % 5 != 0) out += base.substr(pos, end - pos);
    if (rng() % 7 == 0) out += "new line " + std::to_string(rng() % 100000) + "\n";
    pos = end;
  }
  return out;
}

History random_history(unsigned seed) {
  std::mt19937 rng(seed);
  History h;
  for (int i = 0; i < 200; ++i) h.base += "base line " + std::to_string(i) + " of " + std::to_string(seed) + "\n";
  h.builder.set_base(h.base);
  h.builder.add_table({.name = "v0", .flags = VR_BASE, .mtime = 1000, .ctime = 1000,
                       .size = static_cast<int32_t>(h.base.size())});
  h.builder.add_table({.name = "LATEST>v0", .flags = VR_ALIAS, .mtime = 1000, .ctime = 1000});
  h.names.push_back("v0");
  const int events = 20 + static_cast<int>(rng() % 40);
  for (int e = 0; e < events; ++e) {
    const int32_t ctime = 2000 + static_cast<int32_t>(rng() % 4);  // ties are common
    const int32_t domain = 1 + static_cast<int32_t>(rng() % 3);
    const std::string& some = h.names[rng() % h.names.size()];
    switch (rng() % 6) {
      case 0:
      case 1: {
        const std::string name = "v" + std::to_string(h.names.size());
        const std::string text = random_text(rng, h.base);
        std::string delta;
        EXPECT_TRUE(delta_encode(h.base, text, &delta));
        const bool elsewhere = rng() % 5 == 0;
        h.builder.add_appended({.name = name, .flags = elsewhere ? 0u : VR_INLINE, .mtime = 3000 + e,
                                .ctime = ctime, .size = static_cast<int32_t>(text.size()), .domain = domain,
                                .data = delta, .data_elsewhere = elsewhere});
        h.names.push_back(name);
        break;
      }
      case 2:
        h.builder.add_appended({.name = "LATEST>" + some, .flags = VR_ALIAS, .mtime = 3000, .ctime = ctime,
                                .domain = domain});
        break;
      case 3:  // a live marker, or one that expired
        h.builder.add_appended({.name = "edit<" + some, .flags = kMarkerFlags,
                                .mtime = rng() % 2 == 0 ? kNow + 1000 : kNow - 1000, .ctime = ctime,
                                .ino = static_cast<int32_t>(rng() % 2), .domain = domain});
        break;
      case 4:  // a release: the same marker, checked in later, expired
        h.builder.add_appended({.name = "edit<" + some, .flags = kMarkerFlags, .mtime = ctime - 1,
                                .ctime = ctime + 1, .domain = domain});
        break;
      case 5:  // an alias of the longest name a record holds
        h.builder.add_appended({.name = "A>" + std::string(253, 'x'), .flags = VR_ALIAS, .ctime = ctime,
                                .domain = domain});
        break;
    }
  }
  return h;
}

// Whether two lists hold the same records in the same order, alias texts
// included, where the second may be the first packed: a record read inline
// from the first may read with its delta elsewhere from the second, and the
// offset of an inline record's data is where that record happens to lie.
void expect_same_lists(const VersionNode* a, const VersionNode* b) {
  int i = 0;
  for (; a != nullptr && b != nullptr; a = a->next, b = b->next, ++i) {
    SCOPED_TRACE("node " + std::to_string(i) + " " + a->record.name());
    VersionRecord x = copy_record(a->record), y = copy_record(b->record);
    EXPECT_EQ(a->alias, b->alias);
    if (x.is(VR_INLINE) && !y.is(VR_INLINE)) {
      EXPECT_GT(x.data_size(), 0);
      x.set_flags(x.flags() & ~VR_INLINE);
      x.set_data_offset(y.data_offset());
    } else if (x.is(VR_INLINE)) {
      x.set_data_offset(y.data_offset());
    }
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(x.raw), kRecordMax),
              std::string(reinterpret_cast<const char*>(y.raw), kRecordMax));
  }
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(b, nullptr);
}

// The texts of every version of the rfile at path, in list order.
std::vector<std::string> texts_of(const std::string& path) {
  std::vector<std::string> out;
  RfileHandle h;
  plat::StreamPtr s = open_rfile(path.c_str(), "r", &h);
  if (!s) return out;
  VersionList list = read_version_list(s.get(), h.header, kNow);
  for (const VersionNode* n = list.get(); n != nullptr; n = n->next) {
    if (!holds_text(n->record)) continue;
    VersionText text;
    if (rebuild_version(h, n->record, &text) != 0) {
      out.push_back(std::string("no text for ") + n->record.name());
      continue;
    }
    out.emplace_back(reinterpret_cast<const char*>(text.bytes), static_cast<size_t>(text.size));
  }
  return out;
}

VersionList list_at(const std::string& path) {
  RfileHandle h;
  plat::StreamPtr s = open_rfile(path.c_str(), "r", &h);
  return s ? read_version_list(s.get(), h.header, kNow) : VersionList();
}

void expect_same_rfiles(const std::string& unpacked, const std::string& packed) {
  VersionList a = list_at(unpacked), b = list_at(packed);
  ASSERT_NE(a.get(), nullptr);
  expect_same_lists(a.get(), b.get());
  const std::vector<std::string> ta = texts_of(unpacked), tb = texts_of(packed);
  EXPECT_GT(ta.size(), 0u);
  EXPECT_EQ(ta, tb);
}

TEST(PackTest, APackedRfileListsTheSameRecordsAndTextsBeforeAndAfterLaterAppends) {
  for (unsigned seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    History h = random_history(seed);
    TempDir dir;
    const std::string bytes = h.builder.bytes();
    const std::string packed = packed_bytes(bytes);
    ASSERT_EQ(packed.size(), bytes.size());
    ASSERT_TRUE(dir.write_file("plain", bytes));
    ASSERT_TRUE(dir.write_file("packed", packed));
    expect_same_rfiles(dir.file("plain"), dir.file("packed"));
    // Packing a packed file moves nothing more.
    EXPECT_EQ(packed_bytes(packed), packed);

    // Later writers append behind either file: check-ins whose times tie
    // with earlier ones, releases of the markers, aliases.
    std::mt19937 rng(seed * 7919);
    VersionList list = list_at(dir.file("plain"));
    std::string more;
    for (const VersionNode* n = list.get(); n != nullptr; n = n->next) {
      if (n->record.is(VR_MARKER) && rng() % 2 == 0) {
        VersionRecord release;
        ASSERT_GT(build_release(&release, n->record, kNow - 10), 0);
        more += testing::record_bytes(release);
      }
    }
    const std::string text = random_text(rng, h.base);
    std::string delta;
    ASSERT_TRUE(delta_encode(h.base, text, &delta));
    more += testing::record_bytes(testing::make_record(
                {.name = "late", .flags = VR_INLINE, .mtime = 5000, .ctime = 2001,
                 .size = static_cast<int32_t>(text.size()), .data = delta})) +
            delta;
    more += testing::record_bytes(testing::make_record({.name = "LATEST>late", .flags = VR_ALIAS, .ctime = 2001}));
    more += testing::record_bytes(
        testing::make_record({.name = "v1", .flags = VR_INLINE, .mtime = 5001, .ctime = 2002,
                              .size = static_cast<int32_t>(text.size()), .data = delta})) +
            delta;
    ASSERT_EQ(append_to_rfile(dir.file("plain").c_str(), more.data(), more.size()), 0);
    ASSERT_EQ(append_to_rfile(dir.file("packed").c_str(), more.data(), more.size()), 0);
    expect_same_rfiles(dir.file("plain"), dir.file("packed"));
    // And packed again, the records appended since move in their turn.
    ASSERT_TRUE(dir.write_file("repacked", packed_bytes(dir.read_file("packed"))));
    expect_same_rfiles(dir.file("plain"), dir.file("repacked"));
  }
}

// The records of an area from offset at on, each with whether its own
// checksum holds, until the area ends.
std::vector<bool> record_checks(const std::string& bytes, int64_t at) {
  std::string copy = bytes;
  plat::StreamPtr s(plat::kqnew(copy.data(), copy.size(), plat::KQ_MEM_READ));
  RecordWalk walk;
  start_record_walk(&walk, s.get(), at);
  std::vector<bool> out;
  RecordView view;
  while (peek_record(&walk, &view)) out.push_back(record_checksum_ok(view.bytes, view.length));
  return out;
}

// A moved record's flag word and data offset change: its record checksum is
// taken again, and one that failed before still fails after.
TEST(PackTest, MovedRecordsKeepAValidRecordChecksumAndDamageStaysVisible) {
  RfileBuilder b;
  b.set_base("base text\n");
  b.add_table({.name = "v1", .flags = VR_BASE | VR_RECORD_CHECKSUM, .ctime = 1000});
  b.add_appended({.name = "v2", .flags = VR_INLINE | VR_RECORD_CHECKSUM, .ctime = 1001, .data = "delta two"});
  b.add_appended({.name = "LATEST>v2", .flags = VR_ALIAS | VR_RECORD_CHECKSUM, .ctime = 1001});
  b.add_appended({.name = "v3", .flags = VR_INLINE | VR_RECORD_CHECKSUM, .ctime = 1002, .data = "delta three"});
  const std::string bytes = b.bytes();
  const std::string packed = packed_bytes(bytes);
  ASSERT_EQ(packed.size(), bytes.size());
  RfileHeader h;
  std::memcpy(h.raw, packed.data(), kHeaderSize);
  EXPECT_EQ(record_checks(packed, h.append_offset()), std::vector<bool>({true, true, true}));

  // v3's check-in time changed before the packing.
  std::string damaged = bytes;
  damaged[b.appended_offset_of(2) + 16 + stat_off::st_ctime] ^= 0x01;
  const std::string packed_damage = packed_bytes(damaged);
  ASSERT_EQ(packed_damage.size(), bytes.size());
  EXPECT_EQ(record_checks(packed_damage, h.append_offset()), std::vector<bool>({true, true, false}));
}

// What the plan refuses: anything that packing could not move without
// changing what a reader reads.
TEST(PackTest, APlanIsRefusedForAnythingButAPlainFile) {
  RfileBuilder b;
  b.set_base("base text\n");
  b.add_table({.name = "v0", .flags = VR_BASE, .size = 10});
  b.add_appended({.name = "v1", .flags = VR_INLINE, .size = 10, .data = std::string(40, 'd')});
  b.add_appended({.name = "LATEST>v1", .flags = VR_ALIAS});
  const std::string good = b.bytes();
  ASSERT_NE(packed_bytes(good), "");
  const size_t append = b.appended_offset_of(0);
  const size_t second = b.appended_offset_of(1);

  struct Case {
    const char* what;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"a torn tail: half a record", good + good.substr(second, 50)},
      {"a torn tail: inline data cut short", testing::cut_to(good, second - 10)},
      {"a damaged tail", good + std::string(200, 'z')},
      {"a negative data_size", testing::overwrite_i32(good, second + 12, -1)},
      {"data of a record left in place inside the area",
       testing::overwrite_i32(testing::overwrite_i32(good, second + 8, static_cast<int32_t>(append + 5)), second + 12,
                              4)},
      {"the base text inside the area", testing::overwrite_i32(good, 40, static_cast<int32_t>(append + 1))},
      {"the table area inside the area",
       testing::overwrite_i32(testing::overwrite_i32(good, 24, static_cast<int32_t>(second)), 28,
                              static_cast<int32_t>(good.size()))},
      {"a table area that ends inside a record", testing::overwrite_i32(good, 28, 70)},
      {"an append offset past the end", testing::overwrite_i32(good, 32, static_cast<int32_t>(good.size() + 1))},
      {"no rfile", "VORM" + good.substr(4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(packed_bytes(c.bytes), "");
  }
}

TEST(PackTest, TheRuleWantsABoundedShareOfInlineBytes) {
  struct Case {
    int64_t inline_bytes, size;
    bool wanted;
  };
  const Case cases[] = {
      {kPackFromBytes - 1, kPackFromBytes, false},       // too few bytes, however large a share
      {kPackFromBytes, kPackFromBytes * kPackShare, true},
      {kPackFromBytes, kPackFromBytes * kPackShare + 1, false},  // too small a share
      {int64_t{1} << 30, int64_t{2} << 30, true},
  };
  for (const Case& c : cases) EXPECT_EQ(pack_wanted(c.inline_bytes, c.size), c.wanted) << c.inline_bytes << " of " << c.size;
}

}  // namespace
}  // namespace vorn
