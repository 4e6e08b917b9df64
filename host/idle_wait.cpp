#include "host/idle_wait.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <climits>

#include "host/posix/timespec.h"

namespace host {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "the futex word must be a plain 32-bit word");

void IdleWait::WaitForEvent(std::uint64_t seen, std::uint32_t limit_ms) {
  const std::uint32_t word = wakes_.load();
  // Announced before the count is looked at, so an event counted after the
  // look is sure to wake.
  waiting_.store(true);
  if (machine_.events() == seen) {
    const timespec limit = ToTimespec(std::chrono::milliseconds(limit_ms));
    // Returns on a wake, the limit, a signal or a word already moved; the
    // caller looks again in every case.
    ::syscall(SYS_futex, &wakes_, FUTEX_WAIT_PRIVATE, word, &limit, nullptr, 0);
  }
  waiting_.store(false);
}

std::uint64_t IdleWait::NowMs() const {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000;
}

void IdleWait::EventHappened() {
  if (!waiting_.exchange(false)) return;
  wakes_.fetch_add(1);
  ::syscall(SYS_futex, &wakes_, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace host
