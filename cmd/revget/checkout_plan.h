// What a check-out of one working file does, decided from what was seen
// before anything is written: the selected version's attributes, the
// marker's access class, the user, the options and the working file's
// state go in as a plain record; what to do comes out as another.  No file
// is looked at here: revget.cc gathers the record and carries the plan out,
// and with -n prints it instead.
#pragma once

#include <cstdint>

#include "cmd/revget/working_state.h"
#include "store/history/marker.h"

namespace vorn {

// Everything the decision depends on.
struct CheckoutSeen {
  // The options and the user.
  bool dry_run = false;    // -n
  bool to_stdout = false;  // -p
  int32_t uid = 0;         // the real user
  uint32_t umask = 022;
  // The selected version's recorded attributes.
  uint32_t record_mode = 0;
  int32_t record_uid = 0;
  int32_t record_gid = 0;
  // The marker on the version (kAccessWrite when there is none).
  int access = kAccessWrite;
  // The working file (all that follows is left as it is with -p, or when
  // the marker refuses the check-out: nothing is looked at then).
  int stat_errno = 0;  // its stat failed for another reason than no file
  bool exists = false;
  WorkingState state = WorkingState::kInNoVersion;  // when it exists
  uint32_t mode = 0;                                // its permission bits
  int64_t gid = 0;                                  // its group
  // 0 when the user may write the file; looked at only when it would be
  // overwritten.
  int write_errno = 0;
  // 0 when the user may create files beside it; looked at with -n only
  // (the real run finds out by making its private directory).
  int create_errno = 0;
  // "<path>.old", and the first free "<path>.old.N" (N from 1); looked at
  // with -n, when the file would be moved aside.
  EarlierBackup earlier = EarlierBackup::kNone;
  int first_free_n = 1;
};

enum class CheckoutAction {
  kRefuse,     // nothing is written; refusal says which lines
  kPrint,      // -p: the text to standard output, no working file touched
  kFresh,      // the file already is the version: left as it is
  kCreate,     // no file at the path: a new one, replacing none that came since
  kOverwrite,  // its text is in a version: replaced without a backup
  kMoveAside,  // its text is in no version: moved aside, then replaced
};

enum class Refusal {
  kNone,
  kMarker,  // the marker allows this user no check-out
  kOpen,    // "<ERR> %s open", why: refusal_errno
  kRename,  // "\t<ERR> %s rename", why: refusal_errno (-n: no directory to move aside into)
};

// Who owns the new file, and which of its attributes are given.
enum class OwnerRule {
  kRecorded,   // root or the version's owner: the recorded mode, owner and group
  kKeepGroup,  // another user over an existing file: its group and mode kept
  kCreator,    // another user, new file: the creation mode, the user's own
};

struct CheckoutPlan {
  CheckoutAction action = CheckoutAction::kRefuse;
  Refusal refusal = Refusal::kNone;
  int refusal_errno = 0;
  // Write bits taken from whatever mode the file gets (only read allowed).
  uint32_t strip = 0;
  // kFresh: the write bits the marker forbids are cleared from the file
  // in place (fresh_mode), when it has any.
  bool fresh_chmod = false;
  uint32_t fresh_mode = 0;
  // kMoveAside: where the text goes, as things stood when they were
  // looked at (-n prints it).  With an earlier backup that moves,
  // "<path>.old" moves to "<path>.old.<earlier_to>" first.  backup_n is 0
  // for "<path>.old", else N of "<path>.old.N".  The real run takes the
  // same steps on a fresh look once the new text is in place
  // (finish_backup), and the next free name where one was taken meanwhile.
  bool earlier_moves = false;
  int earlier_to = 0;
  int backup_n = 0;
  // The new file's attributes (kCreate, kOverwrite, kMoveAside).
  OwnerRule owner = OwnerRule::kCreator;
  uint32_t mode = 0;             // permission bits given to the new file
  int64_t set_uid = -1;          // owner and group given (-1 keeps one)
  int64_t set_gid = -1;
  bool chmod_reported = false;   // a mode that cannot be given is reported
};

// Whether the marker lets the check-out go on at all (the working file is
// not looked at otherwise).
inline bool marker_allows_checkout(int access) { return access != kAccessNone; }

CheckoutPlan plan_checkout(const CheckoutSeen& seen);

}  // namespace vorn
