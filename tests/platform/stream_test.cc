/*
 * Exercises buffered streams over files, over caller-owned memory and into the standard input of a
 * child process, all through the same read, write, seek, reserve and close calls. The file and
 * command tests share a fixture that gives each test its own scratch directory; the memory tests
 * need none. File tests usually write through one side, a stream or plain fstream, and check
 * through the other, so an error in the stream code cannot hide itself. Closing comes before
 * checking the file wherever written bytes may still be buffered.
 */
#include "platform/stream.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using plat::Stream;
using plat::StreamPtr;

// A scratch directory removed with everything in it.
class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the template must be a writable array and
    // dir_ is taken from it only after the call.
    char templ[] = "/tmp/vorn-stream-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  void TearDown() override { remove_tree(dir_); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // The temporary ofstream is destroyed at the end of the statement, which flushes and closes the
  // file before the caller opens it again.
  void write_file(const std::string& name, const std::string& text) const {
    std::ofstream(path(name), std::ios::binary) << text;
  }
  std::string read_file(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Removes the contents before the directory, since rmdir refuses one that is not empty. A path
  // that opendir cannot open goes straight to rmdir.
  static void remove_tree(const std::string& p) {
    if (DIR* d = opendir(p.c_str())) {
      while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        // Descending into these two entries would recurse without end or climb out of the scratch
        // directory.
        if (n == "." || n == "..") continue;
        std::string child = p + "/" + n;
        // lstat looks at a symbolic link itself, so a link to a directory is unlinked and its
        // target is never entered.
        struct stat st;
        if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
          remove_tree(child);
        else
          unlink(child.c_str());
      }
      closedir(d);
    }
    rmdir(p.c_str());
  }

  std::string dir_;
};

// Reads in pieces of up to 100 bytes until kqread returns 0 or less. An error therefore ends the
// loop just as the end of data does, and shows up to the caller as a string that is too short.
std::string read_all(Stream* s) {
  std::string out;
  char buf[100];
  ptrdiff_t r;
  while ((r = plat::kqread(s, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(r));
  return out;
}

// ---- file streams --------------------------------------------------------

TEST_F(StreamTest, WriteThenReadBack) {
  StreamPtr w(plat::kqopen(path("f").c_str(), "w"));
  ASSERT_TRUE(w);
  EXPECT_EQ(plat::kqwrite(w.get(), "hello ", 6), 6);
  EXPECT_EQ(plat::kqprintf(w.get(), "%s %d", "world", 42), 8);
  EXPECT_EQ(plat::kqtell(w.get()), 14);
  // Pending bytes count in the size before they reach the file.
  EXPECT_EQ(plat::kqsize(w.get()), 14);
  // release() gives up ownership first, so that the result of kqclose can be checked and StreamPtr
  // does not handle the same stream a second time.
  EXPECT_EQ(plat::kqclose(w.release()), 0);
  EXPECT_EQ(read_file("f"), "hello world 42");

  StreamPtr r(plat::kqopen(path("f").c_str(), "r"));
  ASSERT_TRUE(r);
  EXPECT_EQ(plat::kqsize(r.get()), 14);
  EXPECT_EQ(read_all(r.get()), "hello world 42");
  char c;
  EXPECT_EQ(plat::kqread(r.get(), &c, 1), 0);
}

TEST_F(StreamTest, WriteModeEmptiesAnExistingFile) {
  // The old text is longer than the new on purpose: without truncation the file would read "new
  // contents that are long".
  write_file("f", "old contents that are long");
  StreamPtr w(plat::kqopen(path("f").c_str(), "w"));
  ASSERT_TRUE(w);
  plat::kqwrite(w.get(), "new", 3);
  ASSERT_EQ(plat::kqclose(w.release()), 0);
  EXPECT_EQ(read_file("f"), "new");
}

TEST_F(StreamTest, OpenFailures) {
  EXPECT_EQ(plat::kqopen(path("missing").c_str(), "r"), nullptr);
  // errno is checked straight after the failing call, before another call can change it.
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(plat::kqopen(path("missing").c_str(), "r+"), nullptr);
  EXPECT_EQ(plat::kqopen(path("no/such/dir").c_str(), "w"), nullptr);
  // The file exists for the next check, so only the unknown mode can be the cause of the refusal.
  write_file("f", "x");
  EXPECT_EQ(plat::kqopen(path("f").c_str(), "x"), nullptr);
  EXPECT_EQ(plat::kqopen(nullptr, "r"), nullptr);
  EXPECT_EQ(plat::kqclose(nullptr), -1);
}

TEST_F(StreamTest, DirectionIsEnforced) {
  write_file("f", "abc");
  StreamPtr r(plat::kqopen(path("f").c_str(), "r"));
  StreamPtr w(plat::kqopen(path("g").c_str(), "w"));
  char buf[4];
  EXPECT_EQ(plat::kqwrite(r.get(), "x", 1), -1);
  EXPECT_EQ(plat::kqread(w.get(), buf, 1), -1);
  EXPECT_EQ(plat::_kqfilbuf(w.get()), -1);
}

TEST_F(StreamTest, ReadWriteModeMixesDirections) {
  // Offsets through this test: reading 3 bytes leaves 3, writing "ab" covers 3 and 4 and leaves 5,
  // reading "56" leaves 7. The seek to the end gives 10, and "XY" extends the file to 12 bytes.
  write_file("f", "0123456789");
  StreamPtr s(plat::kqopen(path("f").c_str(), "r+"));
  ASSERT_TRUE(s);
  char buf[3];
  ASSERT_EQ(plat::kqread(s.get(), buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "012");
  // The write lands where reading stopped, not after the read-ahead.
  ASSERT_EQ(plat::kqwrite(s.get(), "ab", 2), 2);
  EXPECT_EQ(plat::kqtell(s.get()), 5);
  ASSERT_EQ(plat::kqread(s.get(), buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), "56");
  // The last argument picks the origin: 0 is the start, 1 the current offset, 2 the end. kqseek
  // returns the new offset, not 0 for success.
  ASSERT_EQ(plat::kqseek(s.get(), 0, 2), 10);
  ASSERT_EQ(plat::kqwrite(s.get(), "XY", 2), 2);
  EXPECT_EQ(plat::kqsize(s.get()), 12);
  ASSERT_EQ(plat::kqseek(s.get(), 0, 0), 0);
  EXPECT_EQ(read_all(s.get()), "012ab56789XY");
  ASSERT_EQ(plat::kqclose(s.release()), 0);
  EXPECT_EQ(read_file("f"), "012ab56789XY");
}

TEST_F(StreamTest, SeekTellAndSize) {
  write_file("f", "abcdefghij");
  StreamPtr s(plat::kqopen(path("f").c_str(), "r"));
  ASSERT_TRUE(s);
  // _kqfilbuf hands back the next byte and steps over it, so the offset is 1 here and the relative
  // seek by 3 below arrives at 4, the 'e'.
  EXPECT_EQ(plat::_kqfilbuf(s.get()), 'a');
  EXPECT_EQ(plat::kqtell(s.get()), 1);
  EXPECT_EQ(plat::kqseek(s.get(), 3, 1), 4);
  EXPECT_EQ(plat::_kqfilbuf(s.get()), 'e');
  EXPECT_EQ(plat::kqseek(s.get(), -2, 2), 8);
  EXPECT_EQ(plat::_kqfilbuf(s.get()), 'i');
  // Negative results are refused and leave the offset alone.
  EXPECT_EQ(plat::kqseek(s.get(), -1, 0), -1);
  // The offset is 9 at this point, so going back 100 would be negative; in the next check 7 is not
  // a known origin.
  EXPECT_EQ(plat::kqseek(s.get(), -100, 1), -1);
  EXPECT_EQ(plat::kqseek(s.get(), 0, 7), -1);
  EXPECT_EQ(plat::kqtell(s.get()), 9);
  EXPECT_EQ(plat::_kqfilbuf(s.get()), 'j');
  EXPECT_EQ(plat::_kqfilbuf(s.get()), -1);
  // Past the end is a valid place to stand; reading there finds nothing.
  EXPECT_EQ(plat::kqseek(s.get(), 100, 0), 100);
  EXPECT_EQ(plat::kqtell(s.get()), 100);
  char c;
  EXPECT_EQ(plat::kqread(s.get(), &c, 1), 0);
  // Standing at offset 100 did not change the size.
  EXPECT_EQ(plat::kqsize(s.get()), 10);
}

TEST_F(StreamTest, SeekOnWriteStreamFlushesFirst) {
  StreamPtr s(plat::kqopen(path("f").c_str(), "w"));
  ASSERT_TRUE(s);
  plat::kqwrite(s.get(), "abcdef", 6);
  // The six pending bytes belong at offset 0 and must be written there before the offset moves.
  // "XY" then replaces "cd", and the size stays 6 because that write ends at 4.
  ASSERT_EQ(plat::kqseek(s.get(), 2, 0), 2);
  plat::kqwrite(s.get(), "XY", 2);
  EXPECT_EQ(plat::kqsize(s.get()), 6);
  ASSERT_EQ(plat::kqclose(s.release()), 0);
  EXPECT_EQ(read_file("f"), "abXYef");
}

TEST_F(StreamTest, LargeTransfersCrossTheBuffer) {
  std::string text;
  for (int i = 0; i < 200000; ++i) text += static_cast<char>('a' + i % 26);
  {
    StreamPtr w(plat::kqopen(path("big").c_str(), "w"));
    ASSERT_TRUE(w);
    // Small writes, then one larger than the buffer.
    for (size_t i = 0; i < 1000; ++i) ASSERT_EQ(plat::kqwrite(w.get(), text.data() + i, 1), 1);
    ASSERT_EQ(plat::kqwrite(w.get(), text.data() + 1000, text.size() - 1000),
              static_cast<ptrdiff_t>(text.size() - 1000));
    EXPECT_EQ(plat::kqsize(w.get()), static_cast<int64_t>(text.size()));
    ASSERT_EQ(plat::kqclose(w.release()), 0);
  }
  EXPECT_EQ(read_file("big"), text);
  StreamPtr r(plat::kqopen(path("big").c_str(), "r"));
  // Ten bytes more than the file holds, so the read below must stop at the end. One byte has
  // already gone to _kqfilbuf, which leaves 199999 to return: first what is buffered, then the
  // rest from the file.
  std::string back(text.size() + 10, '\0');
  ASSERT_EQ(plat::_kqfilbuf(r.get()), 'a');
  EXPECT_EQ(plat::kqread(r.get(), back.data(), back.size()), static_cast<ptrdiff_t>(text.size() - 1));
  EXPECT_EQ(back.substr(0, text.size() - 1), text.substr(1));
}

TEST_F(StreamTest, SeekAfterALargeReadReadsTheFileNotOldBufferedBytes) {
  std::string text;
  // Successive bytes step by 138 modulo 251, a prime, so the pattern repeats only every 251 bytes
  // and a read from a wrong offset nearly always shows. The largest product, 199999 * 7919, still
  // fits a 32-bit int.
  for (int i = 0; i < 200000; ++i) text += static_cast<char>(i * 7919 % 251);
  {
    StreamPtr w(plat::kqopen(path("big").c_str(), "w"));
    ASSERT_EQ(plat::kqwrite(w.get(), text.data(), text.size()), static_cast<ptrdiff_t>(text.size()));
  }
  StreamPtr r(plat::kqopen(path("big").c_str(), "r"));
  std::string small(48, '\0'), large(150000, '\0');
  ASSERT_EQ(plat::kqread(r.get(), small.data(), small.size()), 48);  // fills the read buffer
  ASSERT_EQ(plat::kqseek(r.get(), 100, 0), 100);
  ASSERT_EQ(plat::kqread(r.get(), large.data(), large.size()), 150000);  // mostly past the buffer
  EXPECT_EQ(large, text.substr(100, 150000));
  // An offset that the old buffer held once, relative to the new file offset.
  ASSERT_EQ(plat::kqseek(r.get(), 100000, 0), 100000);
  // The cast matches _kqfilbuf, which returns bytes as non-negative values so that -1 can mean the
  // end; a plain char above 127 may be negative.
  EXPECT_EQ(plat::_kqfilbuf(r.get()), static_cast<unsigned char>(text[100000]));
}

// The read-ahead starts small and grows: reads of any size, seeks and
// reserves on either side of where the first fill ends give the file's
// bytes and offsets.
TEST_F(StreamTest, ReadsAcrossTheFirstFillGiveTheFilesBytes) {
  std::string text;
  for (int i = 0; i < 150000; ++i) text += static_cast<char>(i * 7919 % 251);
  write_file("f", text);
  // The sizes run from single bytes, through one below, at and one above 4096, to 70000, which
  // takes the file in reads of 70000, 70000 and 10000.
  for (const size_t step : {size_t{1}, size_t{48}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{70000}}) {
    SCOPED_TRACE(step);
    StreamPtr r(plat::kqopen(path("f").c_str(), "r"));
    ASSERT_TRUE(r);
    std::string got, chunk(step, '\0');
    for (ptrdiff_t n; (n = plat::kqread(r.get(), chunk.data(), chunk.size())) > 0;) {
      got.append(chunk.data(), static_cast<size_t>(n));
      ASSERT_EQ(plat::kqtell(r.get()), static_cast<int64_t>(got.size()));
    }
    EXPECT_EQ(got, text);
    // Back into what the first fill held, and a reserve across its end.
    ASSERT_EQ(plat::kqseek(r.get(), 4000, 0), 4000);
    const char* p = static_cast<const char*>(plat::kqreserve(r.get(), 200, 0));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p, 200), text.substr(4000, 200));
    EXPECT_EQ(plat::_kqfilbuf(r.get()), static_cast<unsigned char>(text[4200]));
  }
}

TEST_F(StreamTest, AppendModeAlwaysWritesAtTheEnd) {
  write_file("log", "start\n");
  StreamPtr a(plat::kqopen(path("log").c_str(), "a"));
  StreamPtr b(plat::kqopen(path("log").c_str(), "a"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(plat::kqwrite(a.get(), "one\n", 4), 4);
  EXPECT_EQ(plat::kqwrite(b.get(), "two\n", 4), 4);
  // A seek does not move where appended bytes go.
  EXPECT_EQ(plat::kqseek(a.get(), 0, 0), 0);
  EXPECT_EQ(plat::kqprintf(a.get(), "%s\n", "three"), 6);
  // 6 + 4 + 4 + 6 bytes. Stream b wrote only 4 of them, so its size has to come from the file and
  // not from its own count.
  EXPECT_EQ(plat::kqsize(b.get()), 20);
  // Each stream's writes are in the file before it is closed.
  EXPECT_EQ(read_file("log"), "start\none\ntwo\nthree\n");
  EXPECT_EQ(plat::kqclose(a.release()), 0);
  EXPECT_EQ(plat::kqclose(b.release()), 0);
}

TEST_F(StreamTest, AppendModeCreatesTheFile) {
  StreamPtr a(plat::kqopen(path("new").c_str(), "a"));
  ASSERT_TRUE(a);
  plat::kqwrite(a.get(), "x", 1);
  ASSERT_EQ(plat::kqclose(a.release()), 0);
  EXPECT_EQ(read_file("new"), "x");
}

// Records appended by processes running at the same time stay whole.
TEST_F(StreamTest, ConcurrentAppendsDoNotInterleave) {
  constexpr int kWriters = 4, kRecords = 200;
  const std::string file = path("shared");
  std::vector<pid_t> kids;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child must leave through _exit on each path: returning from the test body would run
    // TearDown and delete the directory the other writers are using. The exit codes 2, 3 and 4
    // tell a failed open, write and close apart.
    if (pid == 0) {
      std::string rec(300, static_cast<char>('A' + w));
      rec.back() = '\n';
      // Opened after the fork, so each writer has its own stream and file offset, and only append
      // mode keeps the records from overwriting one another.
      Stream* s = plat::kqopen(file.c_str(), "a");
      if (s == nullptr) _exit(2);
      for (int i = 0; i < kRecords; ++i)
        if (plat::kqwrite(s, rec.data(), rec.size()) != static_cast<ptrdiff_t>(rec.size())) _exit(3);
      _exit(plat::kqclose(s) == 0 ? 0 : 4);
    }
    kids.push_back(pid);
  }
  // All writers have to be finished before the file is read, or the count of lines could come out
  // low.
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  std::istringstream in(read_file("shared"));
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    // A record is 299 equal letters and a newline, which getline drops. A record cut by another
    // writer gives a line of the wrong length or one with two letters in it.
    ASSERT_EQ(line.size(), 299u);
    EXPECT_EQ(line.find_first_not_of(line[0]), std::string::npos) << "mixed record at line " << lines;
  }
  EXPECT_EQ(lines, kWriters * kRecords);
}

TEST_F(StreamTest, ReserveOnFileStream) {
  write_file("f", "abcdefgh");
  StreamPtr s(plat::kqopen(path("f").c_str(), "r"));
  ASSERT_TRUE(s);
  char* p = static_cast<char*>(plat::kqreserve(s.get(), 3, 0));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(p, 3), "abc");
  EXPECT_EQ(plat::kqtell(s.get()), 3);
  // More than remains: null, and nothing consumed.
  EXPECT_EQ(plat::kqreserve(s.get(), 6, 0), nullptr);
  EXPECT_EQ(plat::kqtell(s.get()), 3);
  p = static_cast<char*>(plat::kqreserve(s.get(), 5, 0));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(p, 5), "defgh");
}

TEST_F(StreamTest, ReserveLargerThanTheReadBuffer) {
  std::string text(300000, 'q');
  text[299999] = 'z';
  write_file("f", text);
  StreamPtr s(plat::kqopen(path("f").c_str(), "r"));
  // Taking one byte first puts data in the read buffer, so the reserve must join buffered bytes
  // with bytes still in the file. The block starts at file offset 1, which makes p[299998] the
  // last byte, 'z'.
  ASSERT_EQ(plat::_kqfilbuf(s.get()), 'q');
  char* p = static_cast<char*>(plat::kqreserve(s.get(), 299999, 0));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[299998], 'z');
  EXPECT_EQ(plat::kqtell(s.get()), 300000);
}

TEST_F(StreamTest, MoveCopiesTheRest) {
  write_file("src", "header:payload");
  StreamPtr from(plat::kqopen(path("src").c_str(), "r"));
  StreamPtr to(plat::kqopen(path("dst").c_str(), "w"));
  ASSERT_EQ(plat::kqseek(from.get(), 7, 0), 7);
  // A negative count means everything up to the end: 14 bytes less the 7 of "header:". The second
  // call finds nothing left and returns 0, which is not an error.
  EXPECT_EQ(plat::kqmove(from.get(), to.get(), -1, -1), 7);
  EXPECT_EQ(plat::kqmove(from.get(), to.get(), -1, -1), 0);
  ASSERT_EQ(plat::kqclose(to.release()), 0);
  EXPECT_EQ(read_file("dst"), "payload");
}

TEST_F(StreamTest, MoveFromMemoryAndBounded) {
  char text[] = "0123456789";
  StreamPtr m(plat::kqnew(text, 10, plat::KQ_MEM_READ));
  StreamPtr to(plat::kqopen(path("dst").c_str(), "w"));
  EXPECT_EQ(plat::kqmove(m.get(), to.get(), 4, -1), 4);
  // A bounded move consumes just what it copied, so the next one goes on at the '4'.
  EXPECT_EQ(plat::kqtell(m.get()), 4);
  EXPECT_EQ(plat::kqmove(m.get(), to.get(), -1, -1), 6);
  ASSERT_EQ(plat::kqclose(to.release()), 0);
  EXPECT_EQ(read_file("dst"), "0123456789");
}

TEST_F(StreamTest, MoveReportsAShortDestination) {
  char text[] = "0123456789";
  char room[4];
  StreamPtr from(plat::kqnew(text, 10, plat::KQ_MEM_READ));
  StreamPtr to(plat::kqnew(room, sizeof room, plat::KQ_MEM_WRITE));
  // Only 4 of the 10 bytes fit. kqmove reports that as -1, whereas kqwrite on a memory stream
  // returns the short count.
  EXPECT_EQ(plat::kqmove(from.get(), to.get(), -1, -1), -1);
}

TEST_F(StreamTest, WriteFailureIsReportedAtClose) {
  // /dev/full takes the open but refuses every byte.
  StreamPtr s(plat::kqopen("/dev/full", "w"));
  if (!s) GTEST_SKIP() << "no /dev/full";
  EXPECT_EQ(plat::kqwrite(s.get(), "abc", 3), 3);  // buffered
  // The write above succeeded because it only reached the buffer; the refusal appears when the
  // bytes are sent on. The close must fail too, even though the sync has already reported the
  // error.
  EXPECT_EQ(plat::kqsync(s.get()), -1);
  EXPECT_EQ(plat::kqclose(s.release()), -1);
}

// ---- memory streams ------------------------------------------------------

TEST(MemoryStream, ReadStaysInsideTheMemory) {
  char text[] = "abcdef";
  StreamPtr s(plat::kqnew(text, 6, plat::KQ_MEM_READ));
  ASSERT_TRUE(s);
  EXPECT_EQ(plat::kqsize(s.get()), 6);
  char buf[10];
  EXPECT_EQ(plat::kqread(s.get(), buf, 4), 4);
  EXPECT_EQ(plat::kqread(s.get(), buf, 10), 2);
  EXPECT_EQ(std::string(buf, 2), "ef");
  EXPECT_EQ(plat::kqread(s.get(), buf, 10), 0);
  EXPECT_EQ(plat::_kqfilbuf(s.get()), -1);
  EXPECT_EQ(plat::kqwrite(s.get(), "x", 1), -1);
  EXPECT_EQ(std::string(text), "abcdef");
}

TEST(MemoryStream, WriteIsShortAtTheEnd) {
  // The stream is told of 4 bytes only; the fifth is a guard that must stay zero.
  char room[5] = {0, 0, 0, 0, 0};
  StreamPtr s(plat::kqnew(room, 4, plat::KQ_MEM_WRITE));
  ASSERT_TRUE(s);
  EXPECT_EQ(plat::kqwrite(s.get(), "ab", 2), 2);
  EXPECT_EQ(plat::kqwrite(s.get(), "cdef", 4), 2);
  EXPECT_EQ(plat::kqwrite(s.get(), "g", 1), 0);
  EXPECT_EQ(room[4], 0);  // nothing beyond the memory
  EXPECT_EQ(std::string(room, 4), "abcd");
  char buf[1];
  EXPECT_EQ(plat::kqread(s.get(), buf, 1), -1);
  EXPECT_EQ(plat::kqclose(s.release()), 0);
}

TEST(MemoryStream, SeekWithinBounds) {
  char text[] = "abcdef";
  StreamPtr s(plat::kqnew(text, 6, plat::KQ_MEM_READ));
  EXPECT_EQ(plat::kqseek(s.get(), 2, 0), 2);
  EXPECT_EQ(plat::_kqfilbuf(s.get()), 'c');
  EXPECT_EQ(plat::kqseek(s.get(), 0, 2), 6);
  EXPECT_EQ(plat::kqseek(s.get(), -6, 1), 0);
  // Memory streams may stand at the end, offset 6, but not beyond it, unlike file streams, which
  // accept an offset past the end. A refused seek leaves the offset at 0.
  EXPECT_EQ(plat::kqseek(s.get(), 7, 0), -1);
  EXPECT_EQ(plat::kqseek(s.get(), -1, 0), -1);
  EXPECT_EQ(plat::kqtell(s.get()), 0);
}

TEST(MemoryStream, ReservePointsIntoTheMemory) {
  char text[] = "abcdef";
  StreamPtr s(plat::kqnew(text, 6, plat::KQ_MEM_READ));
  EXPECT_EQ(plat::kqreserve(s.get(), 4, 0), text);
  // Two bytes remain, so asking for 3 gives null and consumes nothing; the reserve of 2 then still
  // succeeds.
  EXPECT_EQ(plat::kqreserve(s.get(), 3, 0), nullptr);
  EXPECT_EQ(plat::kqtell(s.get()), 4);
  EXPECT_EQ(plat::kqreserve(s.get(), 2, 0), text + 4);
  EXPECT_EQ(plat::kqtell(s.get()), 6);
}

TEST(MemoryStream, BadFlagsAreRefused) {
  char text[4];
  EXPECT_EQ(plat::kqnew(text, 4, 0), nullptr);
  EXPECT_EQ(plat::kqnew(nullptr, 4, plat::KQ_MEM_READ), nullptr);
  // Null memory is accepted when the size is 0, and gives a stream that is at its end from the
  // start.
  StreamPtr empty(plat::kqnew(nullptr, 0, plat::KQ_MEM_READ));
  ASSERT_TRUE(empty);
  EXPECT_EQ(plat::_kqfilbuf(empty.get()), -1);
}

// Two streams over one buffer: one writes, the other reads what was written.
TEST(MemoryStream, WriterAndReaderOverOneBuffer) {
  std::vector<char> buf(8);
  StreamPtr w(plat::kqnew(buf.data(), buf.size(), plat::KQ_MEM_WRITE));
  StreamPtr r(plat::kqnew(buf.data(), buf.size(), plat::KQ_MEM_READ));
  ASSERT_EQ(plat::kqseek(w.get(), 4, 0), 4);
  plat::kqwrite(w.get(), "tail", 4);
  // The streams share the memory but keep separate offsets, so moving w does not move r, which
  // still reads from 0. No flush or close of w is needed before r sees the bytes.
  plat::kqseek(w.get(), 0, 0);
  plat::kqwrite(w.get(), "head", 4);
  EXPECT_EQ(read_all(r.get()), "headtail");
}

// ---- variable-length integers ------------------------------------------

TEST(GetUint, Encodings) {
  struct Case {
    std::vector<unsigned char> bytes;
    int64_t value;
  } cases[] = {
      {{0x00}, 0},
      {{0x7f}, 127},
      {{0x81, 0x00}, 128},
      {{0x82, 0x2c}, 300},
      {{0x80, 0x01}, 1},  // a leading empty group is accepted
      {{0xff, 0x7f}, 16383},
      {{0x81, 0x80, 0x00}, 16384},
      {{0x87, 0xff, 0xff, 0xff, 0x7f}, 2147483647},
      {{0x8f, 0xff, 0xff, 0xff, 0x7f}, 4294967295},  // not folded into 32 bits
      {{0x81}, -1},                                 // cut short
      {{}, -1},
  };
  // Each byte carries seven bits, highest group first, and a set top bit says another byte
  // follows. For 0x82 0x2c that is 2 * 128 + 44 = 300. If the bytes run out before one with a
  // clear top bit, the result is -1.
  for (const Case& c : cases) {
    // Declared before the stream so that it is destroyed after it; the stream reads directly from
    // this memory.
    std::vector<unsigned char> bytes = c.bytes;
    StreamPtr s(plat::kqnew(bytes.data(), bytes.size(), plat::KQ_MEM_READ));
    EXPECT_EQ(plat::_kqgetu(s.get()), c.value) << "case with value " << c.value;
  }
}

TEST(GetUint, HugeValuesStayOutOfRange) {
  // Twenty groups of seven bits make 140, far more than an int64_t holds, so the value must stop
  // at INT64_MAX. The extra 0x05 shows whether reading went on to the byte that ends the integer.
  std::vector<unsigned char> bytes(20, 0xff);
  bytes.back() = 0x7f;
  bytes.push_back(0x05);
  StreamPtr s(plat::kqnew(bytes.data(), bytes.size(), plat::KQ_MEM_READ));
  EXPECT_EQ(plat::_kqgetu(s.get()), INT64_MAX);
  // The whole integer was consumed.
  EXPECT_EQ(plat::_kqfilbuf(s.get()), 0x05);
}

TEST_F(StreamTest, GetUintFromAFile) {
  write_file("n", std::string("\x82\x2c\x05", 3));
  StreamPtr s(plat::kqopen(path("n").c_str(), "r"));
  EXPECT_EQ(plat::_kqgetu(s.get()), 300);
  EXPECT_EQ(plat::_kqgetu(s.get()), 5);
  EXPECT_EQ(plat::_kqgetu(s.get()), -1);
}

// ---- command streams -----------------------------------------------------

// Points standard output (and so a child's) at a file while it lives.
class StdoutToFile {
 public:
  explicit StdoutToFile(const std::string& file) {
    // Text already buffered belongs to the old output and must leave before the descriptor is
    // switched.
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, STDOUT_FILENO);
    close(fd);
  }
  ~StdoutToFile() {
    // Flushing before the switch back sends text printed during the redirection to the file and
    // not to the restored output.
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }

 private:
  // Duplicate of the original standard output, owned by this object until the destructor restores
  // and closes it.
  int saved_;
};

TEST_F(StreamTest, PopenFeedsTheCommand) {
  const std::string out = path("out");
  const char* argv[] = {"cat", nullptr};
  {
    StdoutToFile redirect(out);
    Stream* s = plat::kqpopen(argv, "w");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(plat::kqprintf(s, "line %d\n", 1), 7);
    // More than a pipe usually holds at once, so the write has to go on while cat drains the other
    // end.
    std::string big(200000, 'b');
    EXPECT_EQ(plat::kqwrite(s, big.data(), big.size()), 200000);
    // Closing must end cat's input and wait for it to exit; otherwise the file could still be
    // incomplete when it is read below.
    EXPECT_EQ(plat::kqclose(s), 0);
  }
  EXPECT_EQ(read_file("out"), "line 1\n" + std::string(200000, 'b'));
}

TEST_F(StreamTest, PopenFlushesStdoutBeforeStarting) {
  const std::string out = path("out");
  const char* argv[] = {"echo", "child", nullptr};
  {
    StdoutToFile redirect(out);
    std::printf("parent ");  // still in stdio's buffer when the child starts
    Stream* s = plat::kqpopen(argv, "w");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(plat::kqclose(s), 0);
  }
  // Parent and child share one file offset, so the order in the file is the order of writing. Had
  // "parent " stayed buffered, it would have followed "child".
  EXPECT_EQ(read_file("out"), "parent child\n");
}

// The child sees none of the descriptors of our open streams.
TEST_F(StreamTest, PopenChildDoesNotInheritStreams) {
  StreamPtr held(plat::kqopen(path("held-open").c_str(), "w"));
  ASSERT_TRUE(held);
  const std::string out = path("fds");
  const char* argv[] = {"ls", "-l", "/proc/self/fd/", nullptr};
  {
    StdoutToFile redirect(out);
    Stream* s = plat::kqpopen(argv, "w");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(plat::kqclose(s), 0);
  }
  std::string listing = read_file("fds");
  // Proves that ls did list descriptors, so that the missing name in the next check means
  // something. In the long format each descriptor is shown with the path it points to.
  EXPECT_NE(listing.find("fd"), std::string::npos);
  EXPECT_EQ(listing.find("held-open"), std::string::npos) << listing;
}

TEST_F(StreamTest, PopenPassesArgumentsWithoutAShell) {
  // Were a shell involved, this would run rm and create "a" and "rm" files.
  write_file("x", "keep");
  // One file name full of shell syntax; tee has to receive it as a single, unchanged argument and
  // create exactly that file.
  const std::string tricky = path("a; rm -rf x $(touch y) `touch z` *");
  const char* argv[] = {"/usr/bin/tee", tricky.c_str(), nullptr};
  Stream* s = plat::kqpopen(argv, "w");
  ASSERT_NE(s, nullptr);
  plat::kqwrite(s, "data\n", 5);
  ASSERT_EQ(plat::kqclose(s), 0);
  EXPECT_EQ(read_file("a; rm -rf x $(touch y) `touch z` *"), "data\n");
  EXPECT_EQ(read_file("x"), "keep");
  struct stat st;
  EXPECT_NE(stat(path("y").c_str(), &st), 0);
  EXPECT_NE(stat(path("z").c_str(), &st), 0);
  EXPECT_NE(stat(path("a").c_str(), &st), 0);
}

TEST_F(StreamTest, PopenOfAMissingProgramIsNull) {
  // A bare name that no PATH directory should hold, then a full path, then a file without execute
  // permission. Each failure must surface from kqpopen itself, not later at the close.
  const char* by_path[] = {"vorn-no-such-program", nullptr};
  EXPECT_EQ(plat::kqpopen(by_path, "w"), nullptr);
  const std::string missing = path("nothing");
  const char* absolute[] = {missing.c_str(), nullptr};
  EXPECT_EQ(plat::kqpopen(absolute, "w"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  // Not executable.
  write_file("plain", "text");
  const std::string plain = path("plain");
  const char* not_exec[] = {plain.c_str(), nullptr};
  EXPECT_EQ(plat::kqpopen(not_exec, "w"), nullptr);
}

TEST_F(StreamTest, PopenRefusesOtherModes) {
  const char* argv[] = {"true", nullptr};
  EXPECT_EQ(plat::kqpopen(argv, "r"), nullptr);
  // An argument list with no program name in it is refused as well.
  const char* empty[] = {nullptr};
  EXPECT_EQ(plat::kqpopen(empty, "w"), nullptr);
}

TEST_F(StreamTest, PopenCloseReportsTheExitStatus) {
  const char* fails[] = {"false", nullptr};
  Stream* s = plat::kqpopen(fails, "w");
  ASSERT_NE(s, nullptr);
  // The program did start, so its non-zero exit can only be reported here, as -1.
  EXPECT_EQ(plat::kqclose(s), -1);

  const char* ok[] = {"true", nullptr};
  s = plat::kqpopen(ok, "w");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(plat::kqclose(s), 0);
}

// The command leaves without reading: the writer gets an error, not a
// signal that ends the process.
TEST_F(StreamTest, PopenWriteToAGoneCommandFails) {
  const char* argv[] = {"true", nullptr};
  Stream* s = plat::kqpopen(argv, "w");
  ASSERT_NE(s, nullptr);
  // One mebibyte is more than the pipe takes in, so the write cannot succeed merely because the
  // command has not exited yet.
  std::string lots(1 << 20, 'x');
  EXPECT_EQ(plat::kqwrite(s, lots.data(), lots.size()), -1);
  // The command itself exits with 0; the -1 comes from the failed write, which the stream
  // remembers until it is closed.
  EXPECT_EQ(plat::kqclose(s), -1);
}

}  // namespace
