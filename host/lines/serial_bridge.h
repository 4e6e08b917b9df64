#pragma once
// One UART of the stand-in PC bridged to a host line, as a source of the
// host's loop: the line's connection (LineConnection: the device, its
// reopening, the settings and modem lines the UART asks for, transmitted
// bytes) and its receive path (LineReceiver: what the line sends, paced
// into the UART). Everything runs on the loop's thread, the program's own,
// so the interrupt flag stays the only lock the driver knows, and the
// device's descriptor is opened, polled and closed by that thread alone.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "host/loop/event_loop.h"
#include "host/base/host_error.h"
#include "host/lines/line_connection.h"
#include "host/lines/line_receiver.h"
#include "host/lines/receive_pace.h"
#include "host/lines/device/line_device.h"
#include "machine/uart8250.h"

namespace host {

struct BridgeOptions {
  PacerSettings pacing;
  // How often a vanished line is tried again.
  std::chrono::milliseconds reopen_interval{250};
  // The line as the user knows it ("serial port 1: /dev/ttyUSB0"), and
  // where its vanishing and return are told; nothing is told without one.
  std::string name;
  std::function<void(const std::string& event)> report;
};

struct BridgeStatus {
  bool connected = false;              // the line is open
  std::uint64_t delivered = 0;         // characters handed to the UART
  std::size_t held = 0;                // characters read from the line, not yet handed on
  std::uint64_t reopen_attempts = 0;   // times a vanished line was tried again
  std::uint64_t reconnects = 0;        // times a vanished line came back
  std::uint64_t transmit_dropped = 0;  // transmitted bytes the full queue refused
  std::string last_problem;            // the latest setting the line refused; empty when none
};

class SerialBridge final : public machine::SerialLine, public LoopSource {
 public:
  // Connects to uart, which the program must not be using yet, and puts its
  // present settings and modem outputs on the line. device is the line,
  // already open; reopen opens it again (empty: a line that vanishes stays
  // gone).
  SerialBridge(machine::Uart8250& uart, std::unique_ptr<LineDevice> device, DeviceOpener reopen,
               BridgeOptions options);
  // Stops, then disconnects from the UART; only once the program no longer
  // touches the UART.
  ~SerialBridge() override;
  SerialBridge(const SerialBridge&) = delete;
  SerialBridge& operator=(const SerialBridge&) = delete;

  // The loop the bridge runs in, told when the program reads the receiver
  // so that the next character need not wait for the next look.
  void JoinLoop(EventLoop& loop);
  // Whether the UART's received-data interrupt can now reach the processor
  // (Machine::ReceivedDataReachesProcessor); only while it can are
  // characters held back for the program.
  void WatchReceivePath(std::function<bool()> live) { receiver_.WatchReceivePath(std::move(live)); }

  // Leaves the loop and closes the line, putting back its settings as
  // found once the UART's last modem outputs and settings are on it, and
  // tells how many characters the line sent that were never read. Later
  // calls do nothing.
  void Stop() noexcept;

  // machine::SerialLine, from the program's thread or an interrupt handler.
  void Transmit(std::uint8_t byte) override;
  void LineSettingsChanged(const machine::LineSettings& settings) override;
  void ModemOutputsChanged(bool dtr, bool rts) override;

  LoopInterest Prepare(LoopClock::time_point now) override;
  void Dispatch(const LoopEvent& event) override;
  void ProgramIdles() override { receiver_.ProgramIdles(); }

  BridgeStatus status() const;

 private:
  void Vanish(LoopClock::time_point now);
  // The reopen timer's time has come: the vanished line is tried again.
  void Reopen(LoopClock::time_point now);
  void ArmReopen();

  machine::Uart8250& uart_;
  LineConnection connection_;
  LineReceiver receiver_;
  // When a vanished line is tried again; the bridge's own deadline is the
  // receive path's.
  LoopTimer reopen_timer_{[this](LoopClock::time_point now) { Reopen(now); }};
  EventLoop* loop_ = nullptr;
  bool stopped_ = false;
};

}  // namespace host
