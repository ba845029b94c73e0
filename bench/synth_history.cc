// Writes a synthetic history for the benchmarks: one rfile laid out as
// revput leaves it after many check-ins of a growing text file.
//
//   synth_history DIR SIZE_KIB VERSIONS [SEED]
//
// DIR/VORN/synth is the rfile; DIR/newest.txt and DIR/middle.txt hold the
// texts of the newest and the middle version (for cat beside revget), and
// DIR/next.txt a text one version on from the newest (for timing one more
// check-in).  It prints "oldest middle newest" version names.
//
// The base text is SIZE_KIB KiB of lines of words.  The newest version is the
// base with every 40th line rewritten and half as much text again appended,
// encoded against the base by our encoder, as revput would store it.  Every
// version in between is the base text plus a line of its own (a small delta
// made here directly), so that the rfile grows in proportion to the number
// of versions rather than with its square.  Each check-in appends the
// version with its delta inline behind the record, and a LATEST alias, as
// revput does; names ascend, version times are a minute apart.  As revput
// does after a check-in, the rfile is packed (store/rfile/rfile_pack.h) whenever
// the rule wants it, with the same functions.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "delta/encode.h"
#include "platform/stream.h"
#include "store/rfile/checksum.h"
#include "store/rfile/rfile.h"
#include "store/rfile/rfile_pack.h"

namespace {

using vorn::VersionRecord;

constexpr int32_t kFirstTime = 1600000000;
constexpr int32_t kDomain = 1;  // the built-in host domain

uint64_t rng_state = 88172645463325252ull;
uint64_t next_random() {
  rng_state ^= rng_state << 13;
  rng_state ^= rng_state >> 7;
  rng_state ^= rng_state << 17;
  return rng_state;
}

// A vocabulary of 4,000 made-up words of 2 to 11 letters, picked at random:
// text that repeats words as prose does, without the long repeats that
// would let the encoder copy most of every new line.
std::vector<std::string> make_words() {
  std::vector<std::string> words;
  for (int i = 0; i < 4000; ++i) {
    std::string w;
    const int letters = 2 + static_cast<int>(next_random() % 10);
    for (int j = 0; j < letters; ++j) w += static_cast<char>('a' + next_random() % 26);
    words.push_back(w);
  }
  return words;
}

std::string random_line() {
  static const std::vector<std::string> words = make_words();
  std::string line;
  const int count = 4 + static_cast<int>(next_random() % 9);
  for (int i = 0; i < count; ++i) {
    if (i > 0) line += ' ';
    line += words[next_random() % words.size()];
  }
  line += '\n';
  return line;
}

std::string lines_of(size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += random_line();
  return out;
}

std::string varint(uint32_t v) {
  std::string out(1, static_cast<char>(v & 0x7F));
  while ((v >>= 7) != 0) out.insert(out.begin(), static_cast<char>((v & 0x7F) | 0x80));
  return out;
}

// A delta that copies the whole base (at least 19 bytes) and adds line.
std::string base_plus(uint32_t base_size, const std::string& line) {
  const uint32_t target = base_size + static_cast<uint32_t>(line.size());
  std::string d = std::string("kz02") + varint(target) + varint(base_size) + varint(target);
  d += '\x40';  // COPY, absolute address, size as an integer
  d += varint(base_size - 19);
  d += varint(0);
  d += '\0';  // ADD, size as an integer
  d += varint(static_cast<uint32_t>(line.size() - 16));
  d += line;
  return d;
}

VersionRecord record(const std::string& name, uint32_t flags, int32_t mtime, int64_t size) {
  VersionRecord r;
  r.set_length(static_cast<int32_t>(vorn::kRecordMin + name.size()));
  r.set_flags(flags);
  r.set_domain(kDomain);
  r.stat_set(vorn::stat_off::st_mode, 0100644);
  r.stat_set(vorn::stat_off::st_nlink, 1);
  r.stat_set(vorn::stat_off::st_uid, static_cast<int32_t>(::getuid()));
  r.stat_set(vorn::stat_off::st_gid, static_cast<int32_t>(::getgid()));
  r.stat_set(vorn::stat_off::st_size, static_cast<int32_t>(size));
  r.stat_set(vorn::stat_off::st_atime, mtime);
  r.stat_set(vorn::stat_off::st_mtime, mtime);
  r.stat_set(vorn::stat_off::st_ctime, mtime + 1);
  std::memcpy(r.name(), name.c_str(), name.size() + 1);
  return r;
}

void put(std::string* out, const VersionRecord& r) {
  out->append(reinterpret_cast<const char*>(r.raw), static_cast<size_t>(r.length()));
}

std::string name_of(int64_t k) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "v%07lld", static_cast<long long>(k));
  return buf;
}

// Packs the rfile's bytes in place as revput packs the file: planned,
// emitted and checked against the old bytes.  False when that fails.
bool pack(std::string* rfile) {
  plat::StreamPtr s(plat::kqnew(rfile->data(), rfile->size(), plat::KQ_MEM_READ));
  vorn::PackPlan plan;
  if (!vorn::plan_pack(s.get(), static_cast<int64_t>(rfile->size()), &plan)) return false;
  std::string packed;
  packed.reserve(rfile->size());
  if (!vorn::emit_packed(s.get(), plan, [&](const char* p, size_t n) {
        packed.append(p, n);
        return true;
      }))
    return false;
  plat::StreamPtr t(plat::kqnew(packed.data(), packed.size(), plat::KQ_MEM_READ));
  if (!vorn::check_packed(s.get(), plan, t.get())) return false;
  t.reset();
  s.reset();
  *rfile = std::move(packed);
  return true;
}

bool write_file(const std::string& path, const std::string& bytes) {
  plat::StreamPtr s(plat::kqopen(path.c_str(), "w"));
  if (!s || plat::kqwrite(s.get(), bytes.data(), bytes.size()) != static_cast<ptrdiff_t>(bytes.size())) return false;
  return plat::kqclose(s.release()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: synth_history DIR SIZE_KIB VERSIONS [SEED]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int64_t size = std::atoll(argv[2]) * 1024;
  const int64_t versions = std::atoll(argv[3]);
  if (argc > 4) rng_state += std::strtoull(argv[4], nullptr, 10);
  if (size < 1024 || versions < 2) {
    std::fprintf(stderr, "synth_history: at least 1 KiB and 2 versions\n");
    return 2;
  }

  const std::string base = lines_of(static_cast<size_t>(size));
  std::string newest;
  {
    size_t line_no = 0;
    for (size_t pos = 0; pos < base.size(); ++line_no) {
      size_t end = base.find('\n', pos);
      end = end == std::string::npos ? base.size() : end + 1;
      newest += line_no % 40 == 39 ? random_line() : base.substr(pos, end - pos);
      pos = end;
    }
    newest += lines_of(base.size() / 2);
  }
  std::string newest_delta;
  if (!vorn::delta_encode(base, newest, &newest_delta)) {
    std::fprintf(stderr, "synth_history: the encoder failed\n");
    return 1;
  }

  // Header, base text, table area (the base version and LATEST), then one
  // check-in after the other in the appended area.
  const std::string base_name = name_of(0);
  std::string table;
  VersionRecord base_record = record(base_name, vorn::VR_BASE, kFirstTime, static_cast<int64_t>(base.size()));
  vorn::seal_version(&base_record, base.data(), base.size(), nullptr, 0);
  put(&table, base_record);
  put(&table, record("LATEST>" + base_name, vorn::VR_ALIAS, kFirstTime, static_cast<int64_t>(base.size())));

  vorn::RfileHeader header;
  header.set_magic();
  header.set_base_offset(vorn::kHeaderSize);
  header.set_base_size(static_cast<int32_t>(base.size()));
  header.set_table_offset(static_cast<int32_t>(vorn::kHeaderSize + base.size()));
  header.set_table_end(static_cast<int32_t>(vorn::kHeaderSize + base.size() + table.size()));
  header.set_append_offset(header.table_end());

  std::string out(reinterpret_cast<const char*>(header.raw), vorn::kHeaderSize);
  out += base;
  out += table;
  std::string middle_text;
  const uint32_t base_crc = vorn::crc32c(0, base.data(), base.size());
  int64_t inline_bytes = 0;
  for (int64_t k = 1; k < versions; ++k) {
    const std::string name = name_of(k);
    const int32_t mtime = static_cast<int32_t>(kFirstTime + 60 * k);
    std::string text_delta;
    int64_t text_size;
    uint32_t crc;
    if (k == versions - 1) {
      text_delta = newest_delta;
      text_size = static_cast<int64_t>(newest.size());
      crc = vorn::version_checksum(newest.data(), newest.size(), text_delta.data(), text_delta.size(),
                                   name.c_str());
    } else {
      const std::string line = "check-in " + std::to_string(k) + ": " + random_line();
      text_delta = base_plus(static_cast<uint32_t>(base.size()), line);
      text_size = static_cast<int64_t>(base.size() + line.size());
      if (k == versions / 2) middle_text = base + line;
      // The checksum of base + line continued over the delta and the name,
      // without building the text.
      crc = vorn::crc32c(vorn::crc32c(base_crc, line.data(), line.size()), text_delta.data(), text_delta.size());
      crc = vorn::crc32c(crc, name.data(), name.size());
    }
    VersionRecord v = record(name, vorn::VR_INLINE | vorn::VR_CHECKSUM, mtime, text_size);
    v.set_data_size(static_cast<int32_t>(text_delta.size()));
    v.stat_set(vorn::stat_off::st_dev, static_cast<int32_t>(crc));
    put(&out, v);
    out += text_delta;
    put(&out, record("LATEST>" + name, vorn::VR_ALIAS, mtime, text_size));
    if (out.size() > INT32_MAX) {
      std::fprintf(stderr, "synth_history: the rfile would pass 2 GiB\n");
      return 1;
    }
    // The appended area's inline bytes since the last packing, which
    // leaves none.
    inline_bytes += static_cast<int64_t>(text_delta.size());
    if (vorn::pack_wanted(inline_bytes, static_cast<int64_t>(out.size()))) {
      if (!pack(&out)) {
        std::fprintf(stderr, "synth_history: packing failed\n");
        return 1;
      }
      inline_bytes = 0;
    }
  }
  if (middle_text.empty()) middle_text = base;

  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return 1;
  ::mkdir((dir + "/VORN").c_str(), 0755);
  std::string next = newest + "one more line for the next check-in\n";
  if (!write_file(dir + "/VORN/synth", out) || !write_file(dir + "/newest.txt", newest) ||
      !write_file(dir + "/middle.txt", middle_text) || !write_file(dir + "/next.txt", next)) {
    std::fprintf(stderr, "synth_history: cannot write into %s\n", dir.c_str());
    return 1;
  }
  std::printf("%s %s %s\n", base_name.c_str(), name_of(versions / 2).c_str(), name_of(versions - 1).c_str());
  return 0;
}
