#pragma once
// The driver's module-level variables, zero at program start. The program
// side reads ComInstalled and ComRxCount outside masked regions, so those two
// are atomic; everything else is reached only with interrupts disabled or in
// ComInterrupt. Declared here so that the driver's files (and its tests) see
// one set.
//
// The queues' slots are numbered 1..128 and 1..16 as the indices count them;
// slot n lives in element n - 1.

#include <array>
#include <atomic>
#include <cstdint>

#include "machine/pc.h"
#include "platform/runtime.h"

inline constexpr std::uint16_t ComRxSlots = 128;
inline constexpr std::int16_t ComTxSlots = 16;

// Installation.
extern std::atomic<bool> ComInstalled;
extern std::uint8_t ComVectorNo;
extern std::uint8_t ComIrqBit;  // the port's bit in the 8259 mask register
extern std::uint8_t ComSavedIer;
extern std::uint8_t ComSavedMcr;
extern std::uint8_t ComSavedPicMask;
extern pc::InterruptHandler ComSavedVector;
extern ExitProcedure ComSavedExitHook;

// UART register addresses, base+0 to base+6.
extern std::uint16_t ComDataPort;  // receiver buffer / transmitter holding; divisor low with DLAB
extern std::uint16_t ComIerPort;   // interrupt enable; divisor high with DLAB
extern std::uint16_t ComIirPort;
extern std::uint16_t ComLcrPort;
extern std::uint16_t ComMcrPort;
extern std::uint16_t ComLsrPort;
extern std::uint16_t ComMsrPort;

// Receive queue.
extern std::array<std::uint8_t, ComRxSlots> ComRxBuffer;
extern std::uint16_t ComRxIn;   // slot the next received byte fills
extern std::uint16_t ComRxOut;  // slot the next take reads
extern std::atomic<std::uint16_t> ComRxCount;

// Transmit queue.
extern std::array<std::uint8_t, ComTxSlots> ComTxBuffer;
extern std::int16_t ComTxIn;
extern std::int16_t ComTxOut;
extern std::int16_t ComTxCount;

// Every variable above back to zero, as at program start. The program never
// calls it; a test starts each fresh program in the same process with it.
void ComResetState();
