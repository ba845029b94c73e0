// Holding off the signals that would cut a write short.
#include "platform/signals.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

namespace {

// In a child: a SIGINT, SIGTERM or SIGHUP that comes while HoldSignals
// lives does not stop the process there; it is delivered when the object
// goes.
TEST(HoldSignalsTest, SignalsWaitUntilTheHoldEnds) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      signal(sig, SIG_DFL);
      {
        plat::HoldSignals hold;
        kill(getpid(), sig);
        // Still alive here, where a write that must be whole would go: a
        // signal that came through would have ended the process before.
        if (write(fds[1], "x", 1) != 1) _exit(3);
      }
      // Leaving the block lets the signal in; reaching this line would mean
      // it was lost.
      _exit(7);
    }
    close(fds[1]);
    char c = 0;
    EXPECT_EQ(read(fds[0], &c, 1), 1) << "the signal came through the hold";
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the signal was lost";
    EXPECT_EQ(WTERMSIG(status), sig);
  }
}

TEST(HoldSignalsTest, FileSizeSignalIsIgnored) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_DFL);
    plat::ignore_file_size_signal();
    raise(SIGXFSZ);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
