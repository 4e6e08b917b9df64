// The break signals as a source of the loop: SIGINT, SIGTERM and SIGHUP,
// blocked and read from the signalfd, become the stand-in PC's break
// signal; SIGWINCH goes to the listener; at the end nothing taken acts
// again and the mask is as found.

#include "host/loop/break_signals.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include "machine/machine.h"
#include "tests/support/wait_until.h"

namespace {

using host::LoopClock;

int dos_breaks = 0;
void CountDosBreak() { ++dos_breaks; }

volatile sig_atomic_t handled = 0;
void CountHandled(int) { handled = handled + 1; }

bool Blocked(int signal_number) {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, signal_number) == 1;
}

class BreakSignalsTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    dos_breaks = 0;
    machine_.cpu.SetVector(machine::kDosBreakVector, &CountDosBreak);
  }
  machine::Machine machine_;
};

// The loop waits without a limit: only the signal's descriptor ends it.
TEST_P(BreakSignalsTest, ASignalBecomesTheMachinesBreak) {
  host::BreakSignals signals(machine_);
  ASSERT_TRUE(signals.valid()) << signals.error_number();
  host::EventLoop loop;
  loop.Add(signals);
  const std::uint64_t seen = machine_.events();
  ASSERT_EQ(raise(GetParam()), 0);
  ASSERT_TRUE(loop.RunOnce(std::nullopt));
  EXPECT_NE(machine_.events(), seen);
  // Acted on at the program's next service, on its own thread.
  machine_.CheckBreakSignal();
  EXPECT_EQ(dos_breaks, 1);
  loop.Remove(signals);
}

INSTANTIATE_TEST_SUITE_P(Breaks, BreakSignalsTest, ::testing::Values(SIGINT, SIGTERM, SIGHUP));

TEST(BreakSignalsResizeTest, AResizedWindowGoesToTheListenerAndIsNoBreak) {
  machine::Machine machine;
  host::BreakSignals signals(machine);
  ASSERT_TRUE(signals.valid());
  int resized = 0;
  signals.SetResizeListener([&] { ++resized; });
  host::EventLoop loop;
  loop.Add(signals);
  const std::uint64_t seen = machine.events();
  ASSERT_EQ(raise(SIGWINCH), 0);
  ASSERT_TRUE(loop.RunOnce(std::nullopt));
  EXPECT_EQ(resized, 1);
  EXPECT_EQ(machine.events(), seen);
  loop.Remove(signals);
}

// A signal that came after the loop's last look is taken when the source
// ends, so unblocking it does not let it act again; the mask is as found.
TEST(BreakSignalsEndTest, ASignalLeftUnreadDoesNotActOnceUnblocked) {
  struct sigaction counting {};
  counting.sa_handler = CountHandled;
  sigemptyset(&counting.sa_mask);
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGINT, &counting, &before), 0);
  handled = 0;
  ASSERT_FALSE(Blocked(SIGINT));
  {
    machine::Machine machine;
    host::BreakSignals signals(machine);
    ASSERT_TRUE(signals.valid());
    EXPECT_TRUE(Blocked(SIGINT));
    ASSERT_EQ(raise(SIGINT), 0);
  }
  EXPECT_FALSE(Blocked(SIGINT));
  EXPECT_EQ(handled, 0);
  sigaction(SIGINT, &before, nullptr);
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

// A break signal after the release, while the process waits for the last
// readers of its output, ends it at once with the exit code of the way out
// under way, not by the signal's default ending; 255, a break signal's own
// code, when no way out set one.
TEST(BreakSignals, ASignalAfterTheReleaseEndsWithTheWayOutsCode) {
  const struct {
    std::optional<std::uint8_t> way_out;
    int signal_number;
    int expected;
  } cases[] = {{0, SIGTERM, 0}, {5, SIGINT, 5}, {std::nullopt, SIGHUP, 255}};
  for (const auto& c : cases) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      machine::Machine pc(80, 25);
      host::BreakSignals signals(pc);
      if (!signals.valid()) ::_exit(90);
      if (c.way_out) host::SetEndingExitCode(*c.way_out);
      signals.Release();
      raise(c.signal_number);
      ::_exit(91);  // the signal did not end the process
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), c.expected) << strsignal(c.signal_number);
  }
}

}  // namespace
