#include "machine/cpu.h"

#include <utility>

namespace machine {

namespace {

// Some microseconds of spinning, up to a hundred on processors with a slow
// pause instruction.
constexpr int kSpinsBeforeSleep = 2000;

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace

Cpu::Cpu(Pic8259& pic) : pic_(pic) {
  pic_.SetOutputListener([this] { ServiceInterrupts(); });
}

void Cpu::SetDeliveryListener(std::function<void()> listener) {
  delivery_listener_ = std::move(listener);
}

void Cpu::TakeFlag() {
  // A handler or a masked region holds the flag for microseconds: a thread
  // that finds it taken spins a moment first, since one that sleeps may
  // take far longer to be woken than the holder takes.
  bool taken = flag_.try_lock();
  for (int spin = 0; !taken && spin < kSpinsBeforeSleep; ++spin) {
    CpuRelax();
    taken = flag_.try_lock();
  }
  if (!taken) flag_.lock();
  owner_.store(std::this_thread::get_id());
}

void Cpu::ReleaseFlag() {
  owner_.store(std::thread::id{});
  flag_.unlock();
}

void Cpu::DisableInterrupts() {
  if (!InterruptsDisabledHere()) TakeFlag();
}

void Cpu::EnableInterrupts() {
  if (InterruptsDisabledHere()) ReleaseFlag();
  ServiceInterrupts();
}

InterruptHandler Cpu::GetVector(std::uint8_t vector) const {
  return vectors_[vector].load();
}

void Cpu::SetVector(std::uint8_t vector, InterruptHandler handler) {
  vectors_[vector].store(handler);
}

void Cpu::ServiceInterrupts() {
  if (InterruptsDisabledHere()) return;  // taken when this thread enables
  while (pic_.OutputActive()) {
    TakeFlag();
    const auto vector = pic_.Acknowledge();  // another thread may have taken it meanwhile
    if (vector) {
      if (InterruptHandler handler = vectors_[*vector].load()) {
        handler();
      } else {
        // An empty vector acts as a handler that only ends the interrupt.
        pic_.WritePort(Pic8259::kCommandPort, Pic8259::kNonSpecificEoi);
      }
      ++delivered_;
    }
    if (InterruptsDisabledHere()) ReleaseFlag();  // a handler may have enabled itself
    if (vector && delivery_listener_) delivery_listener_();
  }
}

void Cpu::Interrupt(std::uint8_t vector) {
  const bool was_disabled = InterruptsDisabledHere();
  if (!was_disabled) TakeFlag();
  if (InterruptHandler handler = vectors_[vector].load()) handler();
  // A handler may have enabled interrupts itself (one that ends the program does).
  if (!was_disabled && InterruptsDisabledHere()) ReleaseFlag();
}

}  // namespace machine
