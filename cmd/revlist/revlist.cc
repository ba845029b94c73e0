// The revlist program: options, locating each rfile, and listing it.
#include "cmd/revlist/revlist.h"

#include <cstring>
#include <string>

#include "cmd/revlist/listing.h"
#include "cmd/revlist/log_view.h"
#include "platform/format.h"
#include "cmd/common/command.h"
#include "store/diag.h"
#include "store/rfile/open_reason.h"
#include "store/rfile/rfile.h"
#include "store/history/select.h"
#include "store/history/version_list.h"

namespace vorn {

namespace {

// A bad option is reported and passed over; the listing goes on.
constexpr ProgramInfo kProgram = {"revlist", "revlist [-c] [-i] [-l] [-m] [-u] [-L [-I]] [-o domain] [-v versions] [rfile ..]",
                               true};

// The alias target that the record copy itself holds: the text behind the
// terminator of the name of a VR_ALIAS record whose name was split at its
// '>'.  Null for every other record.  The node's own alias text is not used:
// a record that replaced an alias of its name and domain would show the
// alias's target.
const char* alias_in_record(const VersionRecord& record) {
  if (!record.is(VR_ALIAS)) return nullptr;
  const size_t name_end = kRecordFixed + std::strlen(record.name());
  // An unsplit name ends with the record; a split one left its target behind.
  if (name_end + 1 >= static_cast<size_t>(record.length()) || name_end + 1 >= sizeof record.raw) return nullptr;
  return reinterpret_cast<const char*>(record.raw + name_end + 1);
}

// What every line of this run shares: names, clock, output block.
ListingRun& listing_run() {
  static ListingRun run;
  return run;
}

// Lists one node's record; under -i the domain shows in the number column.
void list_node(const char* path, const VersionNode& node, uint32_t flags) {
  StatBlock st = node.record.stat();
  if (flags & kListIno) st.set(stat_off::st_ino, node.record.domain());
  list_entry(&listing_run(), path, st, node.record.name(), flags, alias_in_record(node.record));
}

// Finds, opens and lists one operand.  A failure line is followed by the
// reason for the path it concerns: the rfile that was found and is none, or
// else the operand that was found and is none, or else why ./VORN/operand
// cannot be opened.
// The log view instead of the lines of the listing, and its dates.
struct LogMode {
  bool on = false;
  bool iso = false;
};

void list_operand(const char* operand, const char* expr, int domain, uint32_t flags, LogMode log) {
  const std::string prefixed = std::string("./") + kRepositoryDir + "/" + operand;
  RfileHeader header;
  std::string path = operand;
  OpenReason operand_why;
  plat::StreamPtr s = open_rfile_for_reading(path.c_str(), &header, &operand_why);
  if (s == nullptr) {
    // The operand itself is missing or no rfile: try it inside the
    // repository directory.
    OpenReason prefixed_why;
    path = prefixed;
    s = open_rfile_for_reading(path.c_str(), &header, &prefixed_why);
    if (s == nullptr && std::strchr(operand, '/') != nullptr) {
      // Last, the rfile beside the file, where the other programs keep it
      // (dir/VORN/name).  For a plain name that is the path just tried.
      OpenReason beside_why;
      const std::string beside = locate_rfile(operand);
      s = open_rfile_for_reading(beside.c_str(), &header, &beside_why);
      if (s != nullptr) path = beside;
    }
    if (s == nullptr) {
      if (!operand_why.opened && !prefixed_why.opened) {
        diag_log(0, "can't open %s", prefixed.c_str());
        report_open_reason(prefixed.c_str(), prefixed_why);
      } else {
        diag_log(0, "[%s] not a rfile", prefixed.c_str());
        if (prefixed_why.opened) {
          report_open_reason(prefixed.c_str(), prefixed_why);
        } else {
          report_open_reason(operand, operand_why);
        }
      }
      note_failure();
      return;
    }
  }
  plat::_stdprintf("\n%s:\n", path.c_str());
  if (log.on) {
    VersionList list = read_version_list(s.get(), header);
    if (log_rfile(path.c_str(), list.get(), expr, domain, log.iso) != 0) note_failure();
    return;
  }
  if (list_rfile(path.c_str(), s.get(), header, expr, domain, flags) != 0) note_failure();
}

}  // namespace

int list_rfile(const char* path, plat::Stream* s, const RfileHeader& header, const char* expr,
               int domain, uint32_t flags) {
  VersionList list = read_version_list(s, header);
  if (expr == nullptr) {
    for (const VersionNode* n = list.get(); n != nullptr; n = n->next) {
      // The aliases a re-base keeps for older readers (is_base_alias) are
      // no record of the history: the listing is what it was before.
      if (n->record.is(VR_ALIAS) && is_base_alias(n->record)) continue;
      list_node(path, *n, flags);
    }
    flush_listing(&listing_run());
    return 0;
  }
  if (!list) return -1;
  const VersionNode* chosen = select_node(list.get(), expr, domain, 0, list.get_deleter().nodes);
  if (chosen == nullptr) {
    report_selection_problem(path);
    return -1;
  }
  list_node(path, *chosen, flags);
  flush_listing(&listing_run());
  return 0;
}

int revlist_main(int, char** argv) {
  Command cmd(kProgram, argv);
  char shown_time = 0;  // 'c' check-in time, 'u' access time; the last given counts
  bool ino = false, long_listing = false, mark = false;
  LogMode log;
  const char* expr = nullptr;
  int32_t domain = 0;
  const OptionDef options[] = {
      letter_option('c', "show the check-in time", &shown_time),
      flag_option('i', "show the domain number in the first column", &ino),
      flag_option('l', "long listing: mode, links, owner, group, size, time, name", &long_listing),
      flag_option('m', "mark each name with its type", &mark),
      letter_option('u', "show the access time", &shown_time),
      domain_option('o', "select within this domain number (0 to 2147483647)", &domain),
      text_option('v', "versions", "list only the record this selection expression chooses", &expr),
      flag_option('L', "log: the versions newest first, with author, size, aliases, markers and message", &log.on),
      flag_option('I', "dates of the log in ISO 8601 (2027-01-04 02:52:55 +0000)", &log.iso),
  };
  if (const int status = cmd.parse(options); status != kGoOn) return status;
  const uint32_t flags = (shown_time == 'c' ? kListCtime : shown_time == 'u' ? kListAtime : 0) |
                         (ino ? kListIno : 0) | (long_listing ? kListLong : 0) | (mark ? kListMark : 0);
  for (char** operands = cmd.operands(); *operands != nullptr; ++operands)
    list_operand(*operands, expr, domain, flags, log);
  return cmd.finish();
}

}  // namespace vorn
