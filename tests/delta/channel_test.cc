/*
 * Exercises the byte channels that carry delta data: variable-length integers, block reads, block
 * writes and their failures. Each test describes a source or sink in a DeltaIo, either plain
 * memory or a callback-backed StringSeq that logs its calls, and binds a buffer to it with
 * start_channel before using a format's functions. IoBuffer goes with kz02_format and moves 1024
 * bytes per callback, IoBufferV1 goes with kz01_format and moves 512.
 */
#include "delta/channel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "delta/kz01.h"
#include "tests/delta/string_io.h"
#include "tests/support/bytes.h"

namespace vorn {
namespace {

using testing::StringSeq;
using testing::hex;

// Integers are stored as 7-bit groups, highest group first, with the high bit set on each byte but
// the last. So 300 = 2 * 128 + 44 becomes 82 2C.
struct IntCase {
  uint32_t value;
  const char* bytes;
};

const IntCase kIntegers[] = {
    {0, "00"},         {1, "01"},         {127, "7F"},       {128, "81 00"},
    {300, "82 2C"},    {1024, "88 00"},   {16383, "FF 7F"},  {16384, "81 80 00"},
    {2147483647, "87 FF FF FF 7F"},
};

TEST(Integers, WriterEmitsShortestFormAndReaderReadsItBack) {
  for (const IntCase& c : kIntegers) {
    SCOPED_TRACE(c.value);
    // The filler is neither 00 nor a byte of the table's encodings, and eight bytes leave room
    // beyond the longest encoding, which takes five.
    std::string room(8, '\xEE');
    DeltaIo io = testing::memory_io(room);
    IoBuffer out;
    start_channel(&out, &io);
    std::string want = hex(c.bytes);
    ASSERT_EQ(kz02_format.put_uint(&out, c.value), static_cast<int32_t>(want.size()));
    EXPECT_EQ(room.substr(0, want.size()), want);

    IoBuffer in;
    // Cutting the size to the encoded length puts the end of input right behind the integer, so
    // the later fill can answer 0.
    io.size = static_cast<int32_t>(want.size());
    start_channel(&in, &io);
    EXPECT_EQ(kz02_format.get_uint(&in, 0), static_cast<int32_t>(c.value));
    EXPECT_EQ(kz02_format.fill(&in), 0) << "the integer must be consumed whole";
  }
}

// Leading 80 bytes only add zero groups, so 80 01 is still 1. A result of -1 is ambiguous: cut
// input gives it, and so does a complete encoding of 2^32 - 1.
TEST(Integers, ReaderAcceptsLooseFormsAndRejectsCutOnes) {
  struct Case {
    const char* bytes;
    int32_t value;
  } cases[] = {
      {"80 01", 1},
      {"80 80 80 7F", 127},
      {"81 00", 128},
      {"82 2C", 300},
      {"88 80 80 80 00", INT32_MIN},    // 2^31 reads as negative
      {"8F FF FF FF 7F", -1},           // 2^32 - 1
      {"90 80 80 80 05", 5},            // bits past the 32nd are lost
      {"81", -1},                       // cut after a continued byte
      {"FF FF", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::string bytes = hex(c.bytes);
    DeltaIo io = testing::memory_io(bytes);
    IoBufferV1 in;
    start_channel(&in, &io);
    EXPECT_EQ(kz01_format.get_uint(&in, 0), c.value);
  }
  // Input with no bytes at all gives the same -1 as an integer cut in the middle.
  std::string empty;
  DeltaIo io = testing::memory_io(empty);
  IoBuffer in;
  start_channel(&in, &io);
  EXPECT_EQ(kz02_format.get_uint(&in, 0), -1);
}

// A nonzero second argument is a first byte the caller has already consumed; 0 makes the reader
// fetch it from the channel. Here 0x82 joins the 2C still waiting, and the next call starts at 07.
TEST(Integers, ReaderContinuesFromATakenFirstByte) {
  std::string bytes = hex("2C 07");
  DeltaIo io = testing::memory_io(bytes);
  IoBuffer in;
  start_channel(&in, &io);
  EXPECT_EQ(kz02_format.get_uint(&in, 0x82), 300);
  EXPECT_EQ(kz02_format.get_uint(&in, 0), 7);
}

// i * 7 alone would repeat every 256 bytes, making all blocks alike. The i / 251 term shifts them
// apart: byte 0 is 0, byte 512 is 2 and byte 1024 is 4, so a misplaced block shows up in the
// comparison.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

// Reads all of a callback-backed sequence through a channel: the channel
// asks for blocks the size of its local buffer, one after another.
template <class Buffer, class Format>
void check_block_reads(const Format& fmt, int32_t block) {
  StringSeq seq;
  seq.bytes = pattern(3000);
  DeltaIo io = testing::string_io(&seq);
  Buffer in;
  start_channel(&in, &io);
  std::string got(3000, '\0');
  EXPECT_EQ(fmt.read_bytes(&in, got.data(), 3000), 3000);
  EXPECT_EQ(got, seq.bytes);
  std::vector<StringSeq::Call> want;
  // The last request still asks for a full block: with 1024 the offsets are 0, 1024 and 2048,
  // though only 952 bytes remain at the last.
  for (int32_t at = 0; at < 3000; at += block) want.push_back({'r', block, at});
  EXPECT_EQ(seq.calls, want);
  // At the end the channel asks once more and gets 0.
  EXPECT_EQ(fmt.read_bytes(&in, got.data(), 1), 0);
  EXPECT_EQ(seq.calls.back(), (StringSeq::Call{'r', block, 3000}));
}

TEST(Channel, ReadsCallbacksInBlocksOfItsLocalBuffer) {
  check_block_reads<IoBuffer>(kz02_format, 1024);
  check_block_reads<IoBufferV1>(kz01_format, 512);
}

TEST(Channel, MemoryModeReadsInPlaceWithoutCallbacks) {
  std::string bytes = pattern(100);
  DeltaIo io = testing::memory_io(bytes);
  io.read = &testing::string_read;  // must not be called
  IoBuffer in;
  start_channel(&in, &io);
  // fill answers how many bytes are ready to read, hence 60 after 40 of the 100 are taken.
  EXPECT_EQ(kz02_format.fill(&in), 100);
  EXPECT_EQ(in.base, io.data);
  std::string got(40, '\0');
  EXPECT_EQ(kz02_format.read_bytes(&in, got.data(), 40), 40);
  EXPECT_EQ(got, bytes.substr(0, 40));
  EXPECT_EQ(kz02_format.fill(&in), 60);
  got.assign(80, '\0');
  EXPECT_EQ(kz02_format.read_bytes(&in, got.data(), 80), 60);
}

// A callback that answers at most 7 bytes a call: short counts are what the
// buffer holds, not an error.
int32_t dribble_read(void* buf, int32_t n, int32_t offset, DeltaIo* io) {
  return testing::string_read(buf, std::min(n, 7), offset, io);
}

TEST(Channel, ShortCallbackCountsAreNoError) {
  StringSeq seq;
  seq.bytes = pattern(50);
  DeltaIo io = testing::string_io(&seq);
  io.read = &dribble_read;
  IoBuffer in;
  start_channel(&in, &io);
  std::string got(50, '\0');
  EXPECT_EQ(kz02_format.read_bytes(&in, got.data(), 50), 50);
  EXPECT_EQ(got, seq.bytes);
  // The offset advances by the count received, 7, not by the 1024 asked for.
  EXPECT_EQ(seq.calls[1].offset, 7);
}

int32_t boastful_read(void* buf, int32_t n, int32_t offset, DeltaIo* io) {
  testing::string_read(buf, n, offset, io);
  return n + 1;
}

TEST(Channel, FailedFillLeavesTheChannelAsItWas) {
  StringSeq seq;
  seq.bytes = pattern(1500);
  seq.fail_after = 1;
  DeltaIo io = testing::string_io(&seq);
  IoBuffer in;
  start_channel(&in, &io);
  std::string got(1500, '\0');
  // The first callback succeeds and the second fails, so read_bytes answers the bytes it already
  // delivered; the failure only shows as -1 from fill.
  EXPECT_EQ(kz02_format.read_bytes(&in, got.data(), 1500), 1024);
  EXPECT_EQ(kz02_format.fill(&in), -1);
  EXPECT_EQ(in.offset, 1024);
  EXPECT_EQ(in.end - in.cur, 0);

  // A callback claiming more bytes than it was asked for is a failure, not
  // a licence to read past the buffer.
  io.read = &boastful_read;
  IoBuffer other;
  start_channel(&other, &io);
  seq.fail_after = -1;
  EXPECT_EQ(kz02_format.fill(&other), -1);
}

TEST(Channel, WriterFlushesFullBuffersAtRunningOffsets) {
  StringSeq seq;
  DeltaIo io = testing::string_io(&seq);
  IoBuffer out;
  start_channel(&out, &io);
  std::string data = pattern(2500);
  EXPECT_EQ(kz02_format.write_bytes(&out, data.data(), 2500), 2500);
  EXPECT_EQ(seq.bytes, data.substr(0, 2048)) << "the rest waits for a flush";
  // A successful flush answers the room now free in the buffer, not the bytes written, which were
  // 452 here.
  EXPECT_EQ(kz02_format.flush(&out), 1024);
  EXPECT_EQ(seq.bytes, data);
  std::vector<StringSeq::Call> want = {{'w', 1024, 0}, {'w', 1024, 1024}, {'w', 452, 2048}};
  EXPECT_EQ(seq.calls, want);
  EXPECT_EQ(kz02_format.flush(&out), 1024) << "nothing pending, nothing written";
  EXPECT_EQ(seq.calls.size(), 3u);
}

// After 510 bytes a 512-byte buffer has two left, but 16384 needs three. The integer is not split:
// the 510 bytes go out first, as a short block.
TEST(Channel, IntegerThatDoesNotFitStartsAfterAFlush) {
  StringSeq seq;
  DeltaIo io = testing::string_io(&seq);
  IoBufferV1 out;
  start_channel(&out, &io);
  std::string fill = pattern(510);
  ASSERT_EQ(kz01_format.write_bytes(&out, fill.data(), 510), 510);
  EXPECT_EQ(kz01_format.put_uint(&out, 16384), 3);
  EXPECT_EQ(kz01_format.flush(&out), 512);
  EXPECT_EQ(seq.bytes, fill + hex("81 80 00"));
  ASSERT_EQ(seq.calls.size(), 2u);
  EXPECT_EQ(seq.calls[0], (StringSeq::Call{'w', 510, 0}));
}

TEST(Channel, WriterReportsFailuresAndFullMemory) {
  StringSeq seq;
  seq.fail_after = 0;
  DeltaIo io = testing::string_io(&seq);
  IoBuffer out;
  start_channel(&out, &io);
  std::string data = pattern(1030);
  // The count covers what fitted in the buffer before its flush failed. The buffer stays full, so
  // even a one-byte integer is refused afterwards.
  EXPECT_EQ(kz02_format.write_bytes(&out, data.data(), 1030), 1024);
  EXPECT_EQ(kz02_format.flush(&out), -1);
  EXPECT_EQ(kz02_format.put_uint(&out, 1), -1);

  DeltaIo no_writer;
  IoBuffer orphan;
  start_channel(&orphan, &no_writer);
  // Without a write callback, bytes are still accepted into the local buffer; the failure appears
  // only at the flush.
  ASSERT_EQ(kz02_format.write_bytes(&orphan, data.data(), 10), 10);
  EXPECT_EQ(kz02_format.flush(&orphan), -1);

  // In memory the room is the descriptor's size and nothing more.
  std::string room(5, '\0');
  DeltaIo mem = testing::memory_io(room);
  IoBuffer m;
  start_channel(&m, &mem);
  EXPECT_EQ(kz02_format.put_uint(&m, 300), 2);
  EXPECT_EQ(kz02_format.put_uint(&m, 16384), 3);
  // The two integers used 2 + 3 of the 5 bytes. On full memory put_uint answers -1, while
  // write_bytes answers the count stored, 0.
  EXPECT_EQ(kz02_format.put_uint(&m, 5), -1);
  EXPECT_EQ(kz02_format.write_bytes(&m, "x", 1), 0);
  EXPECT_EQ(room, hex("82 2C 81 80 00"));

  std::string small(3, '\0');
  DeltaIo mem2 = testing::memory_io(small);
  IoBuffer m2;
  start_channel(&m2, &mem2);
  EXPECT_EQ(kz02_format.put_uint(&m2, 2147483647), -1) << "no partial integer";
  // The refused integer took no room, so the text starts at the first byte; unlike an integer, raw
  // bytes are stored as far as they fit.
  EXPECT_EQ(kz02_format.write_bytes(&m2, "abcde", 5), 3);
  EXPECT_EQ(small, "abc");
}

}  // namespace
}  // namespace vorn
