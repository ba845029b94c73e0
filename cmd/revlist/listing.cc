// Formatting of listing lines.
#include "cmd/revlist/listing.h"

#include <cstdarg>
#include <cstdio>

#include "platform/format.h"
#include "platform/ids.h"
#include "platform/timefmt.h"

namespace vorn {

namespace {

constexpr size_t kColumnMax = 128;    // bound of one formatted column
constexpr size_t kOutputBlock = 65536;  // lines gathered before a write

void append_column(std::string* line, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The append uses n as the count of characters actually stored in column, not the length the
// untruncated text would have had, so the formatter must keep to that meaning.
void append_column(std::string* line, const char* format, ...) {
  char column[kColumnMax];
  va_list args;
  va_start(args, format);
  const int n = plat::kqvsprintf(column, sizeof column, format, args);
  va_end(args);
  if (n > 0) line->append(column, static_cast<size_t>(n));
}

// Going through uint32_t first keeps a negative field from being sign-extended where long has 64
// bits: -1 shows as 4294967295, not 18446744073709551615.
unsigned long as_unsigned(int32_t v) { return static_cast<unsigned long>(static_cast<uint32_t>(v)); }

}  // namespace

size_t format_list_line(std::string* line, const char* name, const StatBlock& st, const char* info,
                        const char* link, uint32_t flags) {
  // A run for this one line, so names and clock are set up anew on each call; callers with many
  // lines pass their own run.
  ListingRun run;
  return format_list_line(line, &run, name, st, info, link, flags);
}

size_t format_list_line(std::string* line, ListingRun* run, const char* name, const StatBlock& st,
                        const char* info, const char* link, uint32_t flags) {
  const uint32_t type = st.type();
  const bool is_device = type == kModeBlock || type == kModeChar;

  if (flags & kListIno) append_column(line, "%*lu ", 6, as_unsigned(st.st_ino()));
  if (flags & kListBlocks) {
    const long blocks = plat::_iblocks(st.get(stat_off::st_blocks), st.st_size());
    append_column(line, "%*lu ", 5, static_cast<unsigned long>(blocks));
  }
  if (flags & kListLong) {
    const std::string mode = plat::fmtmode(st.st_mode(), static_cast<int>(flags & kListModeFlag));
    append_column(line, "%s%3u", mode.c_str(), static_cast<unsigned>(st.st_nlink()));
    // Pads to 8 characters on the right but does not cut: a longer name shifts the columns after
    // it.
    if (!(flags & kListNoOwner)) append_column(line, " %-*s", 8, plat::cached_uid(&run->ids, st.st_uid()).c_str());
    if (!(flags & kListNoGroup)) append_column(line, " %-*s", 8, plat::cached_gid(&run->ids, st.st_gid()).c_str());
    if (is_device) {
      const uint32_t rdev = static_cast<uint32_t>(st.get(stat_off::st_rdev));
      append_column(line, "%8s ", plat::fmtdev(rdev).c_str());
    } else {
      append_column(line, "%8lu ", as_unsigned(st.st_size()));
    }
    int32_t t = st.st_mtime();
    // Access time wins when both time flags are set; with neither, the modification time stays.
    if (flags & kListAtime) {
      t = st.st_atime();
    } else if (flags & kListCtime) {
      t = st.st_ctime();
    }
    char date[kColumnMax];
    char* end = plat::listing_date(date, sizeof date, static_cast<time_t>(t), run->clock);
    // A null or out-of-range end leaves the date out, while the blank after it is still added.
    if (end != nullptr && end >= date && end < date + sizeof date) line->append(date, end);
    line->push_back(' ');
  }
  if (info != nullptr) {
    line->append(info);
    line->push_back(' ');
  }
  line->append(name);
  if (flags & kListMark) {
    // Directories are tested before the execute bits, which for them mean search permission and
    // would otherwise give '*'.
    if (type == kModeDir) {
      line->push_back('/');
    } else if (type == kModeSymlink) {
      line->push_back('@');
    } else if (st.st_mode() & kModeExec) {
      line->push_back('*');
    }
  }
  if (link != nullptr) {
    line->append(type == kModeSymlink ? "->" : "/");
    line->append(link);
  }
  return line->size();
}

void list_entry(const char* path, const StatBlock& st, const char* name, uint32_t flags,
                const char* alias) {
  ListingRun run;
  list_entry(&run, path, st, name, flags, alias);
  flush_listing(&run);
}

void list_entry(ListingRun* run, const char* path, const StatBlock& st, const char* name, uint32_t flags,
                const char* alias) {
  // The path goes in as the line's name and the record name as its link, so path "d/f" and name
  // "n" print as "d/f/n", with any type mark before the last slash.
  const char* link = st.type() == kModeDir ? nullptr : name;
  std::string& out = run->out;
  format_list_line(&out, run, path, st, nullptr, link, flags);
  if (alias != nullptr && *alias != '\0') {
    out += "\t->";
    out += alias;
  }
  out += '\n';
  // Checked only after a whole line is in, so no write splits a line and out may grow past the
  // block size. A smaller remainder stays in run until the caller calls flush_listing.
  if (out.size() >= kOutputBlock) flush_listing(run);
}

void flush_listing(ListingRun* run) {
  // Through stdio's stdout, so that the lines keep their place among the
  // program's other output.
  if (!run->out.empty()) std::fwrite(run->out.data(), 1, run->out.size(), stdout);
  run->out.clear();
}

}  // namespace vorn
