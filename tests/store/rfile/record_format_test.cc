/*
 * Table-driven checks of how step_record classifies one record head and where it says the next
 * record starts. Each case is encoded into a small buffer and passed with two offsets, so no file
 * or real area is needed. The expected kind is compared first, and the offsets only when the step
 * found a record.
 */
#include "store/rfile/record_format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <ostream>

namespace vorn {
namespace {

// One record head at offset at of an area ending at end, and what stepping
// over it must find.
struct StepCase {
  const char* what;
  int32_t length;
  uint32_t flags;
  // Counts only when flags has VR_INLINE: the VR_BASE case carries 5000 here and still steps just
  // 120 bytes, from 100 to 220.
  int32_t data_size;
  int64_t at;
  // Exclusive: a head with at equal to end gives kAreaEnd.
  int64_t end;
  RecordStepKind kind;
  int64_t next;  // kRecord only
};

// gtest prints a failing parameter through this, so the report shows the case's text instead of
// raw bytes.
std::ostream& operator<<(std::ostream& os, const StepCase& c) { return os << c.what; }

class StepRecordTest : public ::testing::TestWithParam<StepCase> {};

TEST_P(StepRecordTest, FindsWhereTheRecordEnds) {
  const StepCase& c = GetParam();
  uint8_t head[kRecordHead] = {};
  encode_i32(head + record_off::length, c.length);
  set_record_flags(head, c.flags);
  encode_i32(head + record_off::data_size, c.data_size);
  const RecordStep step = step_record(head, c.at, c.end);
  EXPECT_EQ(step.kind, c.kind);
  // The other kinds have no next record, so the 0 their cases give for next is never compared.
  if (c.kind != RecordStepKind::kRecord) return;
  EXPECT_EQ(step.length, c.length);
  EXPECT_EQ(step.next, c.next);
  if ((c.flags & VR_INLINE) != 0) {
    // Inline data starts right behind the record: at 100 with length 120 it starts at 220, and 30
    // bytes of it put next at 250.
    EXPECT_EQ(step.data_offset, c.at + c.length);
  }
}

constexpr auto kRecord = RecordStepKind::kRecord;
constexpr uint32_t kInline = VR_INLINE;

// The last case has room in its area and no data bytes, yet is kBadData because INT32_MAX + 120
// does not fit a 32-bit data offset.
INSTANTIATE_TEST_SUITE_P(
    Cases, StepRecordTest,
    ::testing::Values(
        StepCase{"plain record", 120, 0, 0, 100, 1000, kRecord, 220},
        StepCase{"largest record ending at the area's end", kRecordMax, 0, 0, 100, 100 + kRecordMax, kRecord,
                 100 + kRecordMax},
        StepCase{"smallest record", kRecordMin, 0, 0, 48, 1000, kRecord, 48 + kRecordMin},
        StepCase{"inline data stepped over", 120, kInline, 30, 100, 1000, kRecord, 250},
        StepCase{"inline data ending at the area's end", 120, kInline, 30, 100, 250, kRecord, 250},
        StepCase{"inline data of size 0", 120, kInline, 0, 100, 220, kRecord, 220},
        StepCase{"data size of a record without VR_INLINE is not stepped over", 120, VR_BASE, 5000, 100, 220,
                 kRecord, 220},
        StepCase{"at the area's end", 120, 0, 0, 220, 220, RecordStepKind::kAreaEnd, 0},
        StepCase{"three bytes of a length word", 120, 0, 0, 217, 220, RecordStepKind::kTornLength, 0},
        StepCase{"record one byte short", 120, 0, 0, 100, 219, RecordStepKind::kTornRecord, 0},
        StepCase{"inline data one byte short", 120, kInline, 30, 100, 249, RecordStepKind::kTornData, 0},
        StepCase{"zero length word", 0, 0, 0, 100, 1000, RecordStepKind::kZeros, 0},
        StepCase{"length below the smallest record", kRecordMin - 1, 0, 0, 100, 1000, RecordStepKind::kBadLength,
                 0},
        StepCase{"length above the largest record", kRecordMax + 1, 0, 0, 100, 1000, RecordStepKind::kBadLength,
                 0},
        StepCase{"negative length", -120, 0, 0, 100, 1000, RecordStepKind::kBadLength, 0},
        StepCase{"negative data size", 120, kInline, -1, 100, 1000, RecordStepKind::kBadData, 0},
        StepCase{"data behind an offset past 32 bits", 120, kInline, 0, INT32_MAX, int64_t{INT32_MAX} + 1000,
                 RecordStepKind::kBadData, 0}));

}  // namespace
}  // namespace vorn
