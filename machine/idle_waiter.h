#pragma once
// Where the machine waits when the program has nothing to do, as the host
// provides it.

#include <cstdint>

namespace machine {

class IdleWaiter {
 public:
  virtual ~IdleWaiter() = default;
  // Returns once the machine's event count differs from seen, or after limit.
  virtual void WaitForEvent(std::uint64_t seen, std::uint32_t limit_ms) = 0;
  // A steady clock in milliseconds, for the work done while the machine idles.
  virtual std::uint64_t NowMs() const = 0;
  // The event count has moved on: wake a waiter.
  virtual void EventHappened() = 0;
};

}  // namespace machine
