#pragma once
// The serial driver as the logger uses it: one 8250/16450 UART on one of
// the four standard ports, interrupt-driven, with a 128-byte receive queue.
// The driver reports only through the status of ComInstall; its other
// operations do nothing (or return 0) while it is not installed, except
// ComSetFraming, ComClearRx and ComClearTx, which do not look.

#include <cstdint>

// Status codes that ComInstall writes into the caller's variable.
inline constexpr std::uint16_t ComOk = 0;
inline constexpr std::uint16_t ComBadPort = 1;           // port number not 1 to 4
inline constexpr std::uint16_t ComNoHardware = 2;        // interrupt enable did not read back 0
inline constexpr std::uint16_t ComAlreadyInstalled = 3;  // nothing was changed

// Module start-up, once, after the console's and before the logger's first
// statement: puts ComExitHook into ExitHook, keeping what it held.
void ComStartModule();

// Attaches the driver to port 1 to 4; the outcome is always in status.
void ComInstall(std::uint16_t port, std::uint16_t& status);
// Puts back the modem control, interrupt enable, 8259 mask bit and vector
// that ComInstall found; the line settings stay. Nothing when not installed.
void ComRemove();
// The termination hook: ComRemove, then the hook it replaced back in ExitHook.
void ComExitHook();

// The next received byte, or 0 when none is waiting or the driver is not
// installed. Never waits.
std::uint8_t ComReadChar();
void ComClearRx();
void ComClearTx();

// Divisor latch for 115200 / speed (speeds below 2 count as 2).
void ComSetSpeed(std::uint16_t speed);
// Framing code 0 8N, 1 7E, 2 7O, 3 7 space, 4 7 mark; stop_bits 2 gives two
// stop bits, any other value one. Keeps break, clears the divisor latch access.
void ComSetFraming(std::uint8_t framing, std::uint8_t stop_bits);
// Turns on DTR.
void ComRaiseDtr();
