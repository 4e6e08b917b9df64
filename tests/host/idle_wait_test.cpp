// The host's idle wait: an event on another thread ends a wait, an event
// that came before the wait is not slept through, and the limit ends a wait
// that no event ends. Bounds are generous: these are outcomes, not speeds.

#include "host/idle_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "machine/machine.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Far longer than any of these waits may take.
constexpr std::uint32_t kLongLimitMs = 20'000;
constexpr auto kGenerous = 5s;

class IdleWaitTest : public ::testing::Test {
 protected:
  IdleWaitTest() { machine_.SetIdleWaiter(&idle_); }
  ~IdleWaitTest() override { machine_.SetIdleWaiter(nullptr); }

  machine::Machine machine_{80, 25};
  host::IdleWait idle_{machine_};
};

TEST_F(IdleWaitTest, AnEventOnAnotherThreadEndsTheWait) {
  const std::uint64_t seen = machine_.events();
  std::atomic<bool> returned{false};
  std::thread sleeper([&] {
    idle_.WaitForEvent(seen, kLongLimitMs);
    returned.store(true);
  });
  // Events keep coming until the wait has ended, so that one that came
  // before the sleeper went to sleep does not decide the test.
  const Clock::time_point start = Clock::now();
  while (!returned.load() && Clock::now() - start < kGenerous) {
    std::this_thread::sleep_for(20ms);
    machine_.RaiseBreakSignal();
  }
  sleeper.join();
  EXPECT_LT(Clock::now() - start, kGenerous);
}

TEST_F(IdleWaitTest, AnEventBeforeTheWaitIsNotSleptThrough) {
  const std::uint64_t seen = machine_.events();
  machine_.RaiseBreakSignal();
  const Clock::time_point start = Clock::now();
  idle_.WaitForEvent(seen, kLongLimitMs);
  EXPECT_LT(Clock::now() - start, kGenerous);
}

TEST_F(IdleWaitTest, TheLimitEndsAWaitWithoutEvents) {
  const Clock::time_point start = Clock::now();
  idle_.WaitForEvent(machine_.events(), 30);
  // Seconds taken for milliseconds, or no limit at all, would stay far longer.
  EXPECT_LT(Clock::now() - start, kGenerous);
}

}  // namespace
