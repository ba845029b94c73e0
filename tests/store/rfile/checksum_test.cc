// The CRC-32C of version texts: known values, and that it can be taken in
// pieces (the checksum of a delta version runs on from its text into its
// delta).
#include "store/rfile/checksum.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/bytes.h"

namespace vorn {
namespace {

TEST(Checksum, KnownValues) {
  const struct {
    std::string data;
    uint32_t crc;
  } cases[] = {
      {"", 0},
      {"123456789", 0xE3069283u},
      {std::string(32, '\0'), 0x8A9136AAu},
      {std::string(32, '\xff'), 0x62A8AB43u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crc32c(0, c.data.data(), c.data.size()), c.crc) << c.data.size();
    EXPECT_EQ(crc32c_portable(0, c.data.data(), c.data.size()), c.crc) << c.data.size();
  }
}

TEST(Checksum, TablesAgreeWithTheInstruction) {
  // Long runs are taken in three parts side by side; the sizes cross that
  // threshold and leave every remainder.
  const std::string data = testing::pseudo_random(100003, 5);
  for (size_t n : {0, 1, 3, 8, 15, 64, 4095, 4096, 4097, 4099, 4103, 12289, 65536, 100003})
    EXPECT_EQ(crc32c_portable(7, data.data(), n), crc32c(7, data.data(), n)) << n;
}

TEST(Checksum, PiecesGiveTheWhole) {
  const std::string data = testing::pseudo_random(1000, 3);
  const uint32_t whole = crc32c(0, data.data(), data.size());
  for (size_t cut : {0, 1, 7, 8, 9, 500, 999, 1000}) {
    const uint32_t first = crc32c(0, data.data(), cut);
    EXPECT_EQ(crc32c(first, data.data() + cut, data.size() - cut), whole) << cut;
  }
  EXPECT_EQ(version_checksum(data.data(), 600, data.data() + 600, 400, nullptr), whole);
  EXPECT_EQ(version_checksum(data.data(), data.size(), nullptr, 0, nullptr), whole);
  // The name runs on after the text and the delta.
  EXPECT_EQ(version_checksum(data.data(), 600, data.data() + 600, 400, "v1"), crc32c(whole, "v1", 2));
}

TEST(Checksum, SealSetsTheFlagAndTheDeviceWord) {
  VersionRecord r;
  r.set_flags(VR_INLINE);
  std::memcpy(r.name(), "1.2", 4);
  EXPECT_TRUE(checksum_matches(r, "text", 4, "kz02", 4)) << "no flag, no checksum";
  seal_version(&r, "text", 4, "kz02", 4);
  EXPECT_EQ(r.flags(), VR_INLINE | VR_CHECKSUM);
  EXPECT_EQ(stored_checksum(r), version_checksum("text", 4, "kz02", 4, "1.2"));
  EXPECT_EQ(r.stat_get(stat_off::st_dev), static_cast<int32_t>(stored_checksum(r)));
  EXPECT_TRUE(checksum_matches(r, "text", 4, "kz02", 4));
  EXPECT_FALSE(checksum_matches(r, "text", 4, "kz03", 4));
  std::memcpy(r.name(), "1.3", 4);
  EXPECT_FALSE(checksum_matches(r, "text", 4, "kz02", 4));
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

// The record checksum leaves out its own word and nothing else: a change of
// any other byte of the record's length changes it, and bytes behind the
// record do not count.
TEST(RecordChecksum, CoversEveryByteButItsOwnWord) {
  VersionRecord r;
  const char name[] = "LATEST>19990101.1200";
  r.set_length(static_cast<int32_t>(kRecordMin + std::strlen(name)));
  r.set_flags(VR_ALIAS);
  std::memcpy(r.name(), name, sizeof name);
  seal_record_bytes(r.raw, r.length());
  EXPECT_TRUE(r.is(VR_RECORD_CHECKSUM));
  ASSERT_TRUE(record_checksum_ok(r.raw, r.length()));
  for (int i = 0; i < r.length(); ++i) {
    VersionRecord bad = r;
    bad.raw[i] ^= 0x04;
    const bool own_word = i >= kRecordSumAt && i < kRecordSumAt + 4;
    EXPECT_EQ(record_checksum(bad.raw, r.length()) == record_checksum(r.raw, r.length()), own_word) << i;
  }
  VersionRecord behind = r;
  behind.raw[r.length()] = 'x';
  EXPECT_TRUE(record_checksum_ok(behind.raw, behind.length()));
  // A record without the flag passes whatever its word holds.
  VersionRecord unsealed = r;
  unsealed.set_flags(VR_ALIAS);
  EXPECT_TRUE(record_checksum_ok(unsealed.raw, unsealed.length()));
}

// The batch gives what one at a time gives, for any count and any mix of
// lengths (the four side by side share only the words all of them have).
TEST(RecordChecksum, ABatchGivesTheSameAsOneAtATime) {
  std::vector<std::vector<uint8_t>> records;
  for (int i = 0; i < 23; ++i) {
    std::vector<uint8_t> bytes(kRecordMax);
    for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<uint8_t>(k * 31 + i * 7);
    records.push_back(bytes);
  }
  const int32_t lengths[] = {105, 106, 112, 113, 360, 200, 105, 359, 128, 129, 150, 151,
                             107, 300, 111, 104 + 8, 105, 106, 250, 251, 252, 253, 254};
  for (int n = 0; n <= 23; ++n) {
    SCOPED_TRACE(n);
    std::vector<const uint8_t*> bytes;
    for (int i = 0; i < n; ++i) bytes.push_back(records[static_cast<size_t>(i)].data());
    std::vector<uint32_t> sums(static_cast<size_t>(n) + 1, 0);
    record_checksums(bytes.data(), lengths, n, sums.data());
    for (int i = 0; i < n; ++i) EXPECT_EQ(sums[static_cast<size_t>(i)], record_checksum(bytes[static_cast<size_t>(i)], lengths[i])) << i;
  }
}

}  // namespace
}  // namespace vorn
