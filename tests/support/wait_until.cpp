/*
 * Polls a condition on the calling thread, sleeping ever longer between tries.
 */
#include "tests/support/wait_until.h"

#include <algorithm>
#include <thread>

namespace testsupport {

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  constexpr std::chrono::microseconds kLongestPause = 20ms;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::chrono::microseconds pause = 100us;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    // The pause is not trimmed to the deadline, so a timeout may be reported up to one pause late.
    std::this_thread::sleep_for(pause);
    // Doubles from 100 us to 12.8 ms, then stays at 20 ms instead of 25.6.
    pause = std::min(pause * 2, kLongestPause);
  }
  return true;
}

}  // namespace testsupport
