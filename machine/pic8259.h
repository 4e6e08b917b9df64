#pragma once
// The master 8259A interrupt controller of the PC: eight edge-triggered
// request lines with fixed priority (line 0 highest), the interrupt mask
// register at 21h and the command port at 20h (end of interrupt, register
// select, initialisation).

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "machine/io_port.h"

namespace machine {

class Pic8259 final : public PortDevice {
 public:
  static constexpr IoPort kCommandPort = 0x20;
  static constexpr IoPort kMaskPort = 0x21;
  static constexpr std::uint8_t kNonSpecificEoi = 0x20;
  static constexpr std::uint8_t kDefaultVectorBase = 0x08;
  // Timer, keyboard and cascade unmasked, the rest masked, as after start-up.
  static constexpr std::uint8_t kInitialMask = 0xB8;

  // Called, without the controller's lock held, whenever the interrupt
  // output to the processor may have become active.
  void SetOutputListener(std::function<void()> listener);

  // A device's request line. A rising edge latches a request; a line that
  // drops before the processor acknowledges it withdraws the request. Only
  // records the level: whoever raised it then lets the processor look
  // (Cpu::ServiceInterrupts), so it can be called under a device's lock.
  void SetRequestLine(int line, bool level);

  // True while an unmasked request of higher priority than everything in
  // service waits.
  bool OutputActive() const;

  // The processor's acknowledge cycle: moves the winning request into
  // service and gives its vector, or nothing when no request qualifies.
  std::optional<std::uint8_t> Acknowledge();

  std::uint8_t ReadPort(IoPort port) override;
  void WritePort(IoPort port, std::uint8_t value) override;

  // Inspection for tests and the host.
  std::uint8_t mask() const;
  std::uint8_t in_service() const;
  std::uint8_t requests() const;
  std::uint64_t end_of_interrupt_count() const;

 private:
  // Index of the line that would be acknowledged now, or -1.
  int WinningLine() const;
  void Notify();
  // After each change of the requests or the mask, under the lock.
  void Publish() { requested_.store((irr_ & ~imr_) != 0); }

  mutable std::mutex mutex_;
  std::function<void()> listener_;
  std::uint8_t irr_ = 0;    // latched requests
  std::uint8_t isr_ = 0;    // in service
  std::uint8_t imr_ = kInitialMask;
  std::uint8_t levels_ = 0;  // present level of each request line
  std::uint8_t vector_base_ = kDefaultVectorBase;
  bool read_isr_ = false;   // OCW3 register select for reads of 20h
  enum class InitStep { kOperating, kIcw2, kIcw3, kIcw4 };
  InitStep init_step_ = InitStep::kOperating;  // next initialisation word expected at 21h
  bool single_ = false;       // no cascade: ICW3 is skipped
  bool expect_icw4_ = false;
  std::uint64_t eoi_count_ = 0;
  // An unmasked request is latched: the processor looks at the output after
  // every enable, and with nothing requested that look takes no lock.
  std::atomic<bool> requested_{false};
};

}  // namespace machine
