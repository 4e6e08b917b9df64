#pragma once
// The machine's idle wait on the host: the program's thread sleeps on a
// condition variable until the machine's event count moves or the limit
// passes. Waking costs an event only while somebody waits.

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "machine/dos_services.h"
#include "machine/machine.h"

namespace host {

class IdleWait final : public machine::IdleWaiter {
 public:
  explicit IdleWait(const machine::Machine& machine) : machine_(machine) {}

  void WaitForEvent(std::uint64_t seen, std::uint32_t limit_ms) override;
  void EventHappened() override;

 private:
  const machine::Machine& machine_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<bool> waiting_{false};
};

}  // namespace host
