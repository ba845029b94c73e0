#include "cmd/revget/checkout_plan.h"

namespace vorn {

namespace {

CheckoutPlan refuse(Refusal why, int error_number) {
  CheckoutPlan plan;
  plan.action = CheckoutAction::kRefuse;
  plan.refusal = why;
  plan.refusal_errno = error_number;
  return plan;
}

// Which attributes the new file gets.  Root and the version's owner give
// it the recorded ones.  Anyone else gets what writing the file in place
// would have given: an existing file keeps its group and bits, a new one
// has the creation mode.  Only read allowed takes the write bits in every
// case; a mode that cannot be given is then reported, since the file would
// stay writable.
void plan_attributes(const CheckoutSeen& seen, CheckoutPlan* plan) {
  if (seen.uid == 0 || seen.uid == seen.record_uid) {
    plan->owner = OwnerRule::kRecorded;
    plan->mode = seen.record_mode & ~plan->strip;
    plan->set_uid = seen.record_uid;
    plan->set_gid = seen.record_gid;
    plan->chmod_reported = true;
    return;
  }
  plan->chmod_reported = plan->strip != 0;
  if (plan->action == CheckoutAction::kOverwrite) {
    plan->owner = OwnerRule::kKeepGroup;
    plan->mode = seen.mode & ~plan->strip;
    plan->set_gid = seen.gid;
  } else {
    plan->owner = OwnerRule::kCreator;
    plan->mode = (0666 & ~seen.umask) & ~plan->strip;
  }
}

// Where a moved-aside text goes, given what is at "<path>.old" and the
// first free "<path>.old.N".
void plan_backup(EarlierBackup earlier, int first_free_n, CheckoutPlan* plan) {
  plan->earlier_moves = earlier == EarlierBackup::kMovable;
  plan->earlier_to = plan->earlier_moves ? first_free_n : 0;
  // An earlier backup that stays keeps "<path>.old"; the text takes the
  // first free "<path>.old.N" beside it.
  plan->backup_n = earlier == EarlierBackup::kStays ? first_free_n : 0;
}

}  // namespace

CheckoutPlan plan_checkout(const CheckoutSeen& seen) {
  if (!marker_allows_checkout(seen.access)) return refuse(Refusal::kMarker, 0);
  if (seen.to_stdout) {
    CheckoutPlan plan;
    plan.action = CheckoutAction::kPrint;
    return plan;
  }
  // Whether a file is there is unknown: nothing may be written over it.
  if (seen.stat_errno != 0) return refuse(Refusal::kOpen, seen.stat_errno);

  CheckoutPlan plan;
  plan.strip = seen.access == kAccessRead ? uint32_t{0222} : uint32_t{0};
  if (!seen.exists) {
    plan.action = CheckoutAction::kCreate;
  } else {
    switch (seen.state) {
      case WorkingState::kFresh:
        plan.action = CheckoutAction::kFresh;
        plan.fresh_chmod = !seen.dry_run && (seen.mode & plan.strip) != 0;
        plan.fresh_mode = seen.mode & ~plan.strip;
        return plan;
      case WorkingState::kInVersion:
        plan.action = CheckoutAction::kOverwrite;
        // A file that stays where it is must be one we could have
        // written in place.
        if (seen.write_errno != 0) return refuse(Refusal::kOpen, seen.write_errno);
        break;
      case WorkingState::kInNoVersion:
        // Moving aside needs a directory this user may write; without one
        // the check-out ends here (-n; the real run finds out by trying).
        if (seen.dry_run && seen.create_errno != 0) return refuse(Refusal::kRename, seen.create_errno);
        plan.action = CheckoutAction::kMoveAside;
        plan_backup(seen.earlier, seen.first_free_n, &plan);
        break;
    }
  }
  // -n: the directory must take the new file.
  if (seen.dry_run && seen.create_errno != 0) return refuse(Refusal::kOpen, seen.create_errno);
  plan_attributes(seen, &plan);
  return plan;
}

}  // namespace vorn
