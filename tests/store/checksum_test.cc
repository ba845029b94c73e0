// The CRC-32C of version texts: known values, and that it can be taken in
// pieces (the checksum of a delta version runs on from its text into its
// delta).
#include "store/checksum.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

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
