// Whole histories through the store's own writers: check-ins (revput, in
// process, with names and domains of the input's choosing, and its own
// packing once the appended area has grown enough), markers set and
// released (revmark), packs at arbitrary points (plan_pack, emit_packed,
// check_packed, then a rename, as a writer does it), and a replica whose
// copy the input may cut short at any point.  After every step each
// version's text and the set of versions must be what a model kept beside
// them says, and the replica's copy must equal the rfile byte for byte
// whenever a writer's replica pass has run since the copy was cut (every
// writer's pass, or the one run after a pack).
//
// Everything happens in a private scratch directory (fuzz/scratch_dir.h),
// emptied before each input.
//
// Input: a sequence of steps, each a byte whose value modulo 5 says what:
//   0 check-in: byte of bits (0x01 -v NAME, 0x02 -o DOMAIN), 4 bytes of
//     modification time (little-endian, seconds), 2 bytes of text length,
//     the text; with 0x01 a byte of length and the name; with 0x02 a byte,
//     the domain
//   1 marker: a byte of length and the marker's text, a byte k: with bit
//     0x80 the marker goes on the (k & 0x7F)-th version of the model (else
//     on every version), and an expiry of k hours from now
//   2 pack
//   3 release: a byte of length and the marker's text
//   4 cut the replica's copy to 4 bytes of length (modulo its size + 1)
// At most 48 steps.
#include <sys/stat.h>
#include <utime.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "cmd/revmark/revmark.h"
#include "cmd/revput/revput.h"
#include "fuzz/no_sync.h"
#include "fuzz/scratch_dir.h"
#include "platform/stream.h"
#include "store/history/version_list.h"
#include "store/history/version_text.h"
#include "store/rfile/replica.h"
#include "store/rfile/rfile.h"
#include "store/rfile/rfile_pack.h"

namespace {

using namespace vorn;

struct Reader {
  const uint8_t* p;
  const uint8_t* end;
  bool has(size_t n) const { return static_cast<size_t>(end - p) >= n; }
  uint8_t byte() { return has(1) ? *p++ : 0; }
  std::string bytes(size_t n) {
    n = std::min(n, static_cast<size_t>(end - p));
    std::string s(reinterpret_cast<const char*>(p), n);
    p += n;
    return s;
  }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(byte()) << (8 * i);
    return v;
  }
};

struct Version {
  std::string name, text;
};

fuzzing::CapturedStdout captured;

int run(int (*program)(int, char**), std::vector<std::string> args, std::string* printed) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  captured.start();
  const int status = program(static_cast<int>(args.size()), argv.data());
  *printed = captured.text();
  return status;
}

void remove_tree(const std::string& path) {
  ::nftw(path.c_str(), &fuzzing::remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// Every record of the rfile's list, read on a fixed clock.
VersionList read_list(const std::string& rpath, RfileHandle* handle, plat::StreamPtr* s) {
  *s = open_rfile(rpath.c_str(), "r", handle);
  if (!*s) return nullptr;
  return read_version_list(s->get(), handle->header, 1'800'000'000);
}

// The rfile holds exactly the model's versions, each with its text.
void check_model(const std::string& rpath, const std::vector<Version>& model) {
  RfileHandle handle;
  plat::StreamPtr s;
  VersionList list = read_list(rpath, &handle, &s);
  if (!s) {
    if (!model.empty()) std::abort();
    return;
  }
  size_t texts = 0;
  for (const VersionNode* n = list.get(); n; n = n->next) texts += holds_text(n->record) ? 1 : 0;
  if (texts != model.size()) std::abort();
  for (const Version& v : model) {
    const VersionNode* found = nullptr;
    for (const VersionNode* n = list.get(); n && !found; n = n->next)
      if (holds_text(n->record) && v.name == n->record.name()) found = n;
    if (!found) std::abort();
    VersionText text;
    if (rebuild_version(handle, found->record, &text) != 0) std::abort();
    if (std::string(reinterpret_cast<const char*>(text.bytes), static_cast<size_t>(text.size)) != v.text)
      std::abort();
  }
}

// Packs the rfile as a writer would, checking the packed bytes first.
void pack(const std::string& rpath) {
  RfileHandle handle;
  plat::StreamPtr s = open_rfile(rpath.c_str(), "r", &handle);
  if (!s) return;
  struct stat st;
  if (::stat(rpath.c_str(), &st) != 0) std::abort();
  PackPlan plan;
  if (!plan_pack(s.get(), st.st_size, &plan)) return;
  std::string packed;
  if (!emit_packed(s.get(), plan, [&](const char* b, size_t n) {
        packed.append(b, n);
        return true;
      }))
    std::abort();
  plat::StreamPtr ps(plat::kqnew(packed.data(), packed.size(), plat::KQ_MEM_READ));
  if (!ps || !check_packed(s.get(), plan, ps.get())) std::abort();
  const std::string tmp = rpath + ".packed";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f.write(packed.data(), static_cast<std::streamsize>(packed.size()));
    if (!f) std::abort();
  }
  if (std::rename(tmp.c_str(), rpath.c_str()) != 0) std::abort();
}

std::string file_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "UTC", 1);
  fuzzing::skip_syncs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string dir = fuzzing::scratch_dir() + "/h";
  remove_tree(dir);
  if (::mkdir(dir.c_str(), 0755) != 0) std::abort();
  const std::string working = dir + "/f", rpath = dir + "/VORN/f", copy = dir + "/VORN/REPLICA/r1/f";
  if (::mkdir((dir + "/VORN").c_str(), 0755) != 0 || ::mkdir((dir + "/VORN/REPLICA").c_str(), 0755) != 0 ||
      ::mkdir((dir + "/VORN/REPLICA/r1").c_str(), 0755) != 0)
    std::abort();
  std::vector<Version> model;
  std::string printed;
  bool copy_cut = false;  // no replica pass has run since the copy was cut
  // The copy lost part of its header or base text: the replica pass no
  // longer knows it for a copy of this rfile and leaves it alone (saying
  // so), for good.
  bool copy_foreign = false;

  Reader in{data, data + size};
  for (int step = 0; step < 48 && in.has(1); ++step) {
    switch (in.byte() % 5) {
      case 0: {
        const uint8_t bits = in.byte();
        const auto mtime = static_cast<int32_t>(in.u32());
        const size_t low = in.byte();
        const size_t len = low | static_cast<size_t>(in.byte()) << 8;
        const std::string text = in.bytes(len);
        std::vector<std::string> args{"revput"};
        if (bits & 0x01) args.insert(args.end(), {"-v", in.bytes(in.byte())});
        if (bits & 0x02) args.insert(args.end(), {"-o", std::to_string(in.byte())});
        args.push_back(working);
        ::unlink(working.c_str());
        {
          std::ofstream f(working, std::ios::binary);
          f.write(text.data(), static_cast<std::streamsize>(text.size()));
          if (!f) std::abort();
        }
        struct utimbuf times = {mtime, mtime};
        if (::utime(working.c_str(), &times) != 0) std::abort();
        run(revput_main, args, &printed);
        // A line "<IN> working(name)" says the version went in, and its
        // name.  Only at the start of a line: an error line repeats a
        // refused name, and a name may hold the text "<IN> working(".
        const std::string in_line = "<IN> " + working + "(";
        for (size_t at = 0; at < printed.size();) {
          const size_t nl = printed.find('\n', at);
          if (printed.compare(at, in_line.size(), in_line) == 0) {
            const size_t from = at + in_line.size();
            if (nl == std::string::npos || nl == from || printed[nl - 1] != ')') std::abort();
            model.push_back({printed.substr(from, nl - 1 - from), text});
            copy_cut = false;
          }
          if (nl == std::string::npos) break;
          at = nl + 1;
        }
        break;
      }
      case 1: {
        const std::string text = in.bytes(in.byte());
        const uint8_t k = in.byte();
        std::vector<std::string> args{"revmark", "-e", "+" + std::to_string((k & 0x7F) * 3600 + 60)};
        if ((k & 0x80) && !model.empty()) args.insert(args.end(), {"-v", model[(k & 0x7F) % model.size()].name});
        args.insert(args.end(), {text, working});
        run(revmark_main, args, &printed);
        break;
      }
      case 2:
        pack(rpath);
        // The pass a writer runs once its lock is let go.
        if (::access(rpath.c_str(), F_OK) == 0) {
          update_replicas(rpath.c_str());
          copy_cut = false;
        }
        break;
      case 3:
        run(revmark_main, {"revmark", "-u", in.bytes(in.byte()), working}, &printed);
        break;
      default: {
        struct stat st;
        const off_t n = in.u32();
        const std::string before = file_bytes(copy);
        const off_t keep = ::stat(copy.c_str(), &st) == 0 ? n % (st.st_size + 1) : 0;
        if (::stat(copy.c_str(), &st) == 0 && ::truncate(copy.c_str(), keep) == 0) {
          copy_cut = true;
          RfileHeader header;
          plat::StreamPtr bytes(plat::kqnew(const_cast<char*>(before.data()), before.size(), plat::KQ_MEM_READ));
          if (!bytes || read_header(bytes.get(), &header) != 0 ||
              keep < int64_t{header.base_offset()} + header.base_size())
            copy_foreign = true;
        }
        break;
      }
    }
    check_model(rpath, model);
    if (!copy_cut && !copy_foreign && ::access(rpath.c_str(), F_OK) == 0 && file_bytes(copy) != file_bytes(rpath))
      std::abort();
  }
  return 0;
}
