#pragma once
// Helpers of the serial line tests: reading a UART's receiver as a program
// without the driver would, and a fake host line that records what the
// bridge asks of it.

#include <fcntl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/lines/tty/tty_device.h"
#include "machine/uart8250.h"
#include "tests/support/terminal_modes.h"
#include "tests/support/wait_until.h"

namespace serialhosttest {

// Takes count characters from the UART's receiver by polling line status,
// as a program without interrupts does, running `between` (the host's
// loop) whenever none is there. Sets overrun if the UART ever reported one.
inline std::string ReadReceiver(machine::Uart8250& uart, std::size_t count, const std::function<void()>& between,
                                bool* overrun = nullptr) {
  using namespace machine::uart_bits;
  const auto at = [&](machine::UartRegister reg) {
    return static_cast<machine::IoPort>(uart.base() + static_cast<machine::IoPort>(reg));
  };
  std::string got;
  const auto limit = std::chrono::steady_clock::now() + testsupport::kPatience;
  while (got.size() < count && std::chrono::steady_clock::now() < limit) {
    const std::uint8_t lsr = uart.ReadPort(at(machine::UartRegister::kLineStatus));
    if ((lsr & kLsrOverrun) && overrun != nullptr) *overrun = true;
    if (lsr & kLsrDataReady) {
      got.push_back(static_cast<char>(uart.ReadPort(at(machine::UartRegister::kData))));
    } else {
      between();
    }
  }
  return got;
}

using testsupport::ModeOf;
using testsupport::SameMode;

// What a FakeDevice was asked, in order, shared with the test.
struct FakeRecord {
  std::vector<machine::LineSettings> settings;
  std::vector<bool> breaks;
  std::vector<std::pair<bool, bool>> modem;  // DTR, RTS
  std::string written;
  // How many modem changes had come when the device was closed; -1: open.
  int modem_when_closed = -1;
  // Reads the bridge made, and how many bytes each asked for.
  std::vector<std::size_t> reads;
  // How much of a write of `offered` bytes the line takes, as a full tty
  // takes part or none; empty: all of it.
  std::function<std::size_t(std::size_t offered)> takes;

  template <class T>
  T Get(T FakeRecord::*member) const {
    return this->*member;
  }
};

// A host line with no hardware behind it: input comes from a pipe the test
// writes into, everything else is recorded.
class FakeDevice final : public host::LineDevice {
 public:
  FakeDevice(FakeRecord& record, int input) : record_(record), input_(input) {}
  ~FakeDevice() override { record_.modem_when_closed = static_cast<int>(record_.modem.size()); }

  int descriptor() const override { return input_; }
  host::DeviceTransfer Read(std::span<std::uint8_t> into) override {
    record_.reads.push_back(into.size());
    const ssize_t n = ::read(input_, into.data(), into.size());
    if (n > 0) return {static_cast<std::size_t>(n), false};
    return {0, n == 0};
  }
  host::DeviceTransfer Write(std::span<const std::uint8_t> bytes) override {
    const std::size_t taken = record_.takes ? std::min(record_.takes(bytes.size()), bytes.size()) : bytes.size();
    record_.written.append(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(taken));
    return {taken, false};
  }
  host::Status ApplyLineSettings(const machine::LineSettings& settings) override {
    record_.settings.push_back(settings);
    return {};
  }
  host::Status SetModemOutputs(bool dtr, bool rts) override {
    record_.modem.emplace_back(dtr, rts);
    return {};
  }
  host::Status SetBreak(bool on) override {
    record_.breaks.push_back(on);
    return {};
  }

 private:
  FakeRecord& record_;
  int input_;
};

// A pipe whose read end a FakeDevice reads.
struct Pipe {
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      read_end = host::UniqueFd(fds[0]);
      write_end = host::UniqueFd(fds[1]);
    }
  }
  void Write(std::string_view bytes) const {
    [[maybe_unused]] const ssize_t n = ::write(write_end.get(), bytes.data(), bytes.size());
  }
  host::UniqueFd read_end;
  host::UniqueFd write_end;
};

// A socket pair as a FakeDevice's descriptor where the test needs one that
// polls writable (a pipe's read end never does): the device reads
// device_end, the test writes into far_end.
struct SocketLine {
  SocketLine() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0) {
      device_end = host::UniqueFd(fds[0]);
      far_end = host::UniqueFd(fds[1]);
    }
  }
  host::UniqueFd device_end;
  host::UniqueFd far_end;
};

// Byte i of a numbered stream: neighbours always differ, so a byte lost or
// delivered twice shows at the very next one.
inline std::uint8_t NumberedByte(std::size_t i) { return static_cast<std::uint8_t>((i * 131 + (i >> 8)) & 0xFF); }

// Every byte value but in an order no simple bug keeps.
inline std::string BytePattern(std::size_t size) {
  std::string text;
  std::uint32_t x = 12345;
  for (std::size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    text.push_back(static_cast<char>(x >> 16));
  }
  return text;
}

}  // namespace serialhosttest
