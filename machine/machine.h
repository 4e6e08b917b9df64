#pragma once
// The stand-in PC: the I/O bus with the 8259, the processor, the text video
// memory and the keyboard, the BIOS keyboard service and the board wiring of
// serial adapters. The host supplies the operating-system services and the
// idle wait; without them the machine is fully deterministic.

#include <atomic>
#include <cstdint>
#include <optional>

#include "machine/cpu.h"
#include "machine/com_wiring.h"
#include "machine/dos_services.h"
#include "machine/idle_waiter.h"
#include "machine/keyboard_buffer.h"
#include "machine/pic8259.h"
#include "machine/port_bus.h"
#include "machine/reading_publisher.h"
#include "machine/system_clock.h"
#include "machine/uart8250.h"
#include "machine/video_memory.h"

namespace machine {

// Vectors the machine raises itself.
inline constexpr std::uint8_t kDivideFaultVector = 0x00;
inline constexpr std::uint8_t kCtrlBreakVector = 0x1B;
inline constexpr std::uint8_t kDosBreakVector = 0x23;
inline constexpr std::uint8_t kCriticalErrorVector = 0x24;

// The empty polls in a row after which the keyboard-status poll waits:
// more than the 128 bytes the receive queue holds, which the loop takes one
// a turn. A wait lasts until the next event, or what the idle handler asks.
inline constexpr int kPollsBeforeIdle = 256;

// Work the system's code does where the machine idles, as a disk cache
// writes behind in the operating system's idle call: run on the program's
// thread before each idle wait, with the idle waiter's clock; returns the
// most milliseconds the wait may last before the work wants to run again.
using IdleHandler = std::uint32_t (*)(std::uint64_t now_ms);

class Machine {
 public:
  explicit Machine(int columns = 80, int rows = 25);
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  PortBus bus;
  Pic8259 pic;
  Cpu cpu;
  VideoMemory video;
  KeyboardBuffer keyboard;

  // Wiring by the host (or a test) before the program starts.
  void SetDos(DosServices* dos) { dos_ = dos; }
  void SetIdleWaiter(IdleWaiter* idle) { idle_ = idle; }
  void SetClock(SystemClock* clock) { clock_ = clock; }
  // Null: the host hands readings on to nobody.
  void SetReadingPublisher(ReadingPublisher* publisher) { publisher_ = publisher; }
  // By the system's code, before its program runs; null: none.
  void SetIdleHandler(IdleHandler handler) { idle_handler_ = handler; }
  DosServices& dos();
  SystemClock& clock();
  ReadingPublisher* reading_publisher() const { return publisher_; }

  // A serial adapter at the UART's base address: its interrupt output
  // reaches request line irq (kComWiring gives COM1 to COM4's) while its
  // OUT2 pin is set.
  [[nodiscard]] PortBus::Registration AttachSerialPort(Uart8250& uart, int irq);
  // Whether a character that adapter receives raises an interrupt the
  // processor can take: the UART's received-data interrupt armed (see
  // Uart8250) and request line irq unmasked at the 8259.
  bool ReceivedDataReachesProcessor(const Uart8250& uart, int irq) const;

  // BIOS keyboard service. KeyStatus shows the next key without taking it;
  // it is where the machine idles: after kPollsBeforeIdle empty polls in a
  // row with no event between them it runs the idle handler and waits for
  // the next event (a key, an interrupt, a break signal), for at most what
  // the handler asks, and again at each further empty poll until an event
  // comes.
  std::optional<KeyPair> KeyStatus();
  // Takes the next key, waiting for one.
  KeyPair ReadKey();

  // Keyboard hardware, from the host's key decoder. Ctrl-Break raises the
  // Ctrl-Break interrupt, then stores a key with both codes 0.
  void TypeKey(KeyPair key);
  void TypeCtrlBreak();

  // The host operating system's break signal: raised as the DOS break
  // interrupt at the next DOS or keyboard service.
  void RaiseBreakSignal();
  void CheckBreakSignal();

  // Where the program touches the PC: the port bus, the interrupt flag's
  // enabling and the services each give the host a look for events first
  // (IdleWaiter::LookForEvents), unless interrupts are disabled here.
  std::uint8_t In(IoPort port);
  void Out(IoPort port, std::uint8_t value);
  void OutWord(IoPort port, std::uint16_t value);
  void EnableInterrupts();
  void LookForEvents();

  // Events so far: interrupts delivered, keys typed, break signals.
  std::uint64_t events() const { return events_.load(); }

 private:
  void CountEvent();
  // The idle handler, then the wait for an event after `seen`.
  void Idle(std::uint64_t seen);

  // The 8259's command and mask ports on the bus; released before the bus goes.
  PortBus::Registration pic_ports_;
  DosServices* dos_ = nullptr;
  IdleWaiter* idle_ = nullptr;
  SystemClock* clock_ = nullptr;
  ReadingPublisher* publisher_ = nullptr;
  IdleHandler idle_handler_ = nullptr;
  std::atomic<std::uint64_t> events_{0};
  std::atomic<bool> break_signal_{false};
  int empty_polls_ = 0;
  std::uint64_t events_at_last_poll_ = 0;
};

// The machine the system's code runs on; set by the host's start-up or a
// test fixture before the program's first statement.
Machine& Current();
void SetCurrent(Machine* machine);

}  // namespace machine
