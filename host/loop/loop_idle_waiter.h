#pragma once
// The stand-in PC's idle wait and its looks for events, over the host's one
// loop. When the program idles, its thread waits in the loop until an event
// (a byte handed to a UART and its interrupt taken, a key, a break signal)
// or the time the idle handler asks for; nothing else wakes it, and an idle
// program with nothing due makes no system call at all. Where the program
// touches the PC while busy, a look runs one round without waiting, at most
// every kLookInterval or when a source's deadline has come.

#include <chrono>
#include <cstdint>
#include <optional>

#include "host/loop/event_loop.h"
#include "machine/idle_waiter.h"
#include "machine/machine.h"

namespace host {

class LoopIdleWaiter final : public machine::IdleWaiter {
 public:
  // How often a busy program's looks poll the descriptors, and how many
  // looks go by between two readings of the clock: a look takes some 0.1 us
  // in the keyboard poll that makes most of them, so the clock is still
  // read every few microseconds there, far within the interval, while a
  // read of it costs as much as a dozen looks.
  static constexpr std::chrono::microseconds kLookInterval{1000};
  static constexpr int kLooksPerClockRead = 32;

  explicit LoopIdleWaiter(const machine::Machine& machine) : machine_(machine) {}
  LoopIdleWaiter(const LoopIdleWaiter&) = delete;
  LoopIdleWaiter& operator=(const LoopIdleWaiter&) = delete;

  EventLoop& loop() { return loop_; }

  void WaitForEvent(std::uint64_t seen, std::uint32_t limit_ms) override;
  void LookForEvents() override;
  void Settle() override;
  std::uint64_t NowMs() const override;

 private:
  const machine::Machine& machine_;
  EventLoop loop_;
  LoopClock::time_point next_look_{};
  int looks_since_clock_ = 0;
};

}  // namespace host
