// Re-basing an rfile: the file written anew around another base text, with
// every version's delta encoded anew against it.
//
// Every delta rebuilds its version from the one base text, so a history
// that drifts away from its base stores the drift again in every later
// version.  A re-base gives the file a base that its versions are close
// to: the newest version's text followed by the lines of the older
// versions that it lacks (each once, newest versions first, so that lines
// removed together stay together).  No record then carries VR_BASE: the
// base text is no version's text of its own, and every version, the newest
// too, is a delta against it.
//
// The new file holds, in this order:
//   1. the 48-byte header, its reserved bytes as they were but for the
//      re-base word below;
//   2. the base text;
//   3. the delta streams of the versions, in record order;
//   4. the table area's records, in their order;
//   5. the appended area's records, in their order, and behind them the
//      aliases BASE>name and base>name (one per domain of the file) that
//      keep BASE and base selecting the version that carried VR_BASE, where
//      no record of that name stands for it already.  Each carries that
//      version's stat block with its version time one second earlier, so
//      that in time order the aliases stand just before the version: an
//      offset counted from a version lands where it did, one that reaches
//      back past the base version lands on an alias (so on the base
//      version), and BASE+n, counted from the alias, lands as many records
//      short as there are aliases from it to the version.
// Each version record has VR_INLINE and VR_BASE cleared and names its new
// delta; its text checksum, where it carries one, is made again over its
// text (unchanged) and its new delta; every record that carried a record
// checksum is sealed again.  Aliases and markers stay byte for byte, but
// for the LATEST aliases that a later one of their domain supersedes: no
// reader sees those (the version list keeps one record of a name and
// domain), and they are left out.  So the records the version list keeps,
// their areas and order, and every version's text stay what they were.
//
// This part works on streams and bytes alone; putting the new file in
// place of the old one belongs to the writer (revput).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/stream.h"
#include "store/rfile/rfile.h"

namespace vorn {

// The header's bytes 4-7 (reserved for readers): the delta bytes the file
// held right after its last re-base, 0 for a file never re-based.  The
// writer's rule below reads it; readers pass over it.
constexpr int kRebaseWordAt = 4;
int64_t rebased_delta_total(const RfileHeader& header);
// The header's bytes 8-11 (reserved for readers): the text bytes of all the
// file's versions at its last re-base (saturated at 2^31 - 1), 0 for a file
// never re-based.
constexpr int kRebaseTextWordAt = 8;
int64_t rebased_text_total(const RfileHeader& header);

// When a writer re-bases, from figures it has without reading more:
// delta_total, the data_size of every version of the list (the new one
// included); newest_size, the new version's text size; rebased_total, the
// header's re-base word; text_total, the text bytes of every version (the
// new one included); rebased_text, the header's second re-base word.  A
// re-base when the deltas reach kRebaseFrom and pass kRebaseGrowth times the
// larger of what they were right after the last re-base and the newest
// text's size, and the versions' texts have grown by at least half since
// the last re-base.  A re-base costs about what checking every version in
// once does (each text rebuilt and encoded once); with the texts growing by
// half in between, the re-bases of a whole history cost at most about three
// times that, so their cost grows no faster than the history (a factor of
// 2 instead: the 1,000-version journal 603 KB instead of 459 KB, RCS 180).
constexpr int64_t kRebaseFrom = int64_t{64} << 10;
constexpr int64_t kRebaseGrowthTenths = 15;  // 1.5
// Whether a check-in that makes the rfile hold versions versions may try a
// re-base: at 1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 14, 16, 20, ... versions (the
// multiples of a quarter of the highest power of two in the count).  A try
// that finds the file would not shrink enough (versions that share little
// with any one text) writes nothing, so nothing in the file says it was
// made; trying only where the count has grown by a quarter at least keeps
// the tries of a whole history within a few more check-ins of every
// version.  On relnotes, 100 check-ins took 7-13 s when each one tried, and
// 1.0-1.1 s without the tries.  Tries at 2^k and 3 * 2^(k-1) alone left
// relnotes last re-based at 1,536 of its 2,634 versions (4,940 KB; a
// re-base at its end gives 3,881 KB): with these it keeps 3,807 KB, its
// check-ins 24.6 s in place of 21.5 s (17.3 s before re-basing existed,
// same run).
bool rebase_checkpoint(int64_t versions);

bool rebase_wanted(int64_t delta_total, int64_t newest_size, int64_t rebased_total, int64_t text_total = 0,
                   int64_t rebased_text = 0);

// Whether a writer that makes the rfile hold versions versions, with
// delta_total bytes of deltas (rebased_total right after the last
// re-base) in a file of file_size bytes, re-bases it where the newest text
// begins with the base text, so that the old deltas stay valid against a
// new base that begins with the newest text (plan_rebase keeps them, and
// encodes anew only the larger ones: on a history that grows at its end,
// those checked in since the last re-base).  When the deltas added since
// the last re-base hold kRebaseFrom and a third of the file, and at most
// eight times each time the versions double, so that tries that find
// nothing to gain cost a bounded share of the check-ins.  On the
// 1,000-version journal of bench/store_size.sh: 245 KB in place of 572 KB,
// its check-ins 7.2 s in place of 8.2 s.
bool rebase_extends_wanted(int64_t versions, int64_t delta_total, int64_t rebased_total, int64_t file_size);

// Whether a re-base that makes a file of old_size bytes new_size bytes
// long is worth writing: when it saves a sixteenth of the file at least.
// Writing the file anew costs about what checking every version in once
// does; one that saves little more than the superseded LATEST aliases it
// leaves out (about 120 bytes a check-in) waits until it saves more.  (An
// eighth was too much: relnotes' re-bases, which save about a tenth, were
// then never written, and it kept 5,649 KB in place of 5,108 KB.)
bool rebase_pays(int64_t old_size, int64_t new_size);

// One record of the new file as it is expected to read back.
struct RebasedRecord {
  std::string raw;           // its stored bytes in the new file
  bool holds_text = false;   // a version record
  int64_t text_size = 0;     // its text's size and CRC-32C
  uint32_t text_crc = 0;
};

// A re-base worked out in memory.
struct RebasePlan {
  int64_t old_size = 0;
  std::string bytes;                     // the whole new file
  int64_t table_records = 0;             // how many records the table area holds
  std::vector<RebasedRecord> records;    // the table area's, then the appended area's
  int64_t delta_total = 0;               // delta bytes of the new file
  int64_t text_total = 0;                // text bytes of its versions
};

// Works out the re-base of the rfile on s (size: its size as just looked
// up), rebuilding every version's text from it (each checked against its
// size and checksums as any rebuild is).  False when the file is not plain
// enough to be re-based safely: no rfile's header, a size past the 32-bit
// limit, a table area that does not end where its records do, an appended
// area that does not run whole to the end (a torn or damaged tail), a
// record that fails its record checksum, an alias or marker with data, more
// than one VR_BASE record, no version at all, a version that cannot be
// rebuilt, or a result that would not fit the format.
//
// The lines older versions add behind the newest text take at most
// extra_limit bytes (by default, kBaseExtra: six times the newest text's
// size, and 16 KiB more).  Every delta is encoded against the whole base,
// at a cost that grows with it, while lines that only old versions hold
// save ever less: on a history of 2,634 versions that share little with
// one another (bench/store_size.sh, relnotes), a base of every line ever
// held took 29 s to encode where one of at most the newest text's size
// and 16 KiB more took 2 s.  With six times that the whole history's
// check-ins took as long as with one (20.7 s, against 21.4 s before
// re-basing existed) and left 4,940 KB in place of 5,108 KB.
constexpr int64_t kBaseExtra = -1;
bool plan_rebase(plat::Stream* s, int64_t size, RebasePlan* plan, int64_t extra_limit = kBaseExtra);

// Whether rebased (the file made from plan.bytes, read back) is what the
// plan says: the same bytes, both areas walked by the record reader giving
// the planned records byte for byte, and every version rebuilt from it (its
// checksums checked) giving the text of the same size and CRC-32C as the
// old file's.
bool check_rebased(const RebasePlan& plan, plat::Stream* rebased);

}  // namespace vorn
