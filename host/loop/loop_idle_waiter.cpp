#include "host/loop/loop_idle_waiter.h"

#include <algorithm>

namespace host {

void LoopIdleWaiter::WaitForEvent(std::uint64_t seen, std::uint32_t limit_ms) {
  std::optional<LoopClock::time_point> until;
  if (limit_ms != machine::kNoWaitLimit) until = LoopClock::now() + std::chrono::milliseconds(limit_ms);
  loop_.ProgramIdles();
  while (machine_.events() == seen) {
    // A wait asked for from inside a round (a handler that idles) cannot
    // wait here: the round it interrupted goes on.
    if (!loop_.RunOnce(until)) return;
    if (until && LoopClock::now() >= *until) return;
  }
  next_look_ = LoopClock::now() + kLookInterval;
}

void LoopIdleWaiter::Settle() {
  loop_.ProgramIdles();
  loop_.RunDue();
}

void LoopIdleWaiter::LookForEvents() {
  const bool poked = loop_.TakePoke();
  // The program polls the keyboard hundreds of times before it idles: the
  // clock is read at every kLooksPerClockRead-th look only, unless poked.
  if (!poked && ++looks_since_clock_ < kLooksPerClockRead) return;
  looks_since_clock_ = 0;
  const LoopClock::time_point now = LoopClock::now();
  if (!poked && now < next_look_) {
    const std::optional<LoopClock::time_point> due = loop_.next_deadline();
    if (!due || now < *due) return;
  }
  loop_.RunOnce(now);
  next_look_ = now + kLookInterval;
}

std::uint64_t LoopIdleWaiter::NowMs() const {
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(LoopClock::now().time_since_epoch());
  return static_cast<std::uint64_t>(since.count());
}

}  // namespace host
