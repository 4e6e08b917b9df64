#pragma once
// The pace at which received characters go on to the UART: no faster than
// the line rate over time, but a short burst back to back, so that a chunk
// that arrived at once (as USB adapters and ptys hand input on) does not
// cost a sleep per character. A token bucket in the form of a theoretical
// arrival time: the time the line would be free had every character so far
// taken a full character time.

#include <chrono>

namespace host {

class LinePacer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LinePacer(int burst) : burst_(burst < 1 ? 1 : burst) {}

  // The earliest time the next character may go; at or before now, it may
  // go now.
  Clock::time_point NextAllowed(std::chrono::nanoseconds character_time) const {
    return line_free_ - (burst_ - 1) * character_time;
  }

  // A character went at now.
  void Sent(Clock::time_point now, std::chrono::nanoseconds character_time) {
    line_free_ = (line_free_ > now ? line_free_ : now) + character_time;
  }

 private:
  int burst_;
  Clock::time_point line_free_{};
};

}  // namespace host
