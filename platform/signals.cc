/*
 * Blocks termination signals by saving and restoring the signal mask; ignores SIGXFSZ
 * process-wide.
 */
#include "platform/signals.h"

namespace plat {

HoldSignals::HoldSignals() {
  sigset_t hold;
  sigemptyset(&hold);
  sigaddset(&hold, SIGINT);
  sigaddset(&hold, SIGTERM);
  sigaddset(&hold, SIGHUP);
  held_ = sigprocmask(SIG_BLOCK, &hold, &old_) == 0;
}

HoldSignals::~HoldSignals() {
  // Restoring the saved mask, rather than unblocking, keeps an outer hold intact.
  if (held_) sigprocmask(SIG_SETMASK, &old_, nullptr);
}

void ignore_file_size_signal() { signal(SIGXFSZ, SIG_IGN); }

}  // namespace plat
