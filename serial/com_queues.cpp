// The program's side of the queues: taking received bytes and emptying.

#include <cstdint>

#include "machine/pc.h"
#include "platform/runtime.h"
#include "serial/com_driver.h"
#include "serial/com_state.h"

std::uint8_t ComReadChar() {
  // Safe to look before masking: the handler only ever raises the count.
  if (!ComInstalled || ComRxCount == 0) return 0;
  pc::DisableInterrupts();
  CheckRange(ComRxOut, 1, ComRxSlots);
  const std::uint8_t byte = ComRxBuffer[ComRxOut - 1];
  ++ComRxOut;
  if (ComRxOut > ComRxSlots) ComRxOut = 1;
  --ComRxCount;
  pc::EnableInterrupts();
  return byte;
}

// Emptying resets the indices and the count; the slots keep their contents.
void ComClearRx() {
  pc::DisableInterrupts();
  ComRxCount = 0;
  ComRxIn = 1;
  ComRxOut = 1;
  pc::EnableInterrupts();
}

void ComClearTx() {
  pc::DisableInterrupts();
  ComTxCount = 0;
  ComTxIn = 1;
  ComTxOut = 1;
  pc::EnableInterrupts();
}
