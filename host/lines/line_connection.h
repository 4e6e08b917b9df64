#pragma once
// A bridged UART's host line as it comes and goes: the device while it is
// open; after it vanished, an attempt to open it again every so often; the
// line settings, break and modem outputs the UART asks for, put on every
// device opened; what the UART transmits, written as the device takes it.
// Its vanishing and return are told through the report the host gives.
// Everything happens on the loop's thread, which alone opens, polls and
// closes the descriptor.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/loop/event_loop.h"
#include "host/base/host_error.h"
#include "host/lines/device/line_device.h"
#include "machine/uart8250.h"

namespace host {

// Opens the line again after it vanished.
using DeviceOpener = std::function<Result<std::unique_ptr<LineDevice>>()>;

struct ConnectionOptions {
  // How often a vanished line is tried again.
  std::chrono::milliseconds reopen_interval{250};
  // The line as the user knows it ("serial port 1: /dev/ttyUSB0"), and
  // where its vanishing and return are told; nothing is told without one.
  std::string name;
  std::function<void(const std::string& event)> report;
};

class LineConnection {
 public:
  static constexpr std::size_t kTransmitLimit = 4096;

  LineConnection(std::unique_ptr<LineDevice> device, DeviceOpener reopen, ConnectionOptions options);

  LineDevice* device() const { return device_.get(); }
  bool open() const { return device_ != nullptr; }

  // What the UART asks of the line: put on the device now, and on every
  // device opened later.
  void WantSettings(const machine::LineSettings& settings);
  void WantModemOutputs(bool dtr, bool rts);
  // Written at once as far as the device takes it, the rest when it has room.
  void Transmit(std::uint8_t byte);

  // POLLOUT while transmitted bytes wait.
  short Events() const { return outgoing_sent_ < outgoing_.size() ? POLLOUT : 0; }
  void Writable();

  // The device has gone: closed at once, told, and tried again later.
  void Vanish(LoopClock::time_point now);
  // When a vanished line is tried again; none while open or for good gone.
  std::optional<LoopClock::time_point> reopen_at() const;
  // Tries to open the line again; true when it is back.
  bool TryReopen(LoopClock::time_point now);

  // Puts the last wanted state on the device and closes it, putting back
  // its settings as found; said in the report first when characters the
  // device sent were never read (unread, beside those read and not handed on).
  void Close(std::size_t unread);

  std::uint64_t reopen_attempts() const { return reopen_attempts_; }
  std::uint64_t reconnects() const { return reconnects_; }
  std::uint64_t transmit_dropped() const { return transmit_dropped_; }
  // The latest setting the line refused; empty when none.
  const std::string& last_problem() const { return last_problem_; }

 private:
  // Puts on the device whatever of the wanted state it does not have yet.
  void Apply();
  void Note(const Status& status);
  void Tell(const std::string& event) const;

  std::unique_ptr<LineDevice> device_;
  const DeviceOpener reopen_;
  const ConnectionOptions options_;
  machine::LineSettings wanted_settings_;
  std::pair<bool, bool> wanted_modem_{false, false};
  std::optional<machine::LineSettings> applied_settings_;
  std::optional<bool> applied_break_;
  std::optional<std::pair<bool, bool>> applied_modem_;
  std::vector<std::uint8_t> outgoing_;
  std::size_t outgoing_sent_ = 0;
  LoopClock::time_point reopen_at_{};
  std::uint64_t reopen_attempts_ = 0;
  std::uint64_t reconnects_ = 0;
  std::uint64_t transmit_dropped_ = 0;
  std::string last_problem_;
};

}  // namespace host
