// The revput program: options, and checking in one working file after the
// other.
#include "cmd/revput/revput.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cmd/common/command.h"
#include "cmd/revput/checkin.h"
#include "cmd/revput/checkin_delta.h"
#include "cmd/revput/message.h"
#include "cmd/revput/pack.h"
#include "cmd/revput/rebase.h"
#include "cmd/revput/working.h"
#include "platform/fs.h"
#include "platform/ids.h"
#include "platform/stream.h"
#include "store/diag.h"
#include "store/history/checkin_records.h"
#include "store/history/marker.h"
#include "store/history/rfile_rebase.h"
#include "store/history/select.h"
#include "store/history/version_list.h"
#include "store/history/version_name.h"
#include "store/history/version_text.h"
#include "store/rfile/checksum.h"
#include "store/rfile/domain.h"
#include "store/rfile/record_note.h"
#include "store/rfile/record_write.h"
#include "store/rfile/replica.h"
#include "store/rfile/rfile.h"
#include "store/rfile/rfile_write.h"

namespace vorn {

namespace {

constexpr ProgramInfo kProgram = {"revput",
                               "revput [-D VORN_dir] [-r rfile_path] [-o domain] [-v version] [-m message | -F file] file_name ..."};

// Settings from the options; they hold for every working file of the run.
struct Settings {
  const char* dir = nullptr;      // -D: rfiles are dir/name
  const char* rfile = nullptr;    // -r: the one rfile of every working file
  const char* version = nullptr;  // -v: the new version's name
  int domain = 0;                 // -o: domain of the new records (0: this host's)
  // Who checks in (the real user id) and why (-m, -F): the note of every
  // new version.
  CheckinNote note;
  int32_t uid = 0;  // the real user id, once read
  // Repository directories already swept of dead temporary rfiles, and
  // synced, this run.
  mutable RunDirs dirs;
};

// Brings the replicas of the rfile rpath up to date (update_replicas),
// unless its directory holds no replica directory: that is looked up once
// per directory and run, as a single call, instead of the replica pass's
// six per file (a re-check-in of 10,000 files spent 60,000 calls on it).
// A replica directory made during the run is visited by the next run.
void visit_replicas(const Settings& set, const std::string& rpath) {
  const std::string dir = parent_dir(rpath);
  auto it = set.dirs.replicas.find(dir);
  if (it == set.dirs.replicas.end()) {
    const std::string replica = (dir == "/" ? std::string() : dir) + "/REPLICA";
    struct stat st;
    if (plat::fs::lstat(replica.c_str(), &st) == 0) {
      it = set.dirs.replicas.emplace(dir, true).first;
    } else if (errno == ENOENT) {
      it = set.dirs.replicas.emplace(dir, false).first;
    } else {
      // Not known: the replica pass looks for itself.
      update_replicas(rpath.c_str());
      return;
    }
  }
  if (it->second) update_replicas(rpath.c_str());
}

// Reads the base text of an open rfile.  False when the header points
// outside the file.
bool read_base(plat::Stream* s, const RfileHeader& header, std::string* out) {
  if (header.base_offset() < 0 || header.base_size() < 0) return false;
  // A damaged header must not make us allocate more than the file holds.
  const int64_t size = plat::kqsize(s);
  if (size < 0 || int64_t{header.base_offset()} + header.base_size() > size) return false;
  if (plat::kqseek(s, header.base_offset(), 0) != header.base_offset()) return false;
  out->assign(static_cast<size_t>(header.base_size()), '\0');
  size_t done = 0;
  while (done < out->size()) {
    ptrdiff_t n = plat::kqread(s, out->data() + done, out->size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The reason line of a failure whose error number is error; otherwise
// when none is known.
void reason_errno(const std::string& path, int error, const char* otherwise) {
  if (error != 0)
    diag_errno(path.c_str(), error);
  else
    diag_reason(path.c_str(), "%s", otherwise);
}

// The version a check-in follows, the one whose text it replaces as
// LATEST: the version that this user's own marker of the new version's
// name lies on (revmark's "mark v as NAME, then check NAME in"), else the
// LATEST of the domain the check-in stamps.  Aliases are followed, markers
// passed over.  Null for a list without a version.
const VersionRecord* followed_version(const VersionNode* list, const std::string& name, int32_t domain,
                                      int32_t uid) {
  constexpr int kFlags = kSelectFollowAlias | kSelectSkipMarkers;
  if (const VersionRecord* own = find_marker_by_text(list, name.c_str(), uid)) {
    const MarkerParts parts = split_marker_name(own->name());
    if (!parts.version.empty()) {
      const VersionRecord* marked = resolve_alias(list, parts.version.c_str(), kFlags, 0);
      if (marked != nullptr && holds_text(*marked)) return marked;
    }
  }
  const VersionRecord* latest = nullptr;
  if (select_latest(list, domain, &latest, kSelectSkipMarkers) != 0) return nullptr;
  if (!latest->is(VR_ALIAS)) return holds_text(*latest) ? latest : nullptr;
  for (const VersionNode* node = list; node != nullptr; node = node->next) {
    if (&node->record != latest) continue;
    if (!node->alias) return nullptr;
    const VersionRecord* target = resolve_alias(list, node->alias.c_str(), kFlags, 1);
    return target != nullptr && holds_text(*target) ? target : nullptr;
  }
  return nullptr;
}

// Whether the text's checksum rules out that it is record's text: record
// carries a checksum over its text, its delta and its name, and the text
// with record's delta does not give it.  Only the delta is read (nothing
// for the base version), so a changed large file is told from the version
// without rebuilding the version beside it.  A record whose checksum was
// damaged is ruled out as well; its text is then checked in again, which
// loses nothing.  False when the delta cannot be read: the rebuild decides.
bool checksum_rules_out(plat::Stream* rs, const VersionRecord& record, const std::string& text) {
  if (!record.is(VR_CHECKSUM) || record.is(VR_ALIAS) || record.is(VR_MARKER)) return false;
  std::string delta;
  if (!record.is(VR_BASE)) {
    const int64_t total = plat::kqsize(rs);
    const int64_t offset = record.data_offset(), size = record.data_size();
    if (total < 0 || offset < 0 || size < 0 || size > total || offset > total - size ||
        plat::kqseek(rs, offset, 0) != offset)
      return false;
    delta.resize(static_cast<size_t>(size));
    for (size_t done = 0; done < delta.size();) {
      const ptrdiff_t n = plat::kqread(rs, delta.data() + done, delta.size() - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
  }
  return !checksum_matches(record, text.data(), text.size(), delta.data(), delta.size());
}

// Whether the working file's text is that of the version the check-in
// follows: then there is nothing to check in.  Any other text, an older
// version's too, is checked in, so that LATEST always holds what was checked
// in last; the file's time plays no part.  The sizes are compared first,
// then the checksum, so at most that one version is rebuilt, and only when
// the text may well be its text.
bool is_followed_text(const VersionRecord* followed, plat::Stream* rs, const RfileHeader& header,
                      const WorkingFile& wf) {
  return followed != nullptr && followed->st_size() == static_cast<int64_t>(wf.text.size()) &&
         !checksum_rules_out(rs, *followed, wf.text) && version_text_is(rs, header, *followed, wf.text);
}

// What re-basing is decided on, from one walk of the list: its versions,
// their deltas' bytes and their texts' bytes.
struct VersionTotals {
  int64_t versions = 0;
  int64_t deltas = 0;
  int64_t texts = 0;
};

VersionTotals version_totals(const VersionNode* list) {
  VersionTotals t;
  for (const VersionNode* n = list; n != nullptr; n = n->next) {
    if (!holds_text(n->record)) continue;
    ++t.versions;
    if (n->record.data_size() > 0) t.deltas += n->record.data_size();
    if (n->record.st_size() > 0) t.texts += n->record.st_size();
  }
  return t;
}

// The new version's name: -v, or one made from the modification time.
std::string proposed_name(const Settings& set, const VersionNode* list, const WorkingFile& wf) {
  return set.version != nullptr ? std::string(set.version)
                                : new_version_name(list, static_cast<time_t>(wf.stat.st_mtime()));
}

// Whether name can be the new version's name.  Prints the error line and
// answers false when it cannot be used.
bool name_usable(const std::string& working, const std::string& rpath, const VersionNode* list,
                 const std::string& name) {
  const std::string why = version_name_fault(name);
  if (!why.empty()) {
    diag_log(0, "<ERR> %s(%s) bad version name: %s", working.c_str(), printable(name).c_str(), why.c_str());
    diag_reason(working.c_str(), "version name %s cannot be used: %s", printable(name).c_str(), why.c_str());
    return false;
  }
  if (find_record(list, name.c_str()) != nullptr) {
    diag_log(0, "Version %s existed", name.c_str());
    diag_reason(working.c_str(), "version %s is already in %s; choose another name with -v", name.c_str(),
                rpath.c_str());
    note_failure();
    return false;
  }
  return true;
}

// Whether the run's message fits the record of a version named name beside
// its author.  Prints the error line and answers false when it does not:
// a message is never cut.
bool message_fits(const Settings& set, const std::string& working, const std::string& name) {
  const int room = message_room(name.size(), set.note.author);
  if (set.note.message.size() <= static_cast<size_t>(room < 0 ? 0 : room)) return true;
  diag_log(0, "<ERR> %s(%s) message too long: %zu bytes, at most %d", working.c_str(), name.c_str(),
           set.note.message.size(), room < 0 ? 0 : room);
  diag_reason(working.c_str(),
              "the message shares the version record's 360 bytes with the version name and the author; "
              "shorten it, or the name (-v)");
  return false;
}

// First check-ins of consecutive working files whose rfiles share a
// directory are finished together: every new rfile is written to its
// temporary file, then all are synced, linked into place, the directory
// synced once, and only then is each "<IN>" printed (place_new_rfiles).  A
// run over 10,000 new files pays a directory sync per batch instead of one
// per file.  The batch is bounded so that little unsynced text piles up.
constexpr size_t kBatchFiles = 256;
constexpr size_t kBatchBytes = size_t{64} << 20;

struct HeldCheckin {
  std::string working;
  std::string rpath;
  std::string name;
  WorkingFile wf;  // for an append, when another rfile took the path first
  PendingRfile rfile;
};

struct NewBatch {
  const Settings* set = nullptr;
  std::string dir;  // the rfiles' directory
  std::vector<std::unique_ptr<HeldCheckin>> items;
  size_t bytes = 0;
  bool flushing = false;
};

NewBatch& new_batch() {
  static NewBatch b;
  return b;
}

bool new_rfile_held(const std::string& rpath) {
  for (const std::unique_ptr<HeldCheckin>& h : new_batch().items)
    if (h->rpath == rpath) return true;
  return false;
}

void flush_new_rfiles();
void flush_appends();

void hold_new_rfile(const Settings& set, std::unique_ptr<HeldCheckin> held) {
  flush_appends();
  NewBatch& b = new_batch();
  b.set = &set;
  b.dir = parent_dir(held->rpath);
  b.bytes += held->wf.text.size();
  b.items.push_back(std::move(held));
  if (b.items.size() >= kBatchFiles || b.bytes >= kBatchBytes) flush_new_rfiles();
}

// First check-in: a new rfile whose base text is the working file's.
// Answers 1 when an rfile appeared at the path in the meantime (nothing
// written), else 0.
int checkin_new(const Settings& set, const std::string& working, const std::string& rpath,
                const WorkingFile& wf) {
  const std::string name = proposed_name(set, nullptr, wf);
  if (!name_usable(working, rpath, nullptr, name) || !message_fits(set, working, name)) return 0;

  VersionRecord base, latest;
  if (build_version_record(&base, wf.stat, name.c_str(), 0, set.domain, VR_BASE, set.note) < 0 ||
      build_latest_alias(&latest, base, name, set.domain) < 0) {
    diag_log(0, "<ERR> %s(%s) checkin", rpath.c_str(), name.c_str());
    diag_reason(rpath.c_str(), "the version record cannot be built");
    return 0;
  }
  seal_version(&base, wf.text.data(), wf.text.size(), nullptr, 0);
  // An rfile of this path already waiting in the batch is put in place
  // first; this check-in then appends to it.
  if (new_rfile_held(rpath)) {
    flush_new_rfiles();
    return 1;
  }
  if (parent_dir(rpath) != new_batch().dir) flush_new_rfiles();
  auto held = std::make_unique<HeldCheckin>();
  PlaceFailure why;
  if (write_new_rfile(rpath, new_rfile_bytes(wf.text, base, latest), wf.stat.st_mode(), &set.dirs, &held->rfile,
                      &why) != 0) {
    diag_log(0, "<ERR> %s(%s) checkin", rpath.c_str(), name.c_str());
    diag_reason(why.path.c_str(), "%s", why.reason.c_str());
    return 0;
  }
  // "<IN>" waits until the rfile is on disk (flush_new_rfiles).
  held->working = working;
  held->rpath = rpath;
  held->name = name;
  held->wf = wf;
  hold_new_rfile(set, std::move(held));
  return 0;
}

// Whether another user's live marker on followed (the version this check-in
// would replace as LATEST) holds it; if so says why, as the refusal of
// working.  Checking in over it would drop that user's work from LATEST
// when they check in theirs.  Root is held the same way.
bool held_by_marker(const VersionNode* list, const VersionRecord* followed, int32_t uid, const std::string& working,
                    const std::string& rpath) {
  if (followed == nullptr) return false;
  const VersionRecord* held = marker_held_by_another(list, followed->name(), uid);
  if (held == nullptr) return false;
  const std::string owner = plat::fmtuid(held->st_uid());
  const MarkerParts parts = split_marker_name(held->name());
  diag_log(0, "<ERR> %s: %s is marked as %s by %s, not checked in", working.c_str(), followed->name(),
           parts.text.c_str(), owner.c_str());
  diag_reason(working.c_str(),
              "%s holds the marker %s in %s; wait for their check-in or release, or ask the rfile's owner "
              "or root to release it (revmark -f -u %s)",
              owner.c_str(), held->name(), rpath.c_str(), parts.text.c_str());
  return true;
}

// The records of the check-in of wf as the version name into the locked
// rfile rpath (on rs, with header and list read from it): the version with
// its delta against the base text (guided by the delta of followed, the
// version it replaces, when there is one), the LATEST aliases and the marker
// releases (and *extends_base, whether the text begins with the base
// text).  A torn tail is cut back first.  False, the failure told, when
// the base cannot be read, the tail is damaged or a record cannot be built.
bool build_checkin(const Settings& set, const std::string& rpath, plat::Stream* rs, const RfileHeader& header,
                   const VersionNode* list, const VersionRecord* followed, const std::string& name, int32_t uid,
                   const WorkingFile& wf, AppendedCheckin* checkin, bool* extends_base) {
  std::string base;
  if (!read_base(rs, header, &base)) {
    diag_log(0, "<ERR> %s not a rfile", rpath.c_str());
    diag_reason(rpath.c_str(), "its base text lies outside the file");
    return false;
  }
  // A torn tail that a writer killed in its append left (no version for
  // any reader) is cut back; behind a damaged one the new records would be
  // hidden from every reader.
  if (cut_torn_tail(rpath.c_str(), rs, header) != 0) {
    diag_log(0, "<ERR> %s damaged records at its end, not written", rpath.c_str());
    diag_reason(rpath.c_str(), "bytes behind its last whole record are no cut-off append; revcheck tells more");
    return false;
  }
  if (!checkin_delta(rs, followed, base, wf.text, &checkin->delta) ||
      checkin->delta.size() > static_cast<size_t>(kRfileMax) ||
      build_version_record(&checkin->version, wf.stat, name.c_str(), static_cast<int32_t>(checkin->delta.size()),
                           set.domain, VR_INLINE, set.note) < 0 ||
      build_latest_alias(&checkin->latest, checkin->version, name, set.domain) < 0) {
    diag_log(0, "<ERR> %s(%s) checkin", rpath.c_str(), name.c_str());
    diag_reason(rpath.c_str(), "the delta or the version record cannot be built");
    return false;
  }
  // Whether the text begins with the base text decides one re-base rule;
  // then the base text is not needed any more: it goes before the bytes
  // to append are put together.
  *extends_base = !base.empty() && std::string_view(wf.text).substr(0, base.size()) == base;
  std::string().swap(base);
  seal_version(&checkin->version, wf.text.data(), wf.text.size(), checkin->delta.data(), checkin->delta.size());
  checkin->other_latest = other_domain_latest(list, checkin->version, name, checkin->latest.domain());
  checkin->releases = marker_releases(list, name.c_str(), static_cast<int32_t>(std::time(nullptr)),
                                      uid == 0 ? kEveryHolder : static_cast<int64_t>(uid));
  return true;
}

// Once the version is on disk, still under the lock, and before the
// replicas copy it: the rfile is re-based when its deltas have grown
// enough (which leaves nothing to pack), else packed when its appended
// area has.  The check-in stands whatever comes of that.
void rebase_or_pack(const std::string& working, const std::string& rpath, const RfileLock& lock,
                    const VersionTotals& totals, int64_t delta_size, int64_t text_size, bool extends_base) {
  const RebaseResult rebased =
      rebase_rfile(rpath, lock, totals.deltas + delta_size, text_size, totals.texts + text_size,
                   rebase_checkpoint(totals.versions + 1), totals.versions + 1, extends_base);
  if (rebased.outcome == RebaseOutcome::kRebased) {
    diag_log(0, "<REBASE> %s: %lld KB -> %lld KB", working.c_str(), static_cast<long long>(rebased.old_size >> 10),
             static_cast<long long>(rebased.new_size >> 10));
    return;
  }
  pack_rfile(rpath, lock);
}

// Appends the check-in's records to the locked rfile rpath (on rs) in one
// write, not yet forced to the disk (the batch below does that).  False,
// the failure told, when the rfile would grow past what its offsets
// address or the write fails.
bool append_records(const std::string& rpath, plat::Stream* rs, const std::string& name, const AppendedCheckin& checkin,
                    UnsyncedAppend* out) {
  const std::string bytes = appended_bytes(checkin);
  const int64_t size = plat::kqsize(rs);
  if (size < 0 || size + static_cast<int64_t>(bytes.size()) > kRfileMax) {
    diag_log(0, "<ERR> %s too large", rpath.c_str());
    diag_reason(rpath.c_str(), "with the new version it would pass the 2 GiB that rfile offsets address");
    return false;
  }
  errno = 0;
  if (append_unsynced(rpath.c_str(), bytes.data(), bytes.size(), out) != 0) {
    const int error = errno;
    diag_log(0, "<ERR> %s(%s) checkin", rpath.c_str(), name.c_str());
    reason_errno(rpath, error, "the append fell short and was cut back");
    return false;
  }
  return true;
}

// Appends of consecutive working files are made durable together: each
// check-in appends its records under its rfile's lock and keeps the lock;
// then every appended file's writeback is started, each is synced (the
// first sync's journal commit serves the others), and only then is each
// "<IN>" printed, in the order of the command line, followed by that
// rfile's re-base or packing, the release of its lock and its replicas.
// Lines of files between them that wrote nothing ("<FRESH>") wait in the
// same queue so that the order stays.  A re-check-in of 10,000 files of
// which 100 were edited made 100 journal commits before, one after each
// append (about 0.1 s of its 0.4 s on this machine).  A writer never waits
// for a lock while it holds others: it lets its held ones out first.  Each
// held append keeps two descriptors open (its lock's and its append's), so
// a batch keeps as many open as one of new rfiles.
constexpr size_t kHeldAppends = 128;
constexpr size_t kHeldLines = 4096;

struct HeldAppend {
  std::string line;  // a line to print, when this is no append
  std::string working, rpath, name;
  std::unique_ptr<RfileLock> lock;
  UnsyncedAppend append;
  VersionTotals totals;
  int64_t delta_size = 0, text_size = 0;
  bool extends_base = false;  // the new text begins with the base text
};

struct AppendBatch {
  const Settings* set = nullptr;
  std::vector<HeldAppend> items;
  std::set<std::string> rpaths;  // of the held appends
  size_t appends = 0, bytes = 0;
  bool flushing = false;
};

AppendBatch& append_batch() {
  static AppendBatch b;
  return b;
}

void flush_appends() {
  AppendBatch& b = append_batch();
  if (b.items.empty() || b.flushing) return;
  b.flushing = true;
  std::vector<HeldAppend> items = std::move(b.items);
  b.items.clear();
  b.rpaths.clear();
  b.appends = b.bytes = 0;
  if (items.size() > 1)
    for (const HeldAppend& h : items)
      if (h.append.fd >= 0) plat::fs::start_writeback(h.append.fd);
  std::vector<int> errors(items.size(), 0);
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].lock == nullptr) continue;
    errno = 0;
    if (finish_append(&items[i].append) != 0) errors[i] = errno != 0 ? errno : EIO;
  }
  for (size_t i = 0; i < items.size(); ++i) {
    HeldAppend& h = items[i];
    if (h.lock == nullptr) {
      diag_log(0, "%s", h.line.c_str());
      continue;
    }
    if (errors[i] == 0) {
      diag_log(0, "<IN> %s(%s)", h.working.c_str(), h.name.c_str());
      rebase_or_pack(h.working, h.rpath, *h.lock, h.totals, h.delta_size, h.text_size, h.extends_base);
    } else {
      diag_log(0, "<ERR> %s(%s) checkin", h.rpath.c_str(), h.name.c_str());
      diag_errno(h.rpath.c_str(), errors[i]);
    }
    h.lock.reset();
    visit_replicas(*b.set, h.rpath);
  }
  b.flushing = false;
}

// A line held back behind appends that wait in the batch; printed at once
// when none waits.
void hold_line(const std::string& line) {
  AppendBatch& b = append_batch();
  if (b.items.empty() || b.flushing) {
    diag_log(0, "%s", line.c_str());
    return;
  }
  HeldAppend h;
  h.line = line;
  b.items.push_back(std::move(h));
  if (b.items.size() >= kHeldLines) flush_appends();
}

void hold_append(const Settings& set, HeldAppend held, size_t bytes) {
  flush_new_rfiles();
  AppendBatch& b = append_batch();
  b.set = &set;
  b.rpaths.insert(held.rpath);
  b.items.push_back(std::move(held));
  ++b.appends;
  b.bytes += bytes;
  if (b.appends >= kHeldAppends || b.bytes >= kBatchBytes || b.items.size() >= kHeldLines) flush_appends();
}

// Before a writer takes the lock of rpath: while it holds appends, a lock
// that another description (another writer, or a held append of this run)
// holds would make it wait with locks in its hands, so the held ones go
// first.
void before_locking(const std::string& rpath) {
  AppendBatch& b = append_batch();
  if (b.appends == 0) return;
  if (b.rpaths.count(rpath) != 0) {
    flush_appends();
    return;
  }
  const int fd = plat::open_regular(rpath.c_str(), O_RDONLY);
  if (fd < 0) return;
  struct flock lk = {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  const bool taken = plat::fs::fcntl_lock(fd, F_OFD_GETLK, &lk) != 0 || lk.l_type != F_UNLCK;
  plat::fs::close(fd);
  if (taken) flush_appends();
}

// Later check-ins, under the rfile's lock: one version record with its
// delta against the base text, the LATEST aliases and the marker releases,
// appended in one write.  The rfile stays locked from before its version
// list is read until the append is done, so a second check-in of the same
// name waits and is then refused instead of hiding this one.  True when the
// version went in ("<IN>" printed).
bool append_checkin(const Settings& set, const std::string& working, const std::string& rpath, plat::Stream* rs,
                    const WorkingFile& wf) {
  before_locking(rpath);
  errno = 0;
  auto held_lock = std::make_unique<RfileLock>(rpath.c_str());
  RfileLock& lock = *held_lock;
  if (!lock.held()) {
    diag_log(0, "<ERR> %s open", rpath.c_str());
    lock.explain(rpath.c_str());
    return false;
  }
  // rs was opened before the lock was held: the list is read from the
  // locked file, which another writer may have put at the path meanwhile.
  plat::StreamPtr reopened;
  RfileHeader header;
  rs = lock.locked_stream(rpath.c_str(), rs, &reopened, &header);
  if (rs == nullptr) {
    diag_log(0, "<ERR> %s not a rfile", rpath.c_str());
    diag_reason(rpath.c_str(), "its header is not an rfile's");
    return false;
  }
  VersionList list = read_version_list(rs, header);
  const std::string name = proposed_name(set, list.get(), wf);
  const int32_t uid = set.uid;
  const int32_t domain = set.domain != 0 ? set.domain : current_domain_index();
  const VersionRecord* followed = followed_version(list.get(), name, domain, uid);
  if (is_followed_text(followed, rs, header, wf)) {
    diag_log(0, "<FRESH> %s", working.c_str());
    return false;
  }
  if (held_by_marker(list.get(), followed, uid, working, rpath)) return false;
  if (!name_usable(working, rpath, list.get(), name) || !message_fits(set, working, name)) return false;

  AppendedCheckin checkin;
  HeldAppend held;
  if (!build_checkin(set, rpath, rs, header, list.get(), followed, name, uid, wf, &checkin, &held.extends_base))
    return false;
  if (!append_records(rpath, rs, name, checkin, &held.append)) return false;
  // "<IN>" waits until the version is on disk (flush_appends).
  held.working = working;
  held.rpath = rpath;
  held.name = name;
  held.lock = std::move(held_lock);
  held.totals = version_totals(list.get());
  held.delta_size = static_cast<int64_t>(checkin.delta.size());
  held.text_size = static_cast<int64_t>(wf.text.size());
  hold_append(set, std::move(held), checkin.delta.size() + wf.text.size());
  return true;
}

// Later check-ins: the append, then the replicas, which are brought up to
// date once the rfile's lock is let go and the version is reported in, so
// that a replica whose lock is stuck holds up no other writer.  Their
// failures do not undo the check-in.  The replicas are visited also when
// nothing was appended (FRESH, a refused name): copies that a killed writer
// left behind are mended by the next run, and copies already up to date
// cost a look at their size and header.
void checkin_append(const Settings& set, const std::string& working, const std::string& rpath,
                    plat::Stream* rs, const WorkingFile& wf) {
  // A held append's replicas are visited once it is reported in.
  if (!append_checkin(set, working, rpath, rs, wf)) visit_replicas(set, rpath);
}

// Puts the held new rfiles in place and reports each, in order.  One that
// lost its path to another writer's rfile is appended to that one instead.
void flush_new_rfiles() {
  NewBatch& b = new_batch();
  if (b.items.empty() || b.flushing) return;
  b.flushing = true;
  std::vector<std::unique_ptr<HeldCheckin>> items = std::move(b.items);
  b.items.clear();
  b.bytes = 0;
  b.dir.clear();
  std::vector<PendingRfile*> rfiles;
  for (const std::unique_ptr<HeldCheckin>& h : items) rfiles.push_back(&h->rfile);
  place_new_rfiles(rfiles.data(), rfiles.size(), &b.set->dirs);
  for (const std::unique_ptr<HeldCheckin>& h : items) {
    if (h->rfile.result == 0) {
      diag_log(0, "<IN> %s(%s)", h->working.c_str(), h->name.c_str());
      visit_replicas(*b.set, h->rpath);
    } else if (h->rfile.result == 1) {
      errno = 0;
      bool not_regular = false;
      plat::StreamPtr rs(plat::kqopen_regular(h->rpath.c_str(), "r", &not_regular));
      if (rs != nullptr) {
        checkin_append(*b.set, h->working, h->rpath, rs.get(), h->wf);
      } else {
        diag_log(0, "<ERR> %s open", h->rpath.c_str());
        reason_errno(h->rpath, not_regular ? 0 : errno, "another rfile kept appearing at the path");
      }
    } else {
      diag_log(0, "<ERR> %s(%s) checkin", h->rpath.c_str(), h->name.c_str());
      diag_reason(h->rfile.failure.path.c_str(), "%s", h->rfile.failure.reason.c_str());
    }
  }
  b.flushing = false;
}

// What a look at the rfile without its lock found: the working file is
// the text of the version the check-in follows (nothing to write), there
// is no rfile, or the locked path has to decide.
enum class QuickLook { kFresh, kMissing, kUndecided };

// Rfiles up to this size are read whole in one call for the quick look;
// larger ones go to the locked path at once.
constexpr int64_t kQuickReadMax = int64_t{1} << 20;

// Decides "unchanged" before the writers' lock is taken, so that an
// unchanged file costs a read of its rfile (open, fstat, one read, close)
// instead of the locked path's two opens, lock, header and list reads and
// stats: about 40 calls a file before, 11 after.  A re-check-in of 10,000
// files of which 100 were edited took 0.73 s before and 0.29 s after (with
// the appends synced together, below), in one hyperfine call
// (docs/performance.md).  Only kFresh skips the locked path, and
// only where that would have answered the same: the file is a readable
// rfile, the list read from the bytes read at once makes the working text
// the followed version's (as append_checkin decides it), and this user may
// open it for writing, as the lock needs.  A writer appending meanwhile
// changes nothing of that: the text is a version's all the same, and a
// FRESH check-in writes nothing.  Anything else, a failure too, is left to
// the locked path, which says what it says now.
QuickLook quick_look(const Settings& set, const std::string& rpath, const WorkingFile& wf) {
  // Without an access time of its own: its update dirtied each rfile's
  // inode (a tenth of the run's time where the times were copied, as by
  // cp -a).  Only the owner (or root) may ask for that.
  constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = plat::fs::open(rpath.c_str(), kFlags | O_NOATIME);
  if (fd < 0 && errno == EPERM) fd = plat::fs::open(rpath.c_str(), kFlags);
  if (fd < 0) return errno == ENOENT ? QuickLook::kMissing : QuickLook::kUndecided;
  std::string bytes;
  struct stat st;
  bool read = plat::fs::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kQuickReadMax;
  if (read) {
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = plat::fs::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    read = done == bytes.size();
  }
  plat::fs::close(fd);
  if (!read) return QuickLook::kUndecided;
  plat::StreamPtr ms(plat::kqnew(bytes.data(), bytes.size(), plat::KQ_MEM_READ));
  RfileHeader header;
  if (ms == nullptr || read_header(ms.get(), &header) != 0) return QuickLook::kUndecided;
  VersionList list = read_version_list(ms.get(), header);
  const std::string name = proposed_name(set, list.get(), wf);
  const int32_t domain = set.domain != 0 ? set.domain : current_domain_index();
  const VersionRecord* followed = followed_version(list.get(), name, domain, set.uid);
  if (!is_followed_text(followed, ms.get(), header, wf)) return QuickLook::kUndecided;
  // The locked path refuses a user who may not open the rfile for writing.
  if (plat::fs::access(rpath.c_str(), W_OK) != 0) return QuickLook::kUndecided;
  return QuickLook::kFresh;
}

// The reason line of "not a regular file" or "not a rfile" for what is at
// path: a directory, or another kind of file.
void not_regular_reason(const std::string& path) {
  struct stat st;
  if (plat::fs::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    diag_errno(path.c_str(), EISDIR);
  else
    diag_reason(path.c_str(), "not a regular file (a FIFO, device or socket)");
}

void checkin_file(const Settings& set, const std::string& working) {
  const std::string rpath = locate_rfile(working.c_str(), set.dir, set.rfile);
  // Temporary rfiles that killed check-ins left beside it go first (once
  // per directory and run).
  const std::string dir = parent_dir(rpath);
  sweep_once(&set.dirs, dir);

  WorkingFile wf;
  switch (read_working(working.c_str(), &wf)) {
    case ReadResult::kOk:
      break;
    case ReadResult::kOpen: {
      diag_log(0, "<ERR> %s open", working.c_str());
      diag_errno(working.c_str(), wf.error);
      return;
    }
    case ReadResult::kNotFile:
      diag_log(0, "<ERR> %s not a regular file", working.c_str());
      not_regular_reason(working);
      return;
    case ReadResult::kTooLarge:
      diag_log(0, "<ERR> %s too large", working.c_str());
      diag_reason(working.c_str(), "its rfile would pass the 2 GiB that rfile offsets address");
      return;
    case ReadResult::kChanged:
      diag_log(0, "<ERR> %s changed while being read", working.c_str());
      diag_reason(working.c_str(), "its size or modification time changed during the read; check it in again");
      return;
    case ReadResult::kTimeRange:
      diag_log(0, "<ERR> %s modification time outside Dec 13 1901 to Jan 19 2038, which a version time cannot hold",
               working.c_str());
      diag_reason(working.c_str(), "give it a modification time a version time can hold (touch)");
      return;
  }

  // A new rfile that another writer puts in place first is appended to
  // instead.
  int open_error = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt == 0) {
      // A version of this rfile that waits to be synced is not yet one to
      // be FRESH against.
      if (append_batch().rpaths.count(rpath) != 0) flush_appends();
      const QuickLook look = quick_look(set, rpath, wf);
      if (look == QuickLook::kFresh) {
        hold_line("<FRESH> " + working);
        visit_replicas(set, rpath);
        return;
      }
      if (look == QuickLook::kMissing) {
        if (checkin_new(set, working, rpath, wf) == 1) continue;
        return;
      }
    }
    // Whatever is at the rfile path must be a regular file; the open
    // cannot wait on a FIFO or device.
    bool not_regular = false;
    errno = 0;
    plat::StreamPtr rs(plat::kqopen_regular(rpath.c_str(), "r", &not_regular));
    if (rs == nullptr) {
      open_error = errno;
      if (not_regular) {
        diag_log(0, "<ERR> %s not a rfile", rpath.c_str());
        not_regular_reason(rpath);
        return;
      }
      if (errno != ENOENT) {
        open_error = errno;
        break;
      }
      if (checkin_new(set, working, rpath, wf) == 1) continue;
      return;
    }
    checkin_append(set, working, rpath, rs.get(), wf);
    return;
  }
  diag_log(0, "<ERR> %s open", rpath.c_str());
  reason_errno(rpath, open_error, "another rfile kept appearing at the path");
}

// Lets out whatever waits in either batch.
void flush_held() {
  flush_new_rfiles();
  flush_appends();
}

// Whether any operand is a file name: operands that are all empty (or
// none) are a command-line error, not a list of files.
bool names_a_file(char** operands) {
  for (; *operands != nullptr; ++operands)
    if (**operands != '\0') return true;
  return false;
}

}  // namespace

int revput_main(int, char** argv) {
  Command cmd(kProgram, argv);

  Settings set;
  MessageSource message;
  const OptionDef options[] = {
      path_option('D', "VORN_dir", "keep each rfile in VORN_dir instead of VORN beside the file", &set.dir),
      path_option('r', "rfile_path", "check every file in to this rfile", &set.rfile),
      domain_option('o', "stamp the new records with this domain number (0 to 2147483647)", &set.domain),
      text_option('v', "version", "name the new version (default: made from the file's date)", &set.version),
      text_option('m', "message", "say why: the check-in message of every new version", &message.text),
      path_option('F', "file", "take the check-in message from file (- for standard input)", &message.file),
  };
  if (const int status = cmd.parse(options); status != kGoOn) return status;
  int read_error = 0;
  std::string why = read_message(message, &set.note.message, &read_error);
  if (why.empty()) why = note_fault(set.note);
  if (!why.empty()) {
    cmd.bad_option("%s", why.c_str());
    if (read_error != 0)
      diag_errno(message.file, read_error);
    else
      diag_reason(message.file != nullptr ? message.file : "-m", "%s", why.c_str());
    return cmd.usage_error();
  }
  // The user who checks in, not the file's owner: the real user id.
  set.uid = static_cast<int32_t>(::getuid());
  set.note.author = author_uid(set.uid);
  char** operands = cmd.operands();
  if (!names_a_file(operands)) return cmd.missing_operand("working file");
  // An empty operand names no file: it is reported, and the others are
  // still checked in.
  // Any line printed for a later file first lets the held ones out.
  diag_before_print = flush_held;
  for (; *operands != nullptr; ++operands) {
    if (**operands == '\0') {
      diag_log(0, "<ERR> empty file name");
      diag_reason("''", "an empty operand names no working file");
      continue;
    }
    checkin_file(set, *operands);
  }
  flush_held();
  diag_before_print = nullptr;
  return cmd.finish();
}

}  // namespace vorn
