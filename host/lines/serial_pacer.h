#pragma once
// The pace at which received characters go on to the UART: no faster than
// the line rate over time, yet without a sleep per character when the
// device keeps to the line rate.
//
// A character is due when it would have finished crossing the line. The
// schedule is tied to when characters were read from the host device, not
// to when they were handed on: a chunk that a USB adapter or a pty hands
// over at once had been crossing the line for a while, so its characters
// are back-dated, one character time apart, ending at the read. A late
// wake-up therefore costs nothing later, and a steady stream at the line
// rate goes on chunk by chunk. Back-dating reaches back at most a burst, and
// the schedule never trails the present by more than a burst, so a backlog
// goes on at the line rate after its first burst.
//
// The line is timed as a receiver would take it: a sender up to 2% fast
// still gets through, as it does to a real UART. That margin also lets the
// schedule make up a stall when the device sends at the full line rate.
//
// A line-rate multiplier runs the line N times faster than the divisor and
// framing say; the headroom bench measures with it how far beyond the line
// rate the program keeps up, losing bytes where the system itself drops
// them: at its 128-byte queue.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>

namespace host {

struct PacerSettings {
  // Characters handed on back to back before the line rate holds them.
  int burst = 16;
  // The line runs this many times faster than its settings say.
  int line_rate_multiplier = 1;
};

class LinePacer {
 public:
  using Clock = std::chrono::steady_clock;

  // Characters handed on in one wake-up when the line is behind.
  static constexpr std::size_t kBatch = 8;
  // How many character times early a character may go: the read time of a
  // chunk carries the reading thread's wake-up jitter, which must not cost
  // a sleep of its own.
  static constexpr int kEarly = 2;

  explicit LinePacer(PacerSettings settings)
      : burst_(std::max(settings.burst, 1)), multiplier_(std::max(settings.line_rate_multiplier, 1)) {}

  // The shortest time one character may take on the line at its rate.
  static constexpr std::chrono::nanoseconds Step(std::chrono::nanoseconds character_time) {
    return character_time - character_time / 50;
  }

  // Characters were read from the device at `at`.
  void Arrived(Clock::time_point at) { arrived_ = at; }

  // Whether the first of `waiting` characters (at least one) may go on at
  // `now`, the line's settings making a character take character_time: if
  // so it counts as gone and the answer is empty; if not, the time to look
  // again, when a few characters may go together.
  std::optional<Clock::time_point> Take(std::size_t waiting, Clock::time_point now,
                                        std::chrono::nanoseconds character_time) {
    const std::chrono::nanoseconds step = Step(character_time / multiplier_);
    const auto reach = static_cast<std::chrono::nanoseconds::rep>(
        std::min<std::size_t>(waiting, static_cast<std::size_t>(burst_)) - 1);
    // Never less than a batch: the wait for a batch is lateness of our own.
    const auto trail = static_cast<std::chrono::nanoseconds::rep>(std::max<std::size_t>(burst_, kBatch) - 1);
    const Clock::time_point due = std::max({last_due_ + step, arrived_ - reach * step, now - trail * step});
    const Clock::time_point ready = due - kEarly * step;
    if (ready <= now) {
      last_due_ = due;
      return std::nullopt;
    }
    const auto more = static_cast<std::chrono::nanoseconds::rep>(std::clamp<std::size_t>(waiting, 1, kBatch) - 1);
    return ready + more * step;
  }

 private:
  int burst_;
  int multiplier_;
  Clock::time_point arrived_{};
  Clock::time_point last_due_{};
};

}  // namespace host
