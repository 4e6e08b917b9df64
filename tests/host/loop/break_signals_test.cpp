#include "host/loop/break_signals.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include "machine/machine.h"

namespace {

bool Blocked(int signal_number) {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, signal_number) == 1;
}

// At the end of the process the break signals are given back before
// anything waits for a reader, so that a SIGTERM then ends the process;
// one that came before is taken, not acted on.
TEST(BreakSignals, ReleaseTakesWhatCameAndPutsTheMaskBack) {
  ASSERT_FALSE(Blocked(SIGTERM));
  machine::Machine pc(80, 25);
  host::BreakSignals signals(pc);
  ASSERT_TRUE(signals.valid());
  EXPECT_TRUE(Blocked(SIGTERM));
  EXPECT_TRUE(Blocked(SIGINT));
  ASSERT_EQ(pthread_kill(pthread_self(), SIGTERM), 0);  // waits, blocked
  signals.Release();
  // Still running: the SIGTERM that came meanwhile was taken.
  EXPECT_FALSE(Blocked(SIGTERM));
  EXPECT_FALSE(Blocked(SIGINT));
  EXPECT_FALSE(Blocked(SIGHUP));
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGTERM), 0);
  EXPECT_FALSE(signals.valid());
}

}  // namespace
