#pragma once
// A UART on its own at the first serial port's address, reached through its
// ports by register name, for the model's unit tests.

#include <cstdint>

#include "machine/uart8250.h"

namespace uarttest {

inline constexpr machine::IoPort kBase = 0x3F8;

inline constexpr machine::IoPort At(machine::UartRegister reg) {
  return static_cast<machine::IoPort>(kBase + static_cast<machine::IoPort>(reg));
}

class UartPorts {
 public:
  explicit UartPorts(machine::Uart8250& uart) : uart_(uart) {}
  std::uint8_t Read(machine::UartRegister reg) { return uart_.ReadPort(At(reg)); }
  void Write(machine::UartRegister reg, std::uint8_t value) { uart_.WritePort(At(reg), value); }

 private:
  machine::Uart8250& uart_;
};

}  // namespace uarttest
