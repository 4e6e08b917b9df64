#include "serial/com_interrupt.h"

#include <cstdint>

#include "machine/pc.h"
#include "machine/uart8250.h"
#include "serial/com_state.h"

namespace {

using namespace machine::uart_bits;

// The cause sits in identification bits 1 and 2. Only these three low bits
// are looked at: a FIFO UART's higher bits (its FIFO flags, and bit 3 of the
// received-data timeout 0Ch) then select one of the four causes, so that
// timeout counts as received data, the step that clears it, and the loop
// always gets to the end of the pending causes instead of rereading forever.
constexpr std::uint8_t kIirCauseBits = 0x07;

constexpr std::uint8_t kCauseModemStatus = kIirModemStatus >> 1;
constexpr std::uint8_t kCauseTransmitterEmpty = kIirTransmitterEmpty >> 1;
constexpr std::uint8_t kCauseReceivedData = kIirReceivedData >> 1;
constexpr std::uint8_t kCauseLineStatus = kIirLineStatus >> 1;

}  // namespace

// Runs with interrupts disabled from entry to return and never enables them.
// It tests no bounds: the wrap-arounds keep ComRxIn in 1..128 and ComTxOut in
// 1..16. One end of interrupt per entry, after every pending cause.
void ComInterrupt() {
  std::uint8_t identification = pc::InPort(ComIirPort);
  while ((identification & kIirNonePending) == 0) {
    switch ((identification & kIirCauseBits) >> 1) {
      case kCauseReceivedData: {
        // Always read: the read clears the cause, also when the byte is dropped.
        const std::uint8_t byte = pc::InPort(ComDataPort);
        if (ComRxCount < ComRxSlots) {
          ComRxBuffer[ComRxIn - 1] = byte;
          ++ComRxIn;
          if (ComRxIn > ComRxSlots) ComRxIn = 1;
          ++ComRxCount;
        }
        break;
      }
      case kCauseTransmitterEmpty:
        if (ComTxCount > 0) {
          // At most one byte per cause, and only into an empty holding register.
          if (pc::InPort(ComLsrPort) & kLsrThrEmpty) {
            pc::OutPort(ComDataPort, ComTxBuffer[ComTxOut - 1]);
            ++ComTxOut;
            if (ComTxOut > ComTxSlots) ComTxOut = 1;
            --ComTxCount;
          }
        } else {
          // Nothing left to send: stop the transmitter-empty interrupt.
          pc::OutPort(ComIerPort, static_cast<std::uint8_t>(pc::InPort(ComIerPort) & ~kIerTransmitterEmpty));
        }
        break;
      case kCauseModemStatus:
        (void)pc::InPort(ComMsrPort);  // the read clears the cause; the value is not used
        break;
      case kCauseLineStatus:
        (void)pc::InPort(ComLsrPort);  // line errors are not reported
        break;
    }
    identification = pc::InPort(ComIirPort);
  }
  pc::OutPort(machine::Pic8259::kCommandPort, machine::Pic8259::kNonSpecificEoi);
}
