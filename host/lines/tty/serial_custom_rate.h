#pragma once
// Bit rates that have no standard speed constant, through the kernel's
// termios2 (BOTHER). Kept apart from serial_termios because the kernel's
// termios2 header and the C library's <termios.h> cannot share a file.

#include <cstdint>
#include <optional>

namespace host {

// Sets both directions of the open tty fd to rate bit/s, leaving every
// other field as it is. False when the driver refuses.
bool SetCustomRate(int fd, std::uint32_t rate);

// The output rate the tty fd runs at, as the driver reports it.
std::optional<std::uint32_t> ReadCustomRate(int fd);

}  // namespace host
