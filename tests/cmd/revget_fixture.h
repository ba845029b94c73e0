// The fixture of revget's end-to-end tests: a standard rfile of four
// versions (one of them damaged), markers, and a test directory in which
// revget runs and whose files the tests look at.
#pragma once
#include "store/rfile/rfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "delta/encode.h"
#include "platform/ids.h"
#include "tests/support/delta_streams.h"
#include "tests/support/corpus.h"
#include "tests/support/rfile_writer.h"
#include "tests/support/run.h"

// In a namespace of its own (not an anonymous one): the test files share
// one RevgetTest fixture class.
namespace vorn::revget_e2e {

using testing::RecordFields;
using testing::RfileBuilder;
using testing::RunResult;
using testing::TempDir;

const char kUsage[] =
    "Usage: revget [-n] [-p] [-b] [-D VORN_dir] [-d debug_level] [-f file_name] [-o domain] [-r rfile_path] [-v version] "
    "[file_name ...]\n";

// The versions of the standard fixture: the base text 1.1, a current-format
// delta 1.2 inline behind its record, an older-format delta 1.3 elsewhere in
// the file, and "bad", whose delta stops in its second window.
const std::string kText1 = "first version of the file\n";
const std::string kText2 = kText1 + "second line\n";
const std::string kText3 = "third version, written anew\n";
constexpr int32_t kTime1 = 1000000000, kTime2 = 1000001000, kTime3 = 1000002000, kTimeBad = 999990000;
constexpr int32_t kAtime = 1100000000;
// No record has this version time.
constexpr int32_t kStrangeTime = 1200000000;

const uid_t kNobody = 65534;

inline bool running_as_root() { return ::geteuid() == 0; }

inline RecordFields version(const std::string& name, int32_t mtime, uint32_t mode, int32_t size) {
  RecordFields s;
  s.name = name;
  s.mtime = mtime;
  s.atime = kAtime + mtime % 1000;
  s.ctime = mtime + 5;
  s.mode = mode;
  s.size = size;
  s.uid = static_cast<int32_t>(::getuid());
  s.gid = static_cast<int32_t>(::getgid());
  return s;
}

// The standard fixture; owner is the uid recorded in every version.
inline RfileBuilder standard_rfile(int32_t owner = static_cast<int32_t>(::getuid())) {
  RfileBuilder b;
  b.set_base(kText1);
  RecordFields v1 = version("1.1", kTime1, 0100640, static_cast<int32_t>(kText1.size()));
  v1.flags = VR_BASE;
  RecordFields v2 = version("1.2", kTime2, 0100604, static_cast<int32_t>(kText2.size()));
  v2.flags = VR_INLINE;
  v2.data = testing::copy_source_delta(static_cast<uint32_t>(kText1.size()), "second line\n");
  RecordFields v3 = version("1.3", kTime3, 0100751, static_cast<int32_t>(kText3.size()));
  v3.data = testing::literal_delta(kText3, "kz01");
  v3.data_elsewhere = true;
  RecordFields bad = version("bad", kTimeBad, 0100644, 8);
  bad.flags = VR_INLINE;
  bad.data = std::string("kz02\x08\x00\x04\x04" "abcd" "\x43\x09", 12);
  for (RecordFields* s : {&v1, &v2, &v3, &bad}) {
    s->uid = owner;
    b.add_table(*s);
  }
  return b;
}

// A marker on version: text<version, held by holder with permission bits.
inline RecordFields marker(const std::string& name, int32_t holder, uint32_t bits) {
  RecordFields s;
  s.name = name;
  s.flags = VR_INLINE | VR_MARKER;
  s.mode = 0100000 | bits;
  s.uid = holder;
  s.gid = static_cast<int32_t>(::getgid()) + 1;
  s.mtime = 2100000000;  // expires long after the test
  s.ctime = kTime3 + 100;
  return s;
}

struct FileState {
  bool exists = false;
  bool regular = false;
  std::string text;
  int64_t mtime = 0, atime = 0;
  uint32_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

class RevgetTest : public ::testing::Test {
 protected:
  // Runs revget in the directory.  Standard error carries nothing but the
  // reason lines "revget: PATH: REASON", one after each failure line.
  RunResult run(const std::vector<std::string>& args, uid_t as_uid = static_cast<uid_t>(-1)) {
    RunResult r = testing::run_program(testing::bin_path("revget"), args, dir.path(), as_uid);
    EXPECT_EQ(count_lines(r.err, "revget: "), count_lines(r.err, "")) << r.err;
    if (r.out.find("Usage: ") == std::string::npos) {
      EXPECT_EQ(count_lines(r.err, "revget: "), count_lines(r.out, "<ERR>") + count_lines(r.out, "\t<ERR>"))
          << r.out << r.err;
    }
    return r;
  }
  // The lines of text that begin with prefix.
  static int count_lines(const std::string& text, const std::string& prefix) {
    int n = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) n += line.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
    return n;
  }
  std::string path(const std::string& rel) const { return dir.file(rel); }
  FileState state(const std::string& rel) const {
    FileState f;
    struct stat st;
    if (::lstat(path(rel).c_str(), &st) != 0) return f;
    f.exists = true;
    f.regular = S_ISREG(st.st_mode);
    f.text = dir.read_file(rel);
    f.mtime = st.st_mtim.tv_sec;
    f.atime = st.st_atim.tv_sec;
    f.mode = st.st_mode & 07777;
    f.uid = st.st_uid;
    f.gid = st.st_gid;
    return f;
  }
  // Writes a working file with the given modification time.
  void working_file(const std::string& rel, const std::string& text, int32_t mtime, mode_t mode = 0644) {
    ASSERT_TRUE(dir.write_file(rel, text));
    ASSERT_EQ(::chmod(path(rel).c_str(), mode), 0);
    struct utimbuf t = {mtime, mtime};
    ASSERT_EQ(::utime(path(rel).c_str(), &t), 0);
  }
  // The names in a directory other than "." and "..", sorted.
  std::vector<std::string> entries(const std::string& rel = "") const {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(rel.empty() ? dir.path().c_str() : path(rel).c_str())) {
      while (dirent* e = ::readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
      ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // Lets an unprivileged user work in the directory.
  void open_to_all() { ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0); }

  TempDir dir;
};

}  // namespace vorn::revget_e2e
