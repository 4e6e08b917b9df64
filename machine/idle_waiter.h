#pragma once
// The host's loop as the machine sees it: where the machine waits when the
// program has nothing to do, and the quick look for events it takes where
// the program touches the PC.

#include <cstdint>

namespace machine {

// A wait without a limit of its own.
inline constexpr std::uint32_t kNoWaitLimit = 0xFFFFFFFF;

class IdleWaiter {
 public:
  virtual ~IdleWaiter() = default;
  // Returns once the machine's event count differs from seen, or after
  // limit_ms (kNoWaitLimit: none).
  virtual void WaitForEvent(std::uint64_t seen, std::uint32_t limit_ms) = 0;
  // The program is about to idle: what is due at once (the screen it just
  // wrote) is done before the idle handler's work, which may take a while
  // (a file written out and made durable).
  virtual void Settle() {}
  // A look for events that never waits, at the points where the program
  // touches the PC (port input and output, enabling interrupts, the keyboard
  // and file services), so a busy program still gets its bytes on time.
  // Called with interrupts enabled on the program's thread only, often: it
  // must cost next to nothing while nothing is due.
  virtual void LookForEvents() {}
  // A steady clock in milliseconds, for the work done while the machine idles.
  virtual std::uint64_t NowMs() const = 0;
  // The event count has moved on: wake a waiter on another thread.
  virtual void EventHappened() {}
};

}  // namespace machine
