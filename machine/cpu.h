#pragma once
// The processor as the system's code sees it: the interrupt flag, the
// interrupt vector table and the delivery of hardware interrupts.
//
// The interrupt flag is one lock. "Interrupts disabled" means the thread
// holds it: the program's thread inside a masked region, or whichever thread
// runs an interrupt handler. A hardware interrupt is delivered on the thread
// that raised the request line, once the flag is free; a thread that raises a
// line while it holds the flag itself gets the interrupt when it enables.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "machine/pic8259.h"

namespace machine {

// What an interrupt vector points at.
using InterruptHandler = void (*)();

class Cpu {
 public:
  explicit Cpu(Pic8259& pic);
  Cpu(const Cpu&) = delete;
  Cpu& operator=(const Cpu&) = delete;

  // CLI and STI. Disabling twice is disabling once; enabling releases the
  // flag only for the thread that holds it, then takes pending interrupts.
  void DisableInterrupts();
  void EnableInterrupts();
  // Inline: every look of the keyboard poll asks.
  bool InterruptsDisabledHere() const { return owner_.load() == std::this_thread::get_id(); }

  InterruptHandler GetVector(std::uint8_t vector) const;
  void SetVector(std::uint8_t vector, InterruptHandler handler);

  // Runs the handlers of pending hardware interrupts on this thread, each
  // with the flag held, unless this thread has interrupts disabled.
  void ServiceInterrupts();

  // A software interrupt or processor fault: the vector's handler runs now,
  // on this thread, with the flag held. An empty vector does nothing.
  void Interrupt(std::uint8_t vector);

  // Hardware interrupts delivered so far.
  std::uint64_t interrupts_delivered() const { return delivered_.load(); }

  // Called after each delivered hardware interrupt (the host's idle wake).
  void SetDeliveryListener(std::function<void()> listener);

 private:
  void TakeFlag();
  void ReleaseFlag();

  Pic8259& pic_;
  std::mutex flag_;
  std::atomic<std::thread::id> owner_{};
  std::array<std::atomic<InterruptHandler>, 256> vectors_{};
  std::atomic<std::uint64_t> delivered_{0};
  std::function<void()> delivery_listener_;
};

}  // namespace machine
