#pragma once
// The termios fields for what the UART asks of the line: raw mode, framing
// and the bit rate. Pure functions over a struct termios; the device applies
// and reads back.

#include <termios.h>

#include <cstdint>
#include <optional>
#include <string>

#include "machine/uart8250.h"

namespace host {

// Raw mode, field by field: no translation of CR or NL, no echo, no signals,
// no software or hardware flow control, the receiver on and modem status
// ignored (CLOCAL). VMIN 1 and VTIME 0 on a descriptor opened O_NONBLOCK:
// a read gives what is there or EAGAIN, and 0 only once the line is hung
// up (with VMIN 0 an empty read would give 0 too). HUPCL stays as found:
// a process that dies holding the device then drops DTR as the host had it,
// as the driver's removal would.
void MakeRaw(termios& t);

// Data bits, parity (mark = PARENB|CMSPAR|PARODD, space = PARENB|CMSPAR)
// and stop bits.
void SetFraming(termios& t, const machine::LineSettings& settings);

// The bits SetFraming and MakeRaw own in c_cflag, for reading back.
inline constexpr tcflag_t kFramingFlags = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB;
inline constexpr tcflag_t kControlFlags = kFramingFlags | CLOCAL | CREAD | CRTSCTS;

// A standard speed constant: the exact one for rate, or nullopt.
std::optional<speed_t> ExactSpeed(std::uint32_t rate);
// The standard speed nearest to rate, by ratio (a bit time off by the same
// factor either way is the same error on the line).
speed_t NearestSpeed(std::uint32_t rate);
// The bits per second of a standard speed constant; 0 for one it does not know.
std::uint32_t RateOfSpeed(speed_t speed);

// "19200 bit/s 8N1", "300 bit/s 7M2" for messages.
std::string DescribeSettings(const machine::LineSettings& settings);

}  // namespace host
