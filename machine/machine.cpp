#include "machine/machine.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>

namespace machine {

namespace {
Machine* current_machine = nullptr;
}

Machine& Current() {
  assert(current_machine != nullptr);
  return *current_machine;
}

void SetCurrent(Machine* machine) { current_machine = machine; }

Machine::Machine(int columns, int rows)
    : cpu(pic), video(columns, rows), pic_ports_(bus.Attach(Pic8259::kCommandPort, Pic8259::kMaskPort, pic)) {
  cpu.SetDeliveryListener([this] { CountEvent(); });
}

DosServices& Machine::dos() {
  if (dos_ == nullptr) {
    std::fputs("machine: no operating-system services wired\n", stderr);
    std::abort();
  }
  return *dos_;
}

SystemClock& Machine::clock() {
  if (clock_ == nullptr) {
    std::fputs("machine: no clock wired\n", stderr);
    std::abort();
  }
  return *clock_;
}

void Machine::CountEvent() {
  ++events_;
  if (idle_ != nullptr) idle_->EventHappened();
}

PortBus::Registration Machine::AttachSerialPort(Uart8250& uart, int irq) {
  uart.SetPinListener([this, irq](bool interrupt, bool out2) { pic.SetRequestLine(irq, interrupt && out2); },
                      [this] { cpu.ServiceInterrupts(); });
  return bus.Attach(uart.base(), static_cast<IoPort>(uart.base() + 7), uart);
}

bool Machine::ReceivedDataReachesProcessor(const Uart8250& uart, int irq) const {
  return uart.ReceivedDataInterruptArmed() && (pic.mask() & (1u << irq)) == 0;
}

void Machine::LookForEvents() {
  if (idle_ != nullptr && !cpu.InterruptsDisabledHere()) idle_->LookForEvents();
}

std::uint8_t Machine::In(IoPort port) {
  // After the read: a character that comes in the look is the next read's,
  // never one that overruns the character this read is about to take.
  const std::uint8_t value = bus.In(port);
  LookForEvents();
  return value;
}

void Machine::Out(IoPort port, std::uint8_t value) {
  LookForEvents();
  bus.Out(port, value);
}

void Machine::OutWord(IoPort port, std::uint16_t value) {
  LookForEvents();
  bus.OutWord(port, value);
}

void Machine::EnableInterrupts() {
  cpu.EnableInterrupts();
  LookForEvents();
}

std::optional<KeyPair> Machine::KeyStatus() {
  LookForEvents();
  CheckBreakSignal();
  // The count is read before the look, so a key typed in between ends the wait.
  const std::uint64_t seen = events_.load();
  if (auto key = keyboard.Peek()) {
    empty_polls_ = 0;
    return key;
  }
  if (seen != events_at_last_poll_) {
    events_at_last_poll_ = seen;
    empty_polls_ = 0;
  }
  // Once the count is reached, every further empty poll waits: a wait that
  // saw no event leaves the polls still in a row, and spinning through the
  // count again after each one would cost the idle machine all its time.
  if (empty_polls_ < kPollsBeforeIdle) ++empty_polls_;
  if (empty_polls_ >= kPollsBeforeIdle && idle_ != nullptr) Idle(seen);
  return std::nullopt;
}

KeyPair Machine::ReadKey() {
  for (;;) {
    LookForEvents();
    CheckBreakSignal();
    const std::uint64_t seen = events_.load();
    if (auto key = keyboard.Take()) return *key;
    if (idle_ != nullptr) Idle(seen);
  }
}

void Machine::Idle(std::uint64_t seen) {
  idle_->Settle();
  std::uint32_t limit = kNoWaitLimit;
  if (idle_handler_ != nullptr) limit = idle_handler_(idle_->NowMs());
  // An event during the handler makes the wait return at once.
  idle_->WaitForEvent(seen, limit);
}

void Machine::TypeKey(KeyPair key) {
  keyboard.Store(key);
  CountEvent();
}

void Machine::TypeCtrlBreak() {
  // The break first: a program that takes the key at once must find the
  // break raised, not an ordinary code 3.
  cpu.Interrupt(kCtrlBreakVector);
  keyboard.Store({0, 0});
  CountEvent();
}

void Machine::RaiseBreakSignal() {
  break_signal_.store(true);
  CountEvent();
}

void Machine::CheckBreakSignal() {
  // Looked at before it is taken: a plain load is all an empty poll costs.
  if (break_signal_.load() && break_signal_.exchange(false)) cpu.Interrupt(kDosBreakVector);
}

}  // namespace machine
