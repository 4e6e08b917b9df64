// Installation and removal of the driver, and its termination hook.

#include <cstddef>
#include <cstdint>
#include <source_location>

#include "machine/pc.h"
#include "machine/uart8250.h"
#include "platform/runtime.h"
#include "serial/com_driver.h"
#include "serial/com_interrupt.h"
#include "serial/com_ports.h"
#include "serial/com_state.h"

namespace {

using machine::Pic8259;
using machine::UartRegister;
using namespace machine::uart_bits;

constexpr std::uint16_t Offset(UartRegister reg) { return static_cast<std::uint16_t>(reg); }

constexpr std::int32_t kLargestAddress = 0xFFFF;
constexpr std::int32_t kLargestMaskBit = 0xFF;  // the bit must fit the 8-bit mask register

// 8 data bits, 1 stop bit, no parity, break off, DLAB 0.
constexpr std::uint8_t kInstallLineControl = 0x03;
// DTR kept as found; RTS and OUT2 (the adapter's interrupt gate) on; OUT1 and loopback off.
constexpr std::uint8_t kMcrKept = kMcrDtr;
constexpr std::uint8_t kMcrInstalled = kMcrRts | kMcrOut2;

// Table row of a port already known to be 1 to 4; each use tests it again,
// and a stop names the use, not this helper.
std::size_t Row(std::uint16_t port, std::source_location where = std::source_location::current()) {
  CheckRange(port, ComFirstPort, ComLastPort, where);
  return static_cast<std::size_t>(port - ComFirstPort);
}

}  // namespace

void ComInstall(std::uint16_t port, std::uint16_t& status) {
  if (ComInstalled) {
    status = ComAlreadyInstalled;
    return;
  }
  if (port < ComFirstPort || port > ComLastPort) {
    status = ComBadPort;
    return;
  }

  const std::int16_t base_entry = ComBaseTable[Row(port)];
  CheckRange(base_entry, 0, kLargestAddress);
  const auto base = static_cast<std::uint16_t>(base_entry);
  ComDataPort = static_cast<std::uint16_t>(base + Offset(UartRegister::kData));
  ComIerPort = static_cast<std::uint16_t>(base + Offset(UartRegister::kInterruptEnable));
  ComIirPort = static_cast<std::uint16_t>(base + Offset(UartRegister::kInterruptId));
  ComLcrPort = static_cast<std::uint16_t>(base + Offset(UartRegister::kLineControl));
  ComMcrPort = static_cast<std::uint16_t>(base + Offset(UartRegister::kModemControl));
  ComLsrPort = static_cast<std::uint16_t>(base + Offset(UartRegister::kLineStatus));
  ComMsrPort = static_cast<std::uint16_t>(base + Offset(UartRegister::kModemStatus));

  ComVectorNo = ComVectorTable[Row(port)];
  const std::int32_t irq_bit = std::int32_t{1} << ComIrqTable[Row(port)];
  CheckRange(irq_bit, 0, kLargestMaskBit);
  ComIrqBit = static_cast<std::uint8_t>(irq_bit);

  // A UART answers: its interrupt enable register reads back the 0 written.
  // Where none answers, that 0 stays written.
  ComSavedIer = pc::InPort(ComIerPort);
  pc::OutPort(ComIerPort, 0);
  if (pc::InPort(ComIerPort) != 0) {
    status = ComNoHardware;
    return;
  }
  status = ComOk;

  // The port's request line stays masked until everything below is ready.
  pc::DisableInterrupts();
  ComSavedPicMask = pc::InPort(Pic8259::kMaskPort);
  pc::OutPort(Pic8259::kMaskPort, static_cast<std::uint8_t>(ComSavedPicMask | ComIrqBit));
  pc::EnableInterrupts();

  ComClearTx();
  ComClearRx();
  ComSavedVector = pc::GetInterruptVector(ComVectorNo);
  pc::SetInterruptVector(ComVectorNo, ComInterrupt);
  ComInstalled = true;

  pc::OutPort(ComLcrPort, kInstallLineControl);

  pc::DisableInterrupts();
  ComSavedMcr = pc::InPort(ComMcrPort);
  pc::OutPort(ComMcrPort, static_cast<std::uint8_t>((ComSavedMcr & kMcrKept) | kMcrInstalled));
  pc::EnableInterrupts();

  pc::OutPort(ComIerPort, kIerReceivedData);

  pc::DisableInterrupts();
  pc::OutPort(Pic8259::kMaskPort, static_cast<std::uint8_t>(pc::InPort(Pic8259::kMaskPort) & ~ComIrqBit));
  pc::EnableInterrupts();
}

void ComRemove() {
  if (!ComInstalled) return;
  ComInstalled = false;
  pc::OutPort(ComMcrPort, ComSavedMcr);
  pc::OutPort(ComIerPort, ComSavedIer);
  // The port's bit as saved; the other bits as they are now.
  pc::DisableInterrupts();
  const std::uint8_t now = pc::InPort(Pic8259::kMaskPort);
  pc::OutPort(Pic8259::kMaskPort,
              static_cast<std::uint8_t>((now & ~ComIrqBit) | (ComSavedPicMask & ComIrqBit)));
  pc::EnableInterrupts();
  pc::SetInterruptVector(ComVectorNo, ComSavedVector);
}

void ComExitHook() {
  ComRemove();
  ExitHook = ComSavedExitHook;
}

void ComStartModule() {
  ComSavedExitHook = ExitHook;
  ExitHook = ComExitHook;
}
