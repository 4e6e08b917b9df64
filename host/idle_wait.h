#pragma once
// The machine's idle wait on the host: the program's thread sleeps on a
// futex until the machine's event count moves or the limit passes. Waking
// costs an event only while somebody waits, and only the first event of a
// wait: the rest of a burst of interrupts finds nobody to wake.

#include <atomic>
#include <cstdint>

#include "machine/idle_waiter.h"
#include "machine/machine.h"

namespace host {

class IdleWait final : public machine::IdleWaiter {
 public:
  explicit IdleWait(const machine::Machine& machine) : machine_(machine) {}

  void WaitForEvent(std::uint64_t seen, std::uint32_t limit_ms) override;
  void EventHappened() override;
  std::uint64_t NowMs() const override;

 private:
  const machine::Machine& machine_;
  // The futex word: moved by each wake, so a wake that comes between the
  // look at the count and the sleep makes the sleep return at once.
  std::atomic<std::uint32_t> wakes_{0};
  std::atomic<bool> waiting_{false};
};

}  // namespace host
