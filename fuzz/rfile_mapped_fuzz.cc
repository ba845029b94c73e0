// The record walk over a mapped rfile against the one through a stream:
// the input's rfile, padded to at least 64 KiB, is written to a scratch
// file and opened as the programs open it (read through a mapping), and
// the same bytes are read from a memory stream (read with copies).  The two
// version lists must be equal, record for record, and each version must
// rebuild the same way from both.
//
// Input: fuzz/rfile_input.h, so that this target shares the rfile corpus;
// of the leading fields only select bit 0x08 is used: pad with copies of
// the rfile's own bytes after its header (more records, records across
// page ends) rather than with zeros.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "fuzz/rfile_input.h"
#include "fuzz/scratch_dir.h"
#include "platform/stream.h"
#include "store/history/version_list.h"
#include "store/history/version_text.h"
#include "store/rfile/record_walk.h"
#include "store/rfile/rfile.h"

namespace {

using namespace vorn;

constexpr uint8_t kInPadWithRecords = 0x08;
// Versions rebuilt both ways, at most: enough for the corpus's rfiles, few
// enough that a list of thousands of padded records stays quick.
constexpr int kRebuildMax = 16;

std::string text_of(const VersionText& t) {
  return std::string(reinterpret_cast<const char*>(t.bytes), static_cast<size_t>(t.size));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzing::quiet_stdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::RfileInput in;
  if (!fuzzing::split_rfile_input(data, size, &in)) return 0;
  std::string bytes = in.rfile;
  if (bytes.size() < 48) return 0;
  const std::string unit = (in.select_bits & kInPadWithRecords) && bytes.size() > 48
                               ? bytes.substr(48)
                               : std::string(4096, '\0');
  while (bytes.size() < static_cast<size_t>(kMapRfileFrom)) bytes += unit;

  const std::string path = fuzzing::scratch_dir() + "/mapped";
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f) std::abort();
  }
  RfileHandle file;
  plat::StreamPtr fs = open_rfile(path.c_str(), "r", &file);
  if (!fs) return 0;  // not an rfile
  if (!rfile_mapping(fs.get(), static_cast<int64_t>(bytes.size()))) std::abort();

  RfileHandle memory;
  plat::StreamPtr ms(plat::kqnew(bytes.data(), bytes.size(), plat::KQ_MEM_READ));
  if (!ms || read_header(ms.get(), &memory.header) != 0) std::abort();
  memory.path = path.c_str();
  memory.rfile_stream = ms.get();

  // One clock for both, so that both expire the same markers.
  constexpr int64_t kNow = 1'800'000'000;
  VersionList mapped = read_version_list(fs.get(), file.header, kNow);
  VersionList streamed = read_version_list(ms.get(), memory.header, kNow);
  if (!fuzzing::same_version_list(mapped.get(), streamed.get())) std::abort();
  const VersionNode *a = mapped.get(), *b = streamed.get();
  for (int i = 0; a && b && i < kRebuildMax; a = a->next, b = b->next, ++i) {
    VersionText ta, tb;
    store_errno = 0;
    const int ra = rebuild_version(file, a->record, &ta);
    const int ea = store_errno;
    store_errno = 0;
    const int rb = rebuild_version(memory, b->record, &tb);
    if (ra != rb || (ra != 0 && ea != store_errno) || (ra == 0 && text_of(ta) != text_of(tb))) std::abort();
  }
  return 0;
}
