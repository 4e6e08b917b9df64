#pragma once
// The host end of a serial line as the bridge drives it: a descriptor to
// poll, reads and writes that never wait, and the line settings and modem
// outputs the UART asks for. TtyDevice is the real one (a tty, a USB adapter,
// a pty); tests put a fake in its place, the simulated thermometer another.

#include <termios.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/base/host_error.h"
#include "host/base/unique_fd.h"
#include "host/lines/tty/serial_device_name.h"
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

// Refuses a terminal device before it is used: the reason, or nothing.
using DeviceCheck = std::function<std::optional<std::string>(dev_t device)>;

// A host tty opened for the bridge's exclusive use: O_NOCTTY (it never
// becomes the controlling terminal), flock and TIOCEXCL against other
// programs, input the kernel held from before thrown away, raw mode.
// Closing puts back the termios found at open, leaves exclusive mode and
// unlocks.
class TtyDevice final : public LineDevice {
  struct OpenKey {
    explicit OpenKey() = default;
  };

 public:
  // Errors name the path and the reason: "cannot open /dev/ttyUSB0: No such
  // file or directory", "cannot open /dev/ttyS1: in use by another program";
  // a device that check refuses, "cannot use /dev/tty: <its reason>".
  static Result<std::unique_ptr<TtyDevice>> Open(const std::string& path, const DeviceCheck& check = {});
  // Only Open makes one: the key is private.
  TtyDevice(OpenKey, std::string path, UniqueFd fd, const termios& found, dev_t device, DeviceName name);
  ~TtyDevice() override;
  TtyDevice(const TtyDevice&) = delete;
  TtyDevice& operator=(const TtyDevice&) = delete;

  const std::string& path() const { return path_; }
  // The terminal device it reaches, and the name it was opened by.
  dev_t device() const { return device_; }
  const DeviceName& name() const { return name_; }

  int descriptor() const override { return fd_.get(); }
  DeviceTransfer Read(std::span<std::uint8_t> into) override;
  DeviceTransfer Write(std::span<const std::uint8_t> bytes) override;
  // A standard speed when the divisor gives one; otherwise a custom rate
  // when the driver takes it, else the nearest standard speed. Reads the
  // result back, since tcsetattr succeeds when any one change took.
  Status ApplyLineSettings(const machine::LineSettings& settings) override;
  // A line without modem lines (a pty) is not an error.
  Status SetModemOutputs(bool dtr, bool rts) override;
  Status SetBreak(bool on) override;

 private:
  Status SetTermios(const termios& wanted, const machine::LineSettings& settings);

  std::string path_;
  UniqueFd fd_;
  termios found_;
  dev_t device_;
  DeviceName name_;
  // A pty slave carries no character size or parity: newer kernels force
  // CS8 and clear PARENB whatever is asked, which is not an error here.
  bool pty_;
};

}  // namespace host
