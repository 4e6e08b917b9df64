#pragma once
// A host tty as the far end of a serial line: a tty, a USB adapter, a pty.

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
#include "host/lines/device/line_device.h"
#include "host/lines/tty/serial_device_name.h"
#include "machine/uart8250.h"

namespace host {

// Refuses a terminal device before it is used: the reason, or nothing.
using DeviceCheck = std::function<std::optional<std::string>(dev_t device)>;

// A host tty opened for the bridge's exclusive use: O_NOCTTY (it never
// becomes the controlling terminal), a flock against other programs (which
// the kernel drops when the program dies, however it dies), input the
// kernel held from before thrown away, raw mode. Another program's flock,
// exclusive mode or live lock file in /run/lock refuses the open. Closing
// puts back the termios found at open and unlocks.
class TtyDevice final : public LineDevice {
  struct OpenKey {
    explicit OpenKey() = default;
  };

 public:
  // Errors name the path and the reason: "cannot open /dev/ttyUSB0: No such
  // file or directory", "cannot open /dev/ttyS1: in use by another program"
  // (with the process and its lock file, where one says so);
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
