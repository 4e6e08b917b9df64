/*
 * Holds the single copy of the state that the interrupt handler and the program side share, plus a
 * reset that only assigns memory and touches no UART register or interrupt vector.
 */
#include "serial/com_state.h"

std::atomic<bool> ComInstalled{false};
std::uint8_t ComVectorNo = 0;
std::uint8_t ComIrqBit = 0;
std::uint8_t ComSavedIer = 0;
std::uint8_t ComSavedMcr = 0;
std::uint8_t ComSavedPicMask = 0;
pc::InterruptHandler ComSavedVector = nullptr;
ExitProcedure ComSavedExitHook = nullptr;

std::uint16_t ComDataPort = 0;
std::uint16_t ComIerPort = 0;
std::uint16_t ComIirPort = 0;
std::uint16_t ComLcrPort = 0;
std::uint16_t ComMcrPort = 0;
std::uint16_t ComLsrPort = 0;
std::uint16_t ComMsrPort = 0;

std::array<std::uint8_t, ComRxSlots> ComRxBuffer{};
// Zero is no slot: ComReadChar checks for 1 to 128, so ComClearRx has to run before bytes are
// taken.
std::uint16_t ComRxIn = 0;
std::uint16_t ComRxOut = 0;
std::atomic<std::uint16_t> ComRxCount{0};

std::array<std::uint8_t, ComTxSlots> ComTxBuffer{};
std::int16_t ComTxIn = 0;
std::int16_t ComTxOut = 0;
std::int16_t ComTxCount = 0;

void ComResetState() {
  ComInstalled = false;
  ComVectorNo = 0;
  ComIrqBit = 0;
  ComSavedIer = 0;
  ComSavedMcr = 0;
  ComSavedPicMask = 0;
  // The saved handler is dropped, not reinstalled, so removal must come first.
  ComSavedVector = nullptr;
  ComSavedExitHook = nullptr;
  ComDataPort = 0;
  ComIerPort = 0;
  ComIirPort = 0;
  ComLcrPort = 0;
  ComMcrPort = 0;
  ComLsrPort = 0;
  ComMsrPort = 0;
  ComRxBuffer.fill(0);
  ComRxIn = 0;
  ComRxOut = 0;
  ComRxCount = 0;
  ComTxBuffer.fill(0);
  // Zero again, not the 1 ComClearTx sets.
  ComTxIn = 0;
  ComTxOut = 0;
  ComTxCount = 0;
}
