#include "host/lines/sim/sim_device.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "host/base/timespec.h"

namespace host {

Result<std::unique_ptr<SimulatedThermometer>> SimulatedThermometer::Start(
    std::uint64_t seed, std::chrono::milliseconds interval) {
  UniqueFd timer(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  if (timer.get() < 0) return ErrorFromErrno("cannot start", "the simulated thermometer", errno);
  return std::make_unique<SimulatedThermometer>(StartKey{}, std::move(timer), seed, interval);
}

SimulatedThermometer::SimulatedThermometer(StartKey, UniqueFd timer, std::uint64_t seed,
                                           std::chrono::milliseconds interval)
    : timer_(std::move(timer)), thermometer_(seed), interval_(std::max(interval, std::chrono::milliseconds(1))) {
  next_due_ = Clock::now() + interval_;
  Arm(next_due_);
}

// steady_clock is CLOCK_MONOTONIC on Linux, so its time points arm the timer as they are.
void SimulatedThermometer::Arm(Clock::time_point when) {
  itimerspec spec{};
  // An absolute time already past fires at once; zero would disarm instead.
  spec.it_value = ToTimespec(std::max<std::chrono::nanoseconds>(when.time_since_epoch(), std::chrono::nanoseconds(1)));
  ::timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &spec, nullptr);
}

DeviceTransfer SimulatedThermometer::Read(std::span<std::uint8_t> into) {
  std::uint64_t expirations = 0;
  [[maybe_unused]] const ssize_t cleared = ::read(timer_.get(), &expirations, sizeof expirations);

  const Clock::time_point now = Clock::now();
  if (now - next_due_ >= kMostReadingsBehind * interval_) {
    next_due_ = now - (kMostReadingsBehind - 1) * interval_;
  }
  while (next_due_ <= now) {
    for (char c : FormatReading(thermometer_.Next())) pending_.push_back(static_cast<std::uint8_t>(c));
    pending_.push_back('\r');
    next_due_ += interval_;
  }

  const std::size_t count = std::min(into.size(), pending_.size());
  std::copy_n(pending_.begin(), count, into.begin());
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(count));
  // What is left stays readable at once; otherwise the next reading wakes the reader.
  Arm(pending_.empty() ? next_due_ : Clock::time_point{});
  return {count, false};
}

}  // namespace host
