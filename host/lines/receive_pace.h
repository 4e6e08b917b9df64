#pragma once
// The pace at which received characters go on to the UART: never faster
// than the line could have carried them.
//
// The line's clock starts where the kernel was last found empty: the bytes
// it holds since then crossed the line one character time apart, so that
// many are due at once however long nobody read them (a program stopped
// for seconds, or a machine too busy to run it, catches up at once), and a
// chunk that a USB adapter or a pty hands over together is due together.
// Once the program is current again, a device that writes faster than the
// line is held to the line rate.
//
// The line is timed as a receiver would take it: a sender up to 2% fast
// still gets through, as it does to a real UART. A line-rate multiplier runs
// the line N times faster than its settings say; the headroom bench
// measures with it how far beyond the line rate the program keeps up.

#include <algorithm>
#include <chrono>
#include <cstddef>

namespace host {

struct PacerSettings {
  // The line runs this many times faster than its settings say.
  int line_rate_multiplier = 1;
};

class ReceivePace {
 public:
  using Clock = std::chrono::steady_clock;

  // The most the clock may trail the present: about what a kernel holds for
  // a serial line (a tty's buffers), so a network peer whose socket holds
  // megabytes is not taken as a backlog of hours.
  static constexpr std::size_t kMostBehind = 64 * 1024;

  explicit ReceivePace(PacerSettings settings) : multiplier_(std::max(settings.line_rate_multiplier, 1)) {}

  // The shortest time one character may take at the line's rate.
  std::chrono::nanoseconds Step(std::chrono::nanoseconds character_time) const {
    const std::chrono::nanoseconds at_rate = character_time / multiplier_;
    return std::max(at_rate - at_rate / 50, std::chrono::nanoseconds(1));
  }

  // How many characters may go on at `now`.
  std::size_t Allowed(Clock::time_point now, std::chrono::nanoseconds character_time) const {
    const std::chrono::nanoseconds step = Step(character_time);
    const Clock::time_point line = std::max(line_, now - step * static_cast<long>(kMostBehind));
    if (line >= now) return 0;
    return static_cast<std::size_t>((now - line) / step);
  }

  // When `count` more characters may go on.
  Clock::time_point When(std::size_t count, std::chrono::nanoseconds character_time) const {
    return line_ + Step(character_time) * static_cast<long>(count);
  }

  // `count` characters were taken from the kernel at `now`.
  void Took(std::size_t count, Clock::time_point now, std::chrono::nanoseconds character_time) {
    const std::chrono::nanoseconds step = Step(character_time);
    line_ = std::max(line_, now - step * static_cast<long>(kMostBehind)) + step * static_cast<long>(count);
  }

  // The kernel held nothing more at `now`: the next character crosses the
  // line after it.
  void FoundEmpty(Clock::time_point now) { line_ = std::max(line_, now); }

 private:
  int multiplier_;
  Clock::time_point line_{};
};

}  // namespace host
