// The revimport program: a new rfile made from the history of one file kept
// by RCS or git, every version checked against its source before the rfile
// is put in place.
#include "cmd/revimport/revimport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cmd/revimport/history.h"
#include "cmd/revput/checkin.h"
#include "delta/encode.h"
#include "platform/fs.h"
#include "platform/stream.h"
#include "store/rfile/checksum.h"
#include "cmd/common/command.h"
#include "store/diag.h"
#include "store/rfile/record_note.h"
#include "store/rfile/rfile.h"
#include "store/rfile/rfile_write.h"
#include "store/history/select.h"
#include "store/history/version_list.h"
#include "store/history/version_name.h"
#include "store/history/version_text.h"

namespace vorn {

namespace {

// The usage line shows -R and -G as alternatives and -p as part of -G, but the option table takes
// them as independent options; revimport_main enforces both rules after parsing.
constexpr ProgramInfo kProgram = {
    "revimport",
    "revimport [-D VORN_dir] [-r rfile_path] [-s] (-R rcs_file | -G git_dir [-p path]) file_name"};

// Mode of every imported version and of the rfile (under the umask): the
// sources keep no mode of the file that the import could take.
constexpr mode_t kImportMode = S_IFREG | 0644;

// A null pointer means that the option was not given. By the time import_file runs, exactly one of
// rcs and git is set, and path is set only together with git.
struct Settings {
  const char* dir = nullptr;    // -D
  const char* rfile = nullptr;  // -r
  const char* rcs = nullptr;    // -R
  const char* git = nullptr;    // -G
  const char* path = nullptr;   // -p: the file's path in the git repository
  bool summary = false;         // -s: a message too long keeps its first line
  RunDirs dirs;
};

// An author name cut to what a record holds, not inside a UTF-8 sequence.
std::string cut_author(const std::string& name) {
  if (name.size() <= kAuthorNameMax) return name;
  // Byte n is the first one dropped. While it is a continuation byte (10xxxxxx) the cut would
  // split a character, so n steps back to the lead byte. With a two-byte character at
  // kAuthorNameMax - 1 and kAuthorNameMax, n ends at kAuthorNameMax - 1 and the whole character
  // goes.
  size_t n = kAuthorNameMax;
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return name.substr(0, n);
}

// The note of one imported version, or false after the failure lines.
bool version_note(const Settings& set, const std::string& working, const SourceVersion& v, CheckinNote* note) {
  note->author = v.author.empty() ? Author() : author_name(cut_author(v.author));
  note->message = v.message;
  // The whole message is tested, before any cut, so -s does not rescue a message whose later lines
  // cannot be stored.
  const std::string fault = note_fault(*note);
  if (!fault.empty()) {
    diag_log(0, "<ERR> %s(%s) note cannot be stored, not imported", working.c_str(), v.name.c_str());
    diag_reason(working.c_str(), "%s", fault.c_str());
    return false;
  }
  // The room depends on the version name and on the author as already cut, so note->author must be
  // set first. A negative room counts as 0, and then only an empty message passes unchanged.
  const int room = message_room(v.name.size(), note->author);
  const size_t fits = static_cast<size_t>(room < 0 ? 0 : room);
  if (note->message.size() <= fits) return true;
  const size_t line_end = note->message.find('\n');
  // The cut needs a newline, so an overlong message of a single line is refused even under -s.
  // With room for 100 bytes, a 250-byte message whose first newline is at offset 60 keeps 60
  // bytes, without the newline; with that newline at 120 it is refused.
  if (set.summary && line_end != std::string::npos && line_end <= fits) {
    note->message.resize(line_end);
    diag_log(0, "<CUT> %s(%s) message cut to its first line", working.c_str(), v.name.c_str());
    return true;
  }
  diag_log(0, "<ERR> %s(%s) message too long: %zu bytes, at most %zu, not imported", working.c_str(),
           v.name.c_str(), v.message.size(), fits);
  diag_reason(working.c_str(),
              set.summary ? "not even its first line fits the version record beside the name and the author"
                          : "the message shares the version record's 360 bytes with the name and the author; "
                            "-s keeps its first line");
  return false;
}

// The stat block of an imported version: a regular file of the importing
// user, the source's time as its access, modification and check-in time.
StatBlock import_stat(const SourceVersion& v) {
  StatBlock st;
  // The narrowing keeps the value because import_file has already refused times outside the
  // int32_t range.
  const int32_t t = static_cast<int32_t>(v.time);
  st.set(stat_off::st_mode, static_cast<int32_t>(kImportMode));
  st.set(stat_off::st_nlink, 1);
  st.set(stat_off::st_uid, static_cast<int32_t>(::getuid()));
  st.set(stat_off::st_gid, static_cast<int32_t>(::getgid()));
  st.set(stat_off::st_size, static_cast<int32_t>(v.text.size()));
  st.set(stat_off::st_atime, t);
  st.set(stat_off::st_mtime, t);
  st.set(stat_off::st_ctime, t);
  return st;
}

// The bytes of the new rfile: the first version as its base, each later one
// appended with its delta against the base and its LATEST alias, as
// check-ins would have written them.  The check-in time of each LATEST alias
// is the latest source time so far, so that the last version stays LATEST
// where the source's times run backwards.  False after the failure lines.
bool rfile_bytes(const std::string& working, const std::string& rpath, const std::vector<SourceVersion>& versions,
                 const std::vector<CheckinNote>& notes, std::string* out) {
  // The history must hold at least one version; import_file refuses an empty one before the call.
  // As no delta builds on the version before it, a later version needs only this text and its own
  // delta.
  const std::string& base_text = versions[0].text;
  int32_t latest_time = INT32_MIN;
  for (size_t i = 0; i < versions.size(); ++i) {
    const SourceVersion& v = versions[i];
    const int32_t t = static_cast<int32_t>(v.time);
    // Source times 100, 300, 200 give the LATEST aliases 100, 300, 300, while the version records
    // keep 100, 300, 200. Starting from INT32_MIN lets the first time win even when it is
    // negative.
    latest_time = std::max(latest_time, t);
    AppendedCheckin c;
    bool built = true;
    if (i > 0)
      built = delta_encode(base_text, v.text, &c.delta) && c.delta.size() <= static_cast<size_t>(kRfileMax);
    // A failed delta skips the record, and a failed record skips the sealing and the alias, since
    // each step uses the one before. For the first version the delta stays empty, so its record
    // gets delta length 0 and VR_BASE.
    built = built && build_version_record(&c.version, import_stat(v), v.name.c_str(),
                                          static_cast<int32_t>(c.delta.size()), 0, i == 0 ? VR_BASE : VR_INLINE,
                                          notes[i]) >= 0;
    if (built) {
      // The alias is built from the finished version record, so the time and the seal come first.
      // Only afterwards does the alias get its own check-in time, the running maximum.
      c.version.stat_set(stat_off::st_ctime, t);
      if (i == 0)
        seal_version(&c.version, v.text.data(), v.text.size(), nullptr, 0);
      else
        seal_version(&c.version, v.text.data(), v.text.size(), c.delta.data(), c.delta.size());
      built = build_latest_alias(&c.latest, c.version, v.name, 0) >= 0;
      c.latest.stat_set(stat_off::st_ctime, latest_time);
    }
    if (!built) {
      diag_log(0, "<ERR> %s(%s) version cannot be built, not imported", working.c_str(), v.name.c_str());
      diag_reason(rpath.c_str(), "the delta or the version record cannot be built");
      return false;
    }
    // The first version sets *out and later ones extend it, so the versions must be handled in
    // list order.
    if (i == 0)
      *out = new_rfile_bytes(v.text, c.version, c.latest);
    else
      *out += appended_bytes(c);
    // Testing after each version stops the work at the one that crosses the limit, and the message
    // comes before any more deltas are made.
    if (out->size() > static_cast<size_t>(kRfileMax)) {
      diag_log(0, "<ERR> %s too large, not imported", rpath.c_str());
      diag_reason(rpath.c_str(), "the history would pass the 2 GiB that rfile offsets address");
      return false;
    }
  }
  return true;
}

// Reads the rfile bytes back as every reader will: each version rebuilt and
// compared with the source's text, and LATEST standing for the last one.
// False after the failure lines.
bool check_rfile(const std::string& working, const std::string& rpath, std::string& bytes,
                 const std::vector<SourceVersion>& versions) {
  // The stream reads from memory, so a failed check leaves nothing on disk. The handle gets only
  // the raw stream pointer; s keeps the ownership and must outlive the handle's use.
  plat::StreamPtr s(plat::kqnew(bytes.data(), bytes.size(), plat::KQ_MEM_READ));
  RfileHandle rfile;
  rfile.path = rpath.c_str();
  rfile.rfile_stream = s.get();
  if (s == nullptr || read_header(s.get(), &rfile.header) != 0) {
    diag_log(0, "<ERR> %s new rfile unreadable, not imported", rpath.c_str());
    diag_reason(rpath.c_str(), "its header cannot be read back");
    return false;
  }
  VersionList list = read_version_list(s.get(), rfile.header);
  for (const SourceVersion& v : versions) {
    const VersionRecord* record = find_record(list.get(), v.name.c_str());
    VersionText text;
    const char* fault = nullptr;
    // The order of these tests matters: the record must exist before it is used, and the text must
    // be rebuilt before it is compared. Sizes are compared before memcmp, so it reads no further
    // than either text reaches, and it is skipped for an empty text.
    if (record == nullptr || !holds_text(*record))
      fault = "its record is not in the version list";
    else if (rebuild_version(rfile, *record, &text) != 0)
      fault = rebuild_error_reason(store_errno);
    else if (static_cast<size_t>(text.size) != v.text.size() ||
             (text.size > 0 && std::memcmp(text.bytes, v.text.data(), v.text.size()) != 0))
      fault = "the rebuilt text differs from the source's";
    else if (record->st_mtime() != static_cast<int32_t>(v.time))
      fault = "its version time differs from the source's";
    if (fault != nullptr) {
      diag_log(0, "<ERR> %s(%s) does not check out as the source has it, not imported", working.c_str(),
               v.name.c_str());
      diag_reason(rpath.c_str(), "%s", fault);
      return false;
    }
  }
  // This tests the effect of the alias times set in rfile_bytes: for source times 100, 300, 200,
  // LATEST must lead to the version of time 200, the last in the history, and not to that of 300.
  const VersionRecord* latest = resolve_alias(list.get(), kLatestName, kSelectFollowAlias | kSelectSkipMarkers, 0);
  if (latest == nullptr || versions.back().name != latest->name()) {
    diag_log(0, "<ERR> %s(%s) is not LATEST, not imported", working.c_str(), versions.back().name.c_str());
    diag_reason(rpath.c_str(), "LATEST does not stand for the last version of the history");
    return false;
  }
  return true;
}

// Used both for the early lstat test and for an rfile that appears while the import is running.
// Unlike version_note, rfile_bytes and check_rfile it calls note_failure itself, so import_file
// can simply return.
void exists_failure(const std::string& rpath) {
  diag_log(0, "<ERR> %s exists, not imported", rpath.c_str());
  diag_reason(rpath.c_str(), "an import makes a new rfile and never adds to one");
  note_failure();
}

// The first failure ends the import: one version that cannot be stored means no rfile at all.
// Everything up to place_new_rfile works in memory, so the earlier returns have no half-made rfile
// to remove.
void import_file(Settings& set, const std::string& working) {
  const std::string rpath = locate_rfile(working.c_str(), set.dir, set.rfile);
  struct stat st;
  // lstat does not follow a symbolic link, so a link at rpath counts as existing even when its
  // target is missing.
  if (plat::fs::lstat(rpath.c_str(), &st) == 0) return exists_failure(rpath);

  const std::string source = set.rcs != nullptr ? set.rcs : set.git;
  History history;
  std::string why;
  int read;
  if (set.rcs != nullptr) {
    errno = 0;
    const bool found = plat::fs::stat(set.rcs, &st) == 0;
    if (!found || !S_ISREG(st.st_mode)) {
      // errno is saved before diag_log, which may change it. The value is used only when stat
      // failed; a path that exists but is no regular file gets its own reason.
      const int error = errno;
      diag_log(0, "<ERR> %s history not read, not imported", source.c_str());
      if (found)
        diag_reason(source.c_str(), "not a regular file");
      else
        diag_errno(source.c_str(), error);
      note_failure();
      return;
    }
    read = read_rcs_history(set.rcs, &history, &why);
  } else {
    read = read_git_history(set.git, set.path != nullptr ? set.path : working, &history, &why);
    // Hashes are shortened before the loop below, so the name checks, the room left for each
    // message and the records all see the final names.
    if (read == 0) shorten_hashes(&history.versions, kShortHash);
  }
  // An empty history is turned into a read failure because the code below relies on front(),
  // back() and versions[0].
  if (read == 0 && history.versions.empty()) {
    read = -1;
    why = "the history holds no version";
  }
  if (read != 0) {
    diag_log(0, "<ERR> %s history not read, not imported", source.c_str());
    diag_reason(source.c_str(), "%s", why.c_str());
    note_failure();
    return;
  }

  std::vector<CheckinNote> notes(history.versions.size());
  // Counts the uses of each name: the post-increment yields 0 for the first and 1 for the second,
  // which is refused. check_rfile looks versions up by name, so duplicates could not be told
  // apart.
  std::map<std::string, int> names;
  for (size_t i = 0; i < history.versions.size(); ++i) {
    const SourceVersion& v = history.versions[i];
    const std::string fault = version_name_fault(v.name);
    const char* bad = nullptr;
    if (!fault.empty())
      bad = fault.c_str();
    else if (names[v.name]++ > 0)
      bad = "two versions of the history have this name";
    else if (v.time < INT32_MIN || v.time > INT32_MAX)
      bad = "its time lies outside Dec 13 1901 to Jan 19 2038, which a version time cannot hold";
    else if (v.text.size() > static_cast<size_t>(kRfileMax))
      bad = "its text passes the 2 GiB that rfile offsets address";
    if (bad != nullptr) {
      // The name itself may be what is at fault, so it goes through printable here; later messages
      // show names that have passed the check.
      diag_log(0, "<ERR> %s(%s) cannot be a version, not imported", working.c_str(), printable(v.name).c_str());
      diag_reason(source.c_str(), "%s", bad);
      note_failure();
      return;
    }
    // notes runs parallel to history.versions, and rfile_bytes pairs the two by index.
    if (!version_note(set, working, v, &notes[i])) {
      note_failure();
      return;
    }
  }

  std::string bytes;
  if (!rfile_bytes(working, rpath, history.versions, notes, &bytes) ||
      !check_rfile(working, rpath, bytes, history.versions)) {
    note_failure();
    return;
  }
  PlaceFailure failure;
  // An answer of 1 means that rpath exists by now, 0 that the rfile is in place; for other answers
  // failure holds the path and the reason to report.
  const int placed = place_new_rfile(rpath, bytes, kImportMode, &set.dirs, &failure);
  if (placed == 1) return exists_failure(rpath);
  if (placed != 0) {
    diag_log(0, "<ERR> %s not written, not imported", rpath.c_str());
    diag_reason(failure.path.c_str(), "%s", failure.reason.c_str());
    note_failure();
    return;
  }
  // Skipped branch versions are reported only once the rfile is in place, so a failed import
  // prints no such lines.
  for (const std::string& rev : history.left_out)
    diag_log(0, "<SKIP> %s(%s) on a branch, not imported", working.c_str(), rev.c_str());
  diag_log(0, "<IMPORTED> %s(%s..%s) %zu versions", working.c_str(), history.versions.front().name.c_str(),
           history.versions.back().name.c_str(), history.versions.size());
}

}  // namespace

int revimport_main(int, char** argv) {
  Command cmd(kProgram, argv);
  Settings set;
  const OptionDef options[] = {
      path_option('D', "VORN_dir", "make the rfile in VORN_dir instead of VORN beside the file", &set.dir),
      path_option('r', "rfile_path", "make this rfile", &set.rfile),
      path_option('R', "rcs_file", "import the trunk of this RCS ,v file", &set.rcs),
      path_option('G', "git_dir", "import from the git repository holding this directory", &set.git),
      path_option('p', "path", "the file's path in the git repository, from its top (default: file_name)",
                  &set.path),
      flag_option('s', "keep the first line of a message too long for its version record", &set.summary),
  };
  if (const int status = cmd.parse(options); status != kGoOn) return status;
  // The two null tests are equal both when neither source is given and when both are, so one
  // comparison refuses either mistake.
  if ((set.rcs == nullptr) == (set.git == nullptr)) {
    cmd.bad_option("name one source: -R rcs_file or -G git_dir");
    return cmd.usage_error();
  }
  if (set.path != nullptr && set.git == nullptr) {
    cmd.bad_option("-p names a path in a git repository; it goes with -G");
    return cmd.usage_error();
  }
  char** operands = cmd.operands();
  // This test must come before operands[1] is read: the operands end at a null pointer, and
  // nothing past it may be looked at.
  if (operands[0] == nullptr || operands[0][0] == '\0') return cmd.missing_operand("working file");
  if (operands[1] != nullptr) {
    cmd.bad_option("one file_name: one history makes one rfile");
    return cmd.usage_error();
  }
  // import_file returns nothing; it records failures through note_failure.
  import_file(set, operands[0]);
  return cmd.finish();
}

}  // namespace vorn
