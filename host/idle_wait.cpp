#include "host/idle_wait.h"

#include <chrono>

namespace host {

void IdleWait::WaitForEvent(std::uint64_t seen, std::uint32_t limit_ms) {
  std::unique_lock lock(mutex_);
  // Announced before the count is looked at, so an event counted after the
  // look is sure to notify.
  waiting_.store(true);
  wake_.wait_for(lock, std::chrono::milliseconds(limit_ms), [&] { return machine_.events() != seen; });
  waiting_.store(false);
}

void IdleWait::EventHappened() {
  if (!waiting_.load()) return;
  std::lock_guard lock(mutex_);
  wake_.notify_all();
}

}  // namespace host
