#pragma once
// Fixtures of the driver's tests: a fresh program (runtime started, driver
// variables at zero) on the deterministic machine with a PortTap in front of
// the bus. SerialTest leaves every port to the tap's register file and
// scripts; ModelSerialTest puts the 8250 model on port 1 (line 4) and lets
// the tap pass its ports and the 8259's on to the models.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "machine/machine.h"
#include "machine/uart8250.h"
#include "platform/runtime.h"
#include "serial/com_driver.h"
#include "serial/com_state.h"
#include "tests/serial/port_tap.h"
#include "tests/support/test_machine.h"

namespace serialtest {

using machine::Pic8259;
using machine::UartRegister;

inline constexpr IoPort At(IoPort base, UartRegister reg) {
  return static_cast<IoPort>(base + static_cast<IoPort>(reg));
}

// Port 1 as the machine has it.
inline constexpr IoPort kBase = 0x3F8;
inline constexpr IoPort kLastRegister = At(kBase, UartRegister::kScratch);
inline constexpr IoPort kRbr = At(kBase, UartRegister::kData);
inline constexpr IoPort kDll = kRbr;  // with DLAB
inline constexpr IoPort kIer = At(kBase, UartRegister::kInterruptEnable);
inline constexpr IoPort kDlm = kIer;  // with DLAB
inline constexpr IoPort kIir = At(kBase, UartRegister::kInterruptId);
inline constexpr IoPort kLcr = At(kBase, UartRegister::kLineControl);
inline constexpr IoPort kMcr = At(kBase, UartRegister::kModemControl);
inline constexpr IoPort kLsr = At(kBase, UartRegister::kLineStatus);
inline constexpr IoPort kMsr = At(kBase, UartRegister::kModemStatus);
inline constexpr int kLine = 4;
inline constexpr std::uint8_t kVector = 0x0C;

inline constexpr IoPort kPicCommand = Pic8259::kCommandPort;
inline constexpr IoPort kPicMask = Pic8259::kMaskPort;
inline constexpr std::uint8_t kEoi = Pic8259::kNonSpecificEoi;

class SerialTest : public testsupport::MachineTest {
 protected:
  SerialTest() {
    ComResetState();
    StartRuntime();
  }

  // ComInstall's status; FFFFh would mean it wrote none.
  static std::uint16_t Install(std::uint16_t port) {
    std::uint16_t status = kNoStatus;
    ComInstall(port, status);
    return status;
  }

  // The interrupt, delivered through its vector as the processor does it.
  void RaiseInterrupt() { machine_.cpu.Interrupt(ComVectorNo); }

  std::vector<std::uint8_t> TakeAll() {
    std::vector<std::uint8_t> taken;
    while (ComRxCount != 0) taken.push_back(ComReadChar());
    return taken;
  }

  static constexpr std::uint16_t kNoStatus = 0xFFFF;
  PortTap tap_{machine_};
};

// The host end of port 1: what the UART sent.
class FakeLine final : public machine::SerialLine {
 public:
  void Transmit(std::uint8_t byte) override { sent.push_back(byte); }
  void LineSettingsChanged(const machine::LineSettings& settings) override { settings_told.push_back(settings); }
  void ModemOutputsChanged(bool dtr, bool rts) override {
    this->dtr = dtr;
    this->rts = rts;
  }

  std::vector<std::uint8_t> sent;
  std::vector<machine::LineSettings> settings_told;
  bool dtr = false;
  bool rts = false;
};

class ModelSerialTest : public SerialTest {
 protected:
  ModelSerialTest() {
    uart_.ConnectLine(&line_);
    tap_.Forward(kBase, kLastRegister, uart_);
    tap_.Forward(kPicCommand, kPicMask, machine_.pic);
    tap_.StepInFront();
  }

  // A register without read side effects (IER, LCR, MCR), not noted by the tap.
  std::uint8_t Peek(IoPort port) { return uart_.ReadPort(port); }
  void Poke(IoPort port, std::uint8_t value) { uart_.WritePort(port, value); }

  // Bytes arriving on the line; each one's interrupt is taken at once.
  void Arrive(const std::vector<std::uint8_t>& bytes) {
    for (std::uint8_t b : bytes) uart_.Receive(b);
  }

  FakeLine line_;
  machine::Uart8250 uart_{kBase};
  machine::PortBus::Registration wiring_ = machine_.AttachSerialPort(uart_, kLine);
};

}  // namespace serialtest
