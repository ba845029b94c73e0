// Read-only file mappings: their bytes, a file cut shorter under them, and
// failures that leave the caller to read the file instead.
#include "platform/mapped_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/fs.h"
#include "platform/sanitizer.h"
#include "platform/stream.h"
#include "tests/support/run.h"

namespace {

using vorn::testing::TempDir;

const size_t kPage = static_cast<size_t>(::sysconf(_SC_PAGESIZE));

// n bytes that differ from their neighbours and are never zero.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// A descriptor that closes itself.
struct Fd {
  explicit Fd(const std::string& path, int flags = O_RDONLY) : fd(::open(path.c_str(), flags)) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

// Reads a byte of the mapping the way a reader would, so that the compiler
// cannot leave the access out.
uint8_t touch(const plat::MappedFile& m, size_t at) { return *static_cast<const volatile uint8_t*>(m.data() + at); }

TEST(MappedFileTest, HoldsTheFileAsItStood) {
  struct Case {
    size_t file_size;
    int64_t asked;  // < 0: the whole file
    size_t mapped;
  } cases[] = {
      {0, -1, 0},
      {1, -1, 1},
      {kPage - 1, -1, kPage - 1},
      {kPage, -1, kPage},
      {3 * kPage + 17, -1, 3 * kPage + 17},
      {3 * kPage + 17, static_cast<int64_t>(kPage + 1), kPage + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.file_size) + " " + std::to_string(c.asked));
    TempDir dir;
    const std::string text = pattern(c.file_size);
    ASSERT_TRUE(dir.write_file("f", text));
    Fd f(dir.file("f"));
    plat::MappedFile m;
    ASSERT_EQ(m.map(f.fd, c.asked), 0);
    EXPECT_TRUE(m.mapped());
    ASSERT_EQ(m.size(), static_cast<int64_t>(c.mapped));
    if (c.mapped > 0) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.data()), c.mapped), text.substr(0, c.mapped));
    }
    const auto n = static_cast<int64_t>(c.mapped);
    EXPECT_TRUE(m.covers(0, n));
    EXPECT_TRUE(m.covers(n, 0));
    EXPECT_FALSE(m.covers(n, 1));
    EXPECT_FALSE(m.covers(0, n + 1));
    EXPECT_FALSE(m.covers(-1, 1));
    EXPECT_FALSE(m.covers(1, -1));
    EXPECT_FALSE(m.damaged());
    m.unmap();
    EXPECT_FALSE(m.mapped());
    EXPECT_FALSE(m.covers(0, 0));
  }
}

// Pages let go read the file's bytes again; ranges partly or wholly
// outside the mapping, or of no whole page, change nothing.
TEST(MappedFileTest, ReleasedPagesReadTheSameAgain) {
  TempDir dir;
  const std::string text = pattern(5 * kPage + 17);
  ASSERT_TRUE(dir.write_file("f", text));
  Fd f(dir.file("f"));
  plat::MappedFile m;
  ASSERT_EQ(m.map(f.fd), 0);
  const auto size = static_cast<int64_t>(text.size());
  const auto page = static_cast<int64_t>(kPage);
  const struct {
    int64_t offset, n;
  } ranges[] = {{0, size}, {page / 2, 2 * page}, {page, page}, {3 * page, 10 * page}, {10, 20},
                {-1, 10},  {size, 10},           {0, -1},      {0, 0},                {size - 1, 1}};
  for (const auto& r : ranges) {
    SCOPED_TRACE(std::to_string(r.offset) + " " + std::to_string(r.n));
    m.release(r.offset, r.n);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.data()), text.size()), text);
    EXPECT_FALSE(m.damaged());
  }
}

TEST(MappedFileTest, PagesCutOffReadAsZerosAndMarkTheMappingDamaged) {
  TempDir dir;
  const std::string text = pattern(4 * kPage);
  ASSERT_TRUE(dir.write_file("f", text));
  Fd f(dir.file("f"));
  plat::MappedFile m;
  ASSERT_EQ(m.map(f.fd), 0);
  // Every page was entered before the cut: the cut takes them away all the
  // same.
  for (size_t at = 0; at < text.size(); at += kPage) ASSERT_EQ(touch(m, at), static_cast<uint8_t>(text[at]));

  ASSERT_EQ(::truncate(dir.file("f").c_str(), static_cast<off_t>(kPage + kPage / 2)), 0);
  // The bytes left in the file are still there; past the end inside the
  // last page the kernel gives zeros itself, with no fault.
  EXPECT_EQ(touch(m, 10), static_cast<uint8_t>(text[10]));
  EXPECT_EQ(touch(m, kPage + kPage / 2 + 1), 0);
  EXPECT_FALSE(m.damaged());

  // A page wholly past the end.
  EXPECT_EQ(touch(m, 3 * kPage + 5), 0);
  EXPECT_TRUE(m.damaged());
  EXPECT_EQ(touch(m, 3 * kPage + 6), 0);
  EXPECT_EQ(touch(m, 2 * kPage), 0);
  EXPECT_EQ(touch(m, 11), static_cast<uint8_t>(text[11]));

  m.unmap();
  EXPECT_TRUE(m.damaged()) << "the answer outlives the mapping";
  ASSERT_EQ(m.map(f.fd), 0);
  EXPECT_FALSE(m.damaged());
  EXPECT_EQ(m.size(), static_cast<int64_t>(kPage + kPage / 2));
}

TEST(MappedFileTest, DamageOfOneMappingLeavesTheOthersAlone) {
  TempDir dir;
  const std::string text = pattern(3 * kPage);
  ASSERT_TRUE(dir.write_file("cut", text));
  ASSERT_TRUE(dir.write_file("kept", text));
  Fd cut(dir.file("cut")), kept(dir.file("kept"));
  plat::MappedFile a, b, c;
  ASSERT_EQ(a.map(cut.fd), 0);
  ASSERT_EQ(b.map(kept.fd), 0);
  ASSERT_EQ(c.map(cut.fd), 0);
  ASSERT_EQ(::truncate(dir.file("cut").c_str(), 0), 0);
  EXPECT_EQ(touch(a, 2 * kPage), 0);
  EXPECT_EQ(touch(b, 2 * kPage), static_cast<uint8_t>(text[2 * kPage]));
  EXPECT_TRUE(a.damaged());
  EXPECT_FALSE(b.damaged());
  EXPECT_FALSE(c.damaged()) << "c maps the same file but was not touched";
}

// A SIGBUS that does not come from a mapping of ours must still end the
// process (under the address sanitizer its own handler reports it).
bool died_of_sigbus(int status) {
  if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGBUS;
  return plat::kAddressSanitizer && WIFEXITED(status) && WEXITSTATUS(status) != 0;
}

// The dying child leaves no core file behind.
void no_core() {
  const struct rlimit none = {0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
}

// A signal sent by someone while a mapping is live.
void raise_while_mapped(const std::string& path) {
  no_core();
  Fd f(path);
  plat::MappedFile m;
  if (m.map(f.fd) != 0) _exit(3);
  ::raise(SIGBUS);
  _exit(0);
}

// A fault in a mapping that was not made here, while one of ours is live.
void fault_in_a_foreign_mapping(const std::string& ours, const std::string& foreign, size_t size) {
  no_core();
  Fd f(ours);
  Fd raw(foreign);
  Fd writer(foreign, O_WRONLY);
  plat::MappedFile m;
  if (m.map(f.fd) != 0) _exit(3);
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, raw.fd, 0);
  if (p == MAP_FAILED || ::ftruncate(writer.fd, 0) != 0) _exit(4);
  const uint8_t byte = *(static_cast<const volatile uint8_t*>(p) + 2 * kPage);
  _exit(byte == 0 ? 0 : 5);
}

TEST(MappedFileDeathTest, OtherBusErrorsKeepTheirEffect) {
  TempDir dir;
  const std::string text = pattern(3 * kPage);
  ASSERT_TRUE(dir.write_file("f", text));
  ASSERT_TRUE(dir.write_file("raw", text));
  EXPECT_EXIT(raise_while_mapped(dir.file("f")), died_of_sigbus, "");
  EXPECT_EXIT(fault_in_a_foreign_mapping(dir.file("f"), dir.file("raw"), text.size()), died_of_sigbus, "");
}

// A table whose mmap fails, counting the attempts.
int g_mmap_calls = 0;
void* failing_mmap(void*, size_t, int, int, int, off_t) {
  ++g_mmap_calls;
  errno = ENOMEM;
  return MAP_FAILED;
}

struct TableScope {
  explicit TableScope(const plat::FsTable* t) { plat::set_fs_table(t); }
  ~TableScope() { plat::set_fs_table(nullptr); }
};

TEST(MappedFileTest, AFailedMapLeavesNothingMapped) {
  TempDir dir;
  ASSERT_TRUE(dir.write_file("f", pattern(2 * kPage)));
  plat::FsTable table = plat::posix_fs();
  table.mmap = failing_mmap;
  TableScope scope(&table);
  g_mmap_calls = 0;
  Fd f(dir.file("f"));
  plat::MappedFile m;
  errno = 0;
  EXPECT_EQ(m.map(f.fd), -1);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_FALSE(m.mapped());
  EXPECT_EQ(g_mmap_calls, 1);

  // A stream tries once and then stays without a mapping.
  plat::StreamPtr s(plat::kqopen(dir.file("f").c_str(), "r"));
  ASSERT_TRUE(s);
  EXPECT_EQ(plat::kqmap(s.get()), nullptr);
  EXPECT_EQ(plat::kqmap(s.get()), nullptr);
  EXPECT_EQ(g_mmap_calls, 2);
}

TEST(MappedFileTest, OnlyStreamsThatReadAloneAreMapped) {
  TempDir dir;
  const std::string text = pattern(2 * kPage + 3);
  ASSERT_TRUE(dir.write_file("f", text));
  char memory[8] = {};
  struct Case {
    const char* mode;  // null: a memory stream
    bool mapped;
  } cases[] = {{"r", true}, {"r+", false}, {"a", false}, {nullptr, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode != nullptr ? c.mode : "memory");
    plat::StreamPtr s(c.mode != nullptr ? plat::kqopen(dir.file("f").c_str(), c.mode)
                                        : plat::kqnew(memory, sizeof memory, plat::KQ_MEM_READ));
    ASSERT_TRUE(s);
    const plat::MappedFile* m = plat::kqmap(s.get());
    ASSERT_EQ(m != nullptr, c.mapped);
    if (m == nullptr) continue;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m->data()), static_cast<size_t>(m->size())), text);
    EXPECT_EQ(plat::kqmap(s.get()), m) << "one mapping per stream";
  }
}

}  // namespace
