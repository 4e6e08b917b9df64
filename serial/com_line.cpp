// Line settings: the divisor latch, the line control register, DTR.

#include <array>
#include <cstdint>

#include "machine/pc.h"
#include "machine/uart8250.h"
#include "platform/runtime.h"
#include "serial/com_driver.h"
#include "serial/com_state.h"

namespace {

using namespace machine::uart_bits;

constexpr std::uint16_t kLowestSpeed = 2;
constexpr std::int32_t kLargestDivisor = 0xFFFF;

// Line control bits 0-5 for each framing code: word length, parity enable,
// even select, stick parity.
constexpr std::array<std::uint8_t, 5> kFramingTable = {
    0x03,  // 8 data bits, no parity
    0x1A,  // 7, even
    0x0A,  // 7, odd
    0x3A,  // 7, space (stick, parity bit always 0)
    0x2A,  // 7, mark (stick, parity bit always 1)
};
constexpr std::uint8_t kTwoStopBits = 2;
// What a code outside the table keeps of the register: word length and parity.
constexpr std::uint8_t kLcrFramingKept = kLcrWordLength | kLcrParityEnable | kLcrEvenParity | kLcrStickParity;

}  // namespace

void ComSetSpeed(std::uint16_t speed) {
  if (!ComInstalled) return;
  if (speed < kLowestSpeed) speed = kLowestSpeed;
  const std::uint32_t divisor = machine::kUartBaseRate / speed;
  CheckRange(static_cast<std::int32_t>(divisor), 0, kLargestDivisor);
  // The handler uses base+0 and base+1 as data and interrupt enable: it must
  // not run while they are the divisor latch.
  pc::DisableInterrupts();
  pc::OutPort(ComLcrPort, static_cast<std::uint8_t>(pc::InPort(ComLcrPort) | kLcrDlab));
  pc::OutPortWord(ComDataPort, static_cast<std::uint16_t>(divisor));
  pc::OutPort(ComLcrPort, static_cast<std::uint8_t>(pc::InPort(ComLcrPort) & ~kLcrDlab));
  pc::EnableInterrupts();
}

// Does not look at ComInstalled: after ComRemove it still programs the port
// last named. Before any port was named (ComLcrPort still 0, which is no UART
// register) it does nothing. A code above 4 keeps the word length and parity
// the register had; the stop bits, break and DLAB are handled as for any code.
void ComSetFraming(std::uint8_t framing, std::uint8_t stop_bits) {
  if (ComLcrPort == 0) return;
  const bool in_table = framing < kFramingTable.size();
  std::uint8_t value = in_table ? kFramingTable[framing] : 0;
  if (stop_bits == kTwoStopBits) value |= kLcrTwoStopBits;
  pc::DisableInterrupts();
  const std::uint8_t line_control = pc::InPort(ComLcrPort);
  if (!in_table) value |= line_control & kLcrFramingKept;
  pc::OutPort(ComLcrPort, static_cast<std::uint8_t>((line_control & kLcrBreak) | value));
  pc::EnableInterrupts();
}

void ComRaiseDtr() {
  if (!ComInstalled) return;
  pc::DisableInterrupts();
  pc::OutPort(ComMcrPort, static_cast<std::uint8_t>(pc::InPort(ComMcrPort) | kMcrDtr));
  pc::EnableInterrupts();
}
