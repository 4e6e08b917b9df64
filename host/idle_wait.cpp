#include "host/idle_wait.h"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <chrono>

#include "host/base/timespec.h"

namespace host {

void IdleWait::WaitOnLines(const std::vector<SerialBridge*>& lines) {
  lines_.fill(nullptr);
  std::copy_n(lines.begin(), std::min(lines.size(), lines_.size()), lines_.begin());
}

void IdleWait::WaitForEvent(std::uint64_t seen, std::uint32_t limit_ms) {
  // Announced before the count is looked at, so an event counted after the
  // look is sure to wake.
  waiting_.store(true);
  if (machine_.events() != seen) {
    waiting_.store(false);
    return;
  }
  using Clock = SerialBridge::Clock;
  const Clock::time_point now = Clock::now();
  Clock::time_point until =
      now + std::chrono::milliseconds(wake_.valid() ? limit_ms : std::min(limit_ms, kUnwokenLimitMs));

  std::array<pollfd, 1 + kSerialPortCount> fds{};
  std::array<std::optional<SerialBridge::IdleWatch>, kSerialPortCount> watches{};
  fds[0] = {wake_.fd(), POLLIN, 0};
  nfds_t count = 1;
  // The handlers of bytes taken here run on this thread: only with
  // interrupts enabled, as anywhere a hardware interrupt is taken.
  if (!machine_.cpu.InterruptsDisabledHere()) {
    for (std::size_t i = 0; i < lines_.size(); ++i) {
      if (lines_[i] == nullptr) continue;
      watches[i] = lines_[i]->WatchFromIdleWait();
      if (!watches[i]) continue;
      fds[count++] = {watches[i]->descriptor, POLLIN, 0};
      if (watches[i]->until) until = std::min(until, *watches[i]->until);
    }
  }

  const timespec limit = ToTimespec(until - now);
  // Returns on a wake, a line, the limit or a signal; the caller looks again
  // in every case.
  ::ppoll(fds.data(), count, &limit, nullptr);
  waiting_.store(false);
  if (fds[0].revents & POLLIN) wake_.Clear();

  nfds_t at = 1;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (watches[i]) lines_[i]->ReturnFromIdleWait(*watches[i], fds[at++].revents);
  }
}

std::uint64_t IdleWait::NowMs() const {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000;
}

void IdleWait::EventHappened() {
  if (!waiting_.exchange(false)) return;
  wake_.Signal();
}

}  // namespace host
