// Writes the seed corpora of the fuzz targets, one directory each below
// DIR:
//   delta_decode/  valid streams of both formats, each with its source
//   kz01_decode/   the older format's streams: those above and the deltas
//                  of real rfiles, under the magic "kz01" where they decode
//                  whole that way
//   rfile/         real rfiles written by revput and revmark (check-ins in
//                  two domains, named versions, a marker; a history of
//                  120 check-ins), each with the expressions, domains and
//                  listing flags a user would give
//   expression/    selection expressions alone
//
//   make_corpus DIR
#include <sys/stat.h>
#include <utime.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/revlist/listing.h"
#include "cmd/revmark/revmark.h"
#include "cmd/revput/revput.h"
#include "delta/channel.h"
#include "delta/delta.h"
#include "delta/kz01.h"
#include "fuzz/decode_ways.h"
#include "fuzz/rfile_input.h"
#include "platform/stream.h"
#include "store/rfile/rfile.h"
#include "store/history/version_list.h"
#include "tests/delta/delta_writer.h"
#include "tests/support/bytes.h"

namespace {

using vorn::testing::DeltaWriter;

using vorn::testing::hex;

std::string numbered(size_t n, uint32_t seed) { return vorn::testing::pseudo_random(n, seed, 'a', 26); }

// One input for the delta decoders. The name becomes part of the seed's file name. The source may
// be shorter than the source size the delta's header declares, in which case decodes_whole
// stretches it before decoding.
struct Seed {
  std::string name;
  std::string source, delta;
};

std::vector<Seed> seeds() {
  std::vector<Seed> out;
  // The strings built by hand here and below are checked only when main runs decodes_whole over
  // the list, so a wrong byte stops the whole program instead of leaving a bad seed behind.
  out.push_back({"worked", "abcdefghij", "kz02" + hex("1B 0A 40 43 00 02 58 59 53 02 61 06 A0 21 00 11 10")});
  out.push_back({"worked_nosource", "", "kz02" + hex("0C 00 40 03 61 62 63 56 03")});
  {
    std::string src = numbered(600, 1);
    // The instructions must fill each window exactly and add up to the target size. Here three
    // windows of 256 (the second is 200 + 10 + 40 + 2 + 4) and a last one of 232 (130 + 3 + 7 +
    // 92) give 1000. In add_copy the copy's length comes before its mode, the other way round from
    // copy.
    DeltaWriter w(1000, 600, 256);
    w.copy(4, 256, 0);
    w.copy(4, 200, 10).add("0123456789").copy(1, 40, 0).add_copy("ab", 4, 6, 2);
    w.copy(4, 200, 50).add("tail").copy(5, 52, 4);
    w.copy(4, 130, 0).add_copy("xyz", 7, 6, 0).copy(4, 92, 100);
    out.push_back({"windows_long_source", src, w.str()});
  }
  {
    // The source (6 bytes) is shorter than the window (10), so no window can take a full window's
    // length of source. Three windows of 10 make the 30.
    DeltaWriter w(30, 6, 10);
    w.copy(4, 6, 0).add("1234").copy(4, 4, 2).copy(5, 6, 4).add("xy").copy(4, 6, 0).add("zw");
    out.push_back({"short_source", "ABCDEF", w.str()});
  }
  {
    // Again a source shorter than the window, the case kz01_decode_fuzz.cc leaves out when it
    // compares the two formats, because they need not choose the same segment there.
    DeltaWriter w("kz01", 20, 6, 10);
    w.copy(4, 6, 4).add("1234").copy(4, 6, 4).add("5678");
    out.push_back({"older_segment_before_source", "ABCDEF", w.str()});
  }
  {
    // With no source, the windows after the first can copy only from what the target already
    // holds. The sums are 40 + 24, 16 + 1 + 47, 16 + 48 and a short last window of 8, 200 in all.
    DeltaWriter w(200, 0, 64);
    w.add(numbered(40, 2)).copy(5, 24, 40);
    w.copy(4, 16, 0).add("q").copy(5, 47, 1);
    w.copy(4, 16, 0).copy(5, 48, 16);
    w.copy(4, 8, 8);
    out.push_back({"no_source_windows", "", w.str()});
  }
  {
    DeltaWriter w("kz01", 96, 0, 32);
    w.add("0123456789abcdef").copy(5, 16, 16).copy(4, 8, 0).add(numbered(24, 3)).copy(4, 8, 0).copy(5, 24, 8);
    out.push_back({"older_no_source", "", w.str()});
  }
  {
    std::string src = numbered(2000, 4);
    // The window is larger than both source and target, so everything falls into one window. Modes
    // 1 to 9 all occur, 4 and 5 only inside add_copy, and the lengths add up to 100.
    DeltaWriter w(100, 2000, 4096);
    w.copy(1, 4, 0).copy(2, 5, 0).copy(3, 6, 255).copy(6, 7, 0).copy(7, 8, 3).copy(8, 9, 0).copy(9, 10, 1);
    w.add_copy("a", 4, 4, 100).add_copy("bc", 5, 5, 3).add_copy("def", 6, 6, 0).add_copy("ghij", 7, 7, 2);
    w.copy(1, 5, 5).copy(2, 4, 228).add("0123456789");
    out.push_back({"every_mode", src, w.str()});
  }
  {
    // The window size is the largest int32_t, which tries the size arithmetic at its limit while
    // the target stays at 1 + 19 + 16 + 264 = 300 bytes.
    DeltaWriter w(300, 0, 0x7FFFFFFF);
    w.add("z").copy(5, 19, 1).add(numbered(16, 5)).copy(5, 264, 36);
    out.push_back({"largest_window", "", w.str()});
  }
  // A header with no instructions after it. A count of 0 passes decodes_whole, which refuses only
  // negative counts and those that differ from the declared size.
  out.push_back({"empty_target", "abc", "kz02" + hex("00 03 40")});
  {
    // A segment long enough for the far path, given as a short source that
    // the fuzz targets repeat (fuzz/decode_ways.h).
    DeltaWriter w(4000, 300000, 300000);
    // 250 copies of 16 bytes make the 4000. Every fifth uses mode 6 with address 3; the others
    // jump about the segment: i = 1 gives 104729, i = 2 gives 209458, i = 3 gives 314187 - 299000
    // = 15187. The remainder stays below 299000, so address plus 16 never passes the 300000 bytes
    // of source.
    for (uint32_t i = 0; i < 250; ++i) w.copy(i % 5 ? 4 : 6, 16, i % 5 ? i * 104729 % 299000 : 3);
    // Only 4096 bytes are stored: the two length bytes of decode_input could not express 300000.
    out.push_back({"far_segment", numbered(4096, 7), w.str()});
  }
  return out;
}

// The result points into bytes and owns nothing, so the string must outlive it and must not be
// resized meanwhile. For a target, the string's size is the room the decoder may fill.
vorn::DeltaIo io_over(std::string& bytes) {
  vorn::DeltaIo io;
  io.data = reinterpret_cast<uint8_t*>(bytes.data());
  io.size = static_cast<int32_t>(bytes.size());
  return io;
}

bool write_file(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  // The result of fclose counts too, since buffered bytes may fail to reach the disk only then. An
  // empty string is fine: fwrite returns 0, which equals its size.
  if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
    std::perror(path.c_str());
    return false;
  }
  return true;
}

bool read_file(const std::string& path, std::string* out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  char buf[65536];
  out->clear();
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out->append(buf, n);
  return std::fclose(f) == 0;
}

// A source and delta in the delta targets' input layout.
std::string decode_input(const std::string& source, const std::string& delta) {
  std::string bytes;
  // Low byte first: a source of 600 bytes (0x0258) is written as 58 02. Two bytes hold at most
  // 65535, so a longer source would be split at the wrong place when read back.
  bytes.push_back(static_cast<char>(source.size() & 0xFF));
  bytes.push_back(static_cast<char>(source.size() >> 8));
  return bytes + source + delta;
}

// Whether delta decodes whole with decode against source.
bool decodes_whole(vorn::fuzzing::Decoder decode, std::string source, std::string delta) {
  vorn::StreamHeader h;
  std::string peek = delta;
  // This changes the local copy only; the caller's seed keeps its short source and is written out
  // that way.
  if (vorn::fuzzing::peek_header(peek, &h)) source = vorn::fuzzing::source_for(source, h);
  // 64 KiB of room, far above the largest target in seeds(), 4000 bytes. A stream that declares
  // more cannot count as whole here.
  std::string target(1 << 16, '\0');
  vorn::DeltaIo src = io_over(source), tgt = io_over(target), del = io_over(delta);
  int32_t count = decode(&src, &tgt, &del);
  // Comparing with the declared size refuses a decode that ends early without reporting an error.
  return count >= 0 && count == vorn::delta_target_size(reinterpret_cast<const uint8_t*>(delta.data()),
                                                        static_cast<int64_t>(delta.size()));
}

// ---- real rfiles ------------------------------------------------------------

int run(int (*program)(int, char**), std::vector<std::string> args) {
  // The pointers lead into args, which is taken by value and so lives, and may be written to,
  // until the program returns. The closing null is not counted in argc.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return program(static_cast<int>(args.size()), argv.data());
}

// Writes text into the working file with modification time mtime.
bool put_text(const std::string& path, const std::string& text, time_t mtime) {
  // The time is set after the write, which would otherwise replace it with the current time.
  if (!write_file(path, text)) return false;
  struct utimbuf times = {mtime, mtime};
  return ::utime(path.c_str(), &times) == 0;
}

std::string lines(int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i) out += "line " + std::to_string(i) + " of the text\n";
  return out;
}

struct Rfile {
  const char* name;
  std::string bytes;
};

// Histories made by the programs in a fresh directory below tmp.
bool real_rfiles(const std::string& tmp, std::vector<Rfile>* out) {
  const std::string dir = tmp + "/work";
  if (::mkdir(dir.c_str(), 0755) != 0) return false;
  // In UTC, start is midnight of 21 June 2026, so the second check-in of the history, at start +
  // day, falls on the 22nd, the date "06.22.26" that revmark is given below.
  const time_t day = 86400, start = 1'782'000'000;  // mid 2026

  // One version.
  const std::string one = dir + "/one.txt";
  if (!put_text(one, "a single version\n", start)) return false;
  run(vorn::revput_main, {"revput", one});

  // A history: edits, a named version, a check-in from another domain, a
  // marker on one version and one on every version.
  const std::string f = dir + "/notes.txt";
  if (!put_text(f, lines(0, 40), start)) return false;
  run(vorn::revput_main, {"revput", f});
  if (!put_text(f, lines(0, 20) + "an inserted line\n" + lines(20, 40), start + day)) return false;
  run(vorn::revput_main, {"revput", f});
  if (!put_text(f, lines(5, 45), start + 2 * day)) return false;
  run(vorn::revput_main, {"revput", "-v", "2.0", f});
  if (!put_text(f, lines(5, 30) + lines(35, 50), start + 3 * day)) return false;
  run(vorn::revput_main, {"revput", "-o", "2", f});
  // An empty text as the newest check-in, so the history also has a version of no bytes.
  if (!put_text(f, std::string(), start + 4 * day)) return false;
  run(vorn::revput_main, {"revput", f});
  run(vorn::revmark_main, {"revmark", "-v", "06.22.26", "edit", f});
  run(vorn::revmark_main, {"revmark", "-p", "0444", "hold", f});

  // A long history: more records than the default 4 KiB input limit of
  // the fuzzer leaves room for, so that the larger inputs of fuzz/run.sh
  // start from a real one.
  const std::string longer = dir + "/long.txt";
  for (int i = 0; i < 120; ++i) {
    if (!put_text(longer, lines(i % 7, 30 + i), start + i * 3600)) return false;
    run(vorn::revput_main, {"revput", longer});
  }

  for (const auto& [name, path] : {std::pair{"one", one}, std::pair{"history", f}, std::pair{"long", longer}}) {
    const std::size_t slash = path.rfind('/');
    Rfile r{name, {}};
    // The rfile of work/notes.txt is work/VORN/notes.txt. The results of run are not looked at
    // above, so a check-in that wrote no rfile at all shows up here.
    if (!read_file(path.substr(0, slash) + "/VORN" + path.substr(slash), &r.bytes)) return false;
    out->push_back(std::move(r));
  }
  return true;
}

// The deltas of an rfile's versions, each with the base text.
std::vector<Seed> rfile_deltas(const std::string& rfile) {
  std::vector<Seed> out;
  std::string bytes = rfile;
  plat::StreamPtr s(plat::kqnew(bytes.data(), bytes.size(), plat::KQ_MEM_READ));
  vorn::RfileHeader header;
  if (!s || vorn::read_header(s.get(), &header) != 0) return out;
  const auto base_at = static_cast<size_t>(header.base_offset());
  const auto base_len = static_cast<size_t>(header.base_size());
  // Checked before substr, which throws for a start past the end and silently shortens a length
  // that runs over it.
  if (base_at + base_len > bytes.size()) return out;
  const std::string base = bytes.substr(base_at, base_len);
  vorn::VersionList list = vorn::read_version_list(s.get(), header);
  for (const vorn::VersionNode* n = list.get(); n; n = n->next) {
    const vorn::VersionRecord& r = n->record;
    // Only records with their data in the rfile can give a delta, and fewer than 4 bytes cannot
    // hold the magic that main replaces.
    if (!r.is(vorn::VR_INLINE) || r.is(vorn::VR_MARKER) || r.data_size() < 4) continue;
    const auto at = static_cast<size_t>(r.data_offset());
    const auto len = static_cast<size_t>(r.data_size());
    if (at + len > bytes.size()) continue;
    // Each delta is paired with the base text as its source. Whether it really decodes against it
    // is left to main, which drops those that do not.
    out.push_back({r.name(), base, bytes.substr(at, len)});
  }
  return out;
}

bool write_rfile_seeds(const std::string& dir, const std::vector<Rfile>& rfiles) {
  using vorn::fuzzing::RfileInput;
  struct Ask {
    const char* name;
    const char* expr;  // null: no expression
    int domain;
    uint8_t select_bits;
    uint32_t list_flags;
  } asks[] = {
      {"all", nullptr, 0, vorn::fuzzing::kInNoExpression, 0},
      {"all_long", nullptr, 0, vorn::fuzzing::kInNoExpression, vorn::kListLong | vorn::kListMark},
      {"latest", "", 0, vorn::fuzzing::kInFollowAlias | vorn::fuzzing::kInSkipMarkers, vorn::kListLong},
      {"named", "06.22.26", 0, vorn::fuzzing::kInFollowAlias | vorn::fuzzing::kInSkipMarkers, vorn::kListIno},
      {"base", "BASE", 1, vorn::fuzzing::kInSkipMarkers, vorn::kListBlocks | vorn::kListLong},
      {"alias", "LATEST", 2, vorn::fuzzing::kInFollowAlias, vorn::kListLong | vorn::kListCtime},
      {"offset", "2.0+1", 0, vorn::fuzzing::kInSkipMarkers, vorn::kListLong | vorn::kListAtime},
      {"window", "<Jul 2 2026 00:00]", 0, vorn::fuzzing::kInSkipMarkers, vorn::kListLong | vorn::kListNoGroup},
      {"window_from", "[Jun 25 12:00>-1", 1, 0, vorn::kListLong | vorn::kListNoOwner},
      {"alternatives", "nosuch/edit/06.24.26-2/LATEST", -1, vorn::fuzzing::kInFollowAlias, 0},
      {"marker", "edit<06.22.26", 0, 0, vorn::kListLong | vorn::kListModeFlag},
  };
  for (const Rfile& r : rfiles) {
    for (const Ask& a : asks) {
      RfileInput in;
      in.domain = a.domain;
      in.select_bits = a.select_bits;
      in.list_flags = a.list_flags;
      // A null and an empty expression look the same from here on; only the kInNoExpression bit
      // tells "all" from "latest". Each of the 3 rfiles meets each of the 11 asks, giving 33 files
      // such as history_named.
      in.expr = a.expr ? a.expr : "";
      in.rfile = r.bytes;
      if (!write_file(dir + "/" + r.name + "_" + a.name, vorn::fuzzing::join_rfile_input(in))) return false;
    }
  }
  return true;
}

bool write_expression_seeds(const std::string& dir) {
  const char* exprs[] = {
      "", "LATEST", "BASE", "base", "1.3", "1.3+1", "LATEST-2", "1.2-1/1.5",
      "<Jul 1 2026 00:00]", "[Jun 20 2026 10:20>", "[Jun 20 10:20:30]", "<Jun 22 2026 08:00:00>+1",
      "x[December 31 2037 23:59:59]y", "nosuch/edit/release", "edit<1.4", "-", "+",
      "1.1/1.2/1.3/1.4/1.5/1.6/LATEST/BASE", "[Feb 30 2026 25:61]",
  };
  // The number runs on through both loops, so the names stay distinct: 19 expressions with 3 pairs
  // each give expr0 to expr56.
  int i = 0;
  for (const char* e : exprs) {
    for (const std::pair<int8_t, uint8_t>& bits : {std::pair<int8_t, uint8_t>{0, 0}, {1, 3}, {2, 2}}) {
      std::string bytes;
      // The layout expression_fuzz.cc reads: the signed domain, the selection bits, then the
      // expression up to the end of the input.
      bytes.push_back(static_cast<char>(bits.first));
      bytes.push_back(static_cast<char>(bits.second));
      bytes += e;
      if (!write_file(dir + "/expr" + std::to_string(i++), bytes)) return false;
    }
  }
  return true;
}

bool make_dir(const std::string& path) {
  // An existing directory is accepted, so the program can be run again over the same DIR. Parents
  // are not created: DIR itself must exist.
  if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return true;
  std::perror(path.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1];
  for (const char* sub : {"delta_decode", "kz01_decode", "rfile", "expression"})
    if (!make_dir(root + "/" + sub)) return 1;

  for (Seed& s : seeds()) {
    // A seed must decode whole, or it teaches the fuzzer nothing valid.
    if (!decodes_whole(&vorn::delta_decode, s.source, s.delta)) {
      std::fprintf(stderr, "%s: seed does not decode\n", s.name.c_str());
      return 1;
    }
    if (!write_file(root + "/delta_decode/" + s.name, decode_input(s.source, s.delta))) return 1;
  }

  // A writable array, because mkdtemp puts the chosen name in place of the X's.
  char tmp[] = "/tmp/make_corpus.XXXXXX";
  if (!::mkdtemp(tmp)) return 1;
  std::vector<Rfile> rfiles;
  const bool made = real_rfiles(tmp, &rfiles);
  // The rfiles are in memory by now, so the directory can go, and it goes before made is tested so
  // that a failure leaves nothing behind.
  std::system(("rm -rf '" + std::string(tmp) + "'").c_str());
  if (!made || rfiles.size() != 3) {
    std::fprintf(stderr, "revput did not write the rfiles\n");
    return 1;
  }
  if (!write_rfile_seeds(root + "/rfile", rfiles) || !write_expression_seeds(root + "/expression")) return 1;

  // The older format: the streams above and the rfiles' deltas, kept where
  // they decode whole under "kz01".
  std::vector<Seed> older = seeds();
  for (const Rfile& r : rfiles)
    if (std::string_view(r.name) != "long")
      for (Seed& s : rfile_deltas(r.bytes)) older.push_back(std::move(s));
  int kept = 0;
  for (Seed& s : older) {
    // Streams already under "kz01" are unchanged by this. For the others only the magic differs,
    // and those that the older format does not decode whole are skipped next.
    s.delta.replace(0, vorn::kMagicSize, vorn::kOlderMagic);
    if (!decodes_whole(&vorn::delta_decode_v1, s.source, s.delta)) continue;
    // kept grows only for seeds that are written, so the numbers have no gaps, and they keep apart
    // versions of the same name from different rfiles.
    const std::string name = "older_" + std::to_string(kept++) + "_" + s.name;
    if (!write_file(root + "/kz01_decode/" + name, decode_input(s.source, s.delta))) return 1;
  }
  return 0;
}
