// The decision of a check-out as a table: what was seen in, what to do out.
// No file is made or looked at.
#include "cmd/revget/checkout_plan.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace vorn {
namespace {

// The ids 500, 600, 20 and 30 all differ, so a number in a described plan shows whether it came
// from the version's record or from the file on disk.
constexpr int32_t kOwner = 500;  // the version's recorded owner
constexpr int32_t kOther = 600;  // another user
constexpr int32_t kGroup = 20;   // the version's recorded group
constexpr int64_t kFileGroup = 30;

// A check-out by another user of a version recorded 0664, kOwner:kGroup,
// with no marker, no -n and no file at the working path.
CheckoutSeen base() {
  CheckoutSeen s;
  s.uid = kOther;
  // With this umask the recorded 0664 becomes 0664 & ~022 = 0644, the mode expected wherever
  // another user creates the file.
  s.umask = 022;
  s.record_mode = 0664;
  s.record_uid = kOwner;
  s.record_gid = kGroup;
  return s;
}

// An existing working file in the given state, mode 0660, group kFileGroup.
void file(CheckoutSeen* s, WorkingState state) {
  s->exists = true;
  s->state = state;
  // Differs from the recorded 0664, so an expected plan tells a kept mode (0660, or 0440 without
  // write bits) from a recorded one.
  s->mode = 0660;
  s->gid = kFileGroup;
}

std::string octal(uint32_t mode) {
  // A 32-bit value takes at most 11 octal digits, so 16 bytes hold any mode and its terminator;
  // %04o keeps the leading zero of modes such as 0644.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04o", mode);
  return buf;
}

// The plan in one line, with only what its action uses.
std::string describe(const CheckoutPlan& p) {
  // Refusals, prints and fresh files return from inside the switch. The three actions that write a
  // working file break out of it and share the tail below, which adds backup, mode and owner in a
  // fixed order that the table's strings must match.
  switch (p.action) {
    case CheckoutAction::kRefuse:
      switch (p.refusal) {
        case Refusal::kMarker:
          return "refuse marker";
        case Refusal::kOpen:
          return "refuse open " + std::to_string(p.refusal_errno);
        case Refusal::kRename:
          return "refuse rename " + std::to_string(p.refusal_errno);
        case Refusal::kNone:
          // No row expects this text, so a refusal planned without a reason fails its row instead
          // of passing unnoticed.
          return "refuse ?";
      }
      return "?";
    case CheckoutAction::kPrint:
      return "print";
    case CheckoutAction::kFresh:
      // The mode is shown only together with fresh_chmod; a value left in fresh_mode without that
      // flag is not compared.
      return p.fresh_chmod ? "fresh chmod " + octal(p.fresh_mode) : "fresh";
    case CheckoutAction::kCreate:
    case CheckoutAction::kOverwrite:
    case CheckoutAction::kMoveAside:
      break;
  }
  std::string out = p.action == CheckoutAction::kCreate      ? "create"
                    : p.action == CheckoutAction::kOverwrite ? "overwrite"
                                                             : "move-aside";
  // A backup_n of 0 stands for plain .old, any other number for .old.N. An earlier backup is named
  // first because it has to leave .old before the new one can take that name.
  if (p.action == CheckoutAction::kMoveAside) {
    if (p.earlier_moves) out += " earlier .old." + std::to_string(p.earlier_to);
    out += p.backup_n == 0 ? " backup .old" : " backup .old." + std::to_string(p.backup_n);
  }
  out += " mode " + octal(p.mode);
  // The ids appear only where the rule uses them: both for the recorded owner, the group alone
  // when the file's group is kept, and neither for the creator.
  switch (p.owner) {
    case OwnerRule::kRecorded:
      out += " owner " + std::to_string(p.set_uid) + ":" + std::to_string(p.set_gid);
      break;
    case OwnerRule::kKeepGroup:
      out += " group " + std::to_string(p.set_gid);
      break;
    case OwnerRule::kCreator:
      out += " creator";
      break;
  }
  if (p.chmod_reported) out += " reported";
  return out;
}

TEST(CheckoutPlan, DecisionTable) {
  using W = WorkingState;
  struct Case {
    const char* what;
    // Edits a state that already holds base()'s values, so a row names only the fields in which it
    // differs.
    std::function<void(CheckoutSeen*)> seen;
    const char* plan;
  };
  const std::vector<Case> cases = {
      // Where the working file is, and who checks out: which attributes.
      {"no file, another user: the creation mode", [](CheckoutSeen*) {}, "create mode 0644 creator"},
      {"no file, another user's umask 077", [](CheckoutSeen* s) { s->umask = 077; }, "create mode 0600 creator"},
      {"no file, the version's owner: all recorded", [](CheckoutSeen* s) { s->uid = kOwner; },
       "create mode 0664 owner 500:20 reported"},
      {"no file, root: all recorded", [](CheckoutSeen* s) { s->uid = 0; }, "create mode 0664 owner 500:20 reported"},
      {"no file, only read allowed: no write bit, and a failure to give it said",
       [](CheckoutSeen* s) { s->access = kAccessRead; }, "create mode 0444 creator reported"},
      {"no file, the owner, only read allowed",
       [](CheckoutSeen* s) {
         // The recorded mode without its write bits: 0664 & ~0222 = 0444. The ids are still the
         // recorded ones, as in the owner's row without a marker.
         s->uid = kOwner;
         s->access = kAccessRead;
       },
       "create mode 0444 owner 500:20 reported"},
      {"a marker that allows writing changes nothing", [](CheckoutSeen* s) { s->access = kAccessWrite; },
       "create mode 0644 creator"},
      {"in a version, another user: its group and bits kept", [](CheckoutSeen* s) { file(s, W::kInVersion); },
       "overwrite mode 0660 group 30"},
      {"in a version, another user, only read allowed",
       [](CheckoutSeen* s) {
         // Here the file's own mode loses its write bits, 0660 & ~0222 = 0440, and group 30 is the
         // file's, not the recorded 20.
         file(s, W::kInVersion);
         s->access = kAccessRead;
       },
       "overwrite mode 0440 group 30 reported"},
      {"in a version, the owner: all recorded",
       [](CheckoutSeen* s) {
         file(s, W::kInVersion);
         s->uid = kOwner;
       },
       "overwrite mode 0664 owner 500:20 reported"},
      {"in no version, another user: the new file is a creation",
       [](CheckoutSeen* s) { file(s, W::kInNoVersion); }, "move-aside backup .old mode 0644 creator"},

      // Fresh: left alone, but for write bits a marker forbids.
      {"fresh", [](CheckoutSeen* s) { file(s, W::kFresh); }, "fresh"},
      {"fresh, only read allowed: its write bits go",
       [](CheckoutSeen* s) {
         file(s, W::kFresh);
         s->access = kAccessRead;
       },
       "fresh chmod 0440"},
      {"fresh, only read allowed, no write bit on it",
       [](CheckoutSeen* s) {
         file(s, W::kFresh);
         // 0444 & ~0222 is 0444 again, so there is nothing to change and no chmod is planned.
         s->mode = 0444;
         s->access = kAccessRead;
       },
       "fresh"},
      {"fresh, only read allowed, -n: nothing changed",
       [](CheckoutSeen* s) {
         file(s, W::kFresh);
         s->access = kAccessRead;
         s->dry_run = true;
       },
       "fresh"},

      // Where a backup goes.
      {"an earlier backup of this user moves on",
       [](CheckoutSeen* s) {
         file(s, W::kInNoVersion);
         s->earlier = EarlierBackup::kMovable;
         // The first free number goes to the earlier backup, which becomes .old.3, and the new
         // backup takes .old.
         s->first_free_n = 3;
       },
       "move-aside earlier .old.3 backup .old mode 0644 creator"},
      {"an earlier backup that is not this user's stays; the text goes beside it",
       [](CheckoutSeen* s) {
         file(s, W::kInNoVersion);
         s->earlier = EarlierBackup::kStays;
         // The same field now numbers the new backup: .old stays occupied, so the text goes to
         // .old.2.
         s->first_free_n = 2;
       },
       "move-aside backup .old.2 mode 0644 creator"},

      // Refusals.
      {"the marker allows no check-out: nothing else counts",
       [](CheckoutSeen* s) {
         // Three conditions that would each decide the plan are set at once, which pins their
         // order: the marker wins over printing and over the failed stat.
         s->access = kAccessNone;
         s->to_stdout = true;
         s->stat_errno = EIO;
       },
       "refuse marker"},
      {"-p: no working file", [](CheckoutSeen* s) { s->to_stdout = true; }, "print"},
      {"-p, only read allowed", [](CheckoutSeen* s) {
         s->to_stdout = true;
         s->access = kAccessRead;
       },
       "print"},
      {"unknown whether a file is there", [](CheckoutSeen* s) { s->stat_errno = EACCES; }, "refuse open 13"},
      {"in a version, but the user may not write it",
       [](CheckoutSeen* s) {
         file(s, W::kInVersion);
         // The errno is carried into the plan and printed as a number, so the expected strings
         // hold the platform's values: 13 for EACCES, 30 for EROFS, 1 for EPERM.
         s->write_errno = EACCES;
       },
       "refuse open 13"},
      {"in no version and not writable: moved aside all the same",
       [](CheckoutSeen* s) {
         file(s, W::kInNoVersion);
         // Moving a file aside is a rename, which needs write permission on the directory and not
         // on the file, so this errno does not lead to a refusal.
         s->write_errno = EACCES;
       },
       "move-aside backup .old mode 0644 creator"},

      // -n: what the real run would find out by trying.
      {"-n, no file, a directory that takes none",
       [](CheckoutSeen* s) {
         s->dry_run = true;
         s->create_errno = EROFS;
       },
       "refuse open 30"},
      {"-n, in no version, nowhere to move it",
       [](CheckoutSeen* s) {
         file(s, W::kInNoVersion);
         s->dry_run = true;
         // With a file to move aside, the directory's errno is reported as a failed rename; in the
         // row above, with no file there, it is a failed open.
         s->create_errno = EACCES;
       },
       "refuse rename 13"},
      {"-n, in a version: the file's own refusal comes first",
       [](CheckoutSeen* s) {
         file(s, W::kInVersion);
         s->dry_run = true;
         // Two different errnos show which one is reported: 1 is the file's EPERM, while 13 would
         // be the directory's EACCES.
         s->write_errno = EPERM;
         s->create_errno = EACCES;
       },
       "refuse open 1"},
      {"-n, in a version, writable, a directory that takes none",
       [](CheckoutSeen* s) {
         file(s, W::kInVersion);
         s->dry_run = true;
         // Under -n a directory that takes no new file refuses even an overwrite of a writable
         // file, and as an open, since nothing is moved aside.
         s->create_errno = EACCES;
       },
       "refuse open 13"},
      {"the real run does not refuse on the directory's look",
       [](CheckoutSeen* s) { s->create_errno = EACCES; }, "create mode 0644 creator"},
      {"-n, an earlier backup that would move",
       [](CheckoutSeen* s) {
         file(s, W::kInNoVersion);
         s->dry_run = true;
         s->earlier = EarlierBackup::kMovable;
         s->first_free_n = 1;
       },
       "move-aside earlier .old.1 backup .old mode 0644 creator"},
  };
  for (const Case& c : cases) {
    // Built anew for each row, so no row's changes reach the next and the rows can stand in any
    // order.
    CheckoutSeen seen = base();
    c.seen(&seen);
    // Comparing whole lines also catches a part the plan should not have, such as an extra
    // "reported", and a mismatch prints both plans. EXPECT rather than ASSERT lets the remaining
    // rows run.
    EXPECT_EQ(describe(plan_checkout(seen)), c.plan) << c.what;
  }
}

}  // namespace
}  // namespace vorn
