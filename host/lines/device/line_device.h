#pragma once
// The host end of a serial line as the bridge drives it: a descriptor to
// poll, reads and writes that never wait, and the line settings and modem
// outputs the UART asks for. A tty is the real one (lines/tty/), a network
// line another (lines/net/), the simulated thermometer a third
// (lines/sim/); tests put a fake in their place.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/base/host_error.h"
#include "machine/uart8250.h"

namespace host {

// A read or write: how many bytes moved, or that the device has gone (hung
// up, unplugged, its pty master closed).
struct DeviceTransfer {
  std::size_t count = 0;
  bool vanished = false;
  // Positions among the bytes read that stand for a received break, not a
  // character (a line that reports breaks apart from its data).
  std::vector<std::size_t> breaks = {};
  // A read that took as much as it was given from a line that carries its
  // own protocol beside the data: more may wait, however few characters
  // the read gave.
  bool filled = false;
};

class LineDevice {
 public:
  virtual ~LineDevice() = default;
  // Readable when Read has bytes, writable when Write takes some. It may
  // change while the line is open (a network line that pauses its reading
  // gives a timer's meanwhile), so it is asked for again before each wait.
  virtual int descriptor() const = 0;
  virtual DeviceTransfer Read(std::span<std::uint8_t> into) = 0;
  virtual DeviceTransfer Write(std::span<const std::uint8_t> bytes) = 0;
  // The bit rate and framing; the break bit goes through SetBreak.
  virtual Status ApplyLineSettings(const machine::LineSettings& settings) = 0;
  virtual Status SetModemOutputs(bool dtr, bool rts) = 0;
  virtual Status SetBreak(bool on) = 0;

  // A line that paces its own input (a network line flooded with protocol
  // commands) reads nothing before this time, however readable its
  // descriptor is: whoever polls it leaves its input unwatched until then
  // and calls Read again at that time. Empty, or a time already past: Read
  // has something whenever the descriptor is readable.
  virtual std::optional<std::chrono::steady_clock::time_point> ReadPausedUntil() const { return std::nullopt; }
  // Once a transfer said the line vanished: why, when the line knows it
  // ("the server closed the connection"); empty otherwise.
  virtual std::string vanish_reason() const { return {}; }
};

}  // namespace host
