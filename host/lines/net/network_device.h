#pragma once
// A serial line behind a device server, as the bridge drives it: the TCP
// stream is the line (socket://), or a Telnet session with the COM port
// option carries the line and its settings (rfc2217://). A socket:// line
// has no settings or modem lines to set, which is not an error.
//
// NetworkLine makes the connections: one at start that waits a few seconds
// at most, and after a loss attempts that never wait, with a pause between
// them that grows from a quarter second to a few seconds. A server that
// accepts and hangs up at once (one whose device is missing says so in text
// and closes) has not connected: what it sent is never read as line data.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/lines/net/network_address.h"
#include "host/lines/device/line_device.h"
#include "host/base/host_error.h"
#include "host/lines/net/tcp_connector.h"
#include "host/lines/net/telnet_com_port.h"

namespace host {

// What the device holds back stays bounded whatever the server does. Line
// data to send waits in the bridge once kDataLimit bytes are unsent;
// negotiation and commands go on past it, and a server that leaves more than
// kOutboxLimit unread has stopped reading: the connection is given up as
// lost. Protocol commands the server sends (all but the line's data) are
// handled at kControlBytesPerSecond on average: past a burst of
// kControlBurst the device reads nothing until ReadPausedUntil, so a server
// that floods commands costs the program no more than a line at full speed.
// Meanwhile its descriptor is a timer's that becomes readable when the
// pause ends, so that a loop which polls the descriptor sleeps until then
// instead of finding the socket readable again and again.
class NetworkDevice final : public LineDevice {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kOutboxLimit = 16 * 1024;
  static constexpr std::size_t kDataLimit = kOutboxLimit - 4 * 1024;
  static constexpr std::int64_t kControlBytesPerSecond = 640 * 1024;
  static constexpr std::int64_t kControlBurst = 64 * 1024;

  // Takes a connected socket; an rfc2217:// line sends its opening at once.
  // `now` measures the pace of the server's commands.
  NetworkDevice(NetworkScheme scheme, UniqueFd socket, SteadyNow now = &Clock::now);

  int descriptor() const override {
    return paused_until_ && pause_timer_.get() >= 0 ? pause_timer_.get() : socket_.get();
  }
  DeviceTransfer Read(std::span<std::uint8_t> into) override;
  DeviceTransfer Write(std::span<const std::uint8_t> bytes) override;
  // Sent as they are asked for, never waiting for the server's answer.
  Status ApplyLineSettings(const machine::LineSettings& settings) override;
  Status SetModemOutputs(bool dtr, bool rts) override;
  Status SetBreak(bool on) override;
  std::optional<Clock::time_point> ReadPausedUntil() const override { return paused_until_; }
  std::string vanish_reason() const override { return vanish_reason_; }

 private:
  // Hands what waits in outbox_ to the socket, as much as it takes now; then
  // gives the connection up if more than kOutboxLimit is left.
  void Flush();
  void Broken(std::string reason);
  // Counts `count` bytes of the server's commands against the allowance.
  void SpendOnControl(std::int64_t count);

  UniqueFd socket_;
  SteadyNow now_;
  std::optional<TelnetComPort> telnet_;  // rfc2217:// only
  std::vector<std::uint8_t> outbox_;
  bool broken_ = false;  // the connection is gone, or given up
  std::string vanish_reason_;
  // Command bytes the server may still send before reading pauses; below
  // zero, a debt that time pays off at kControlBytesPerSecond.
  std::int64_t control_allowance_ = kControlBurst;
  Clock::time_point allowance_at_;  // when control_allowance_ was brought up to date
  std::optional<Clock::time_point> paused_until_;
  UniqueFd pause_timer_;  // a timerfd, made at the first pause
};

class NetworkLine {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kConnectTimeout{3000};
  // How long a fresh connection must stay up before it counts.
  static constexpr std::chrono::milliseconds kProbation{250};
  static constexpr std::chrono::milliseconds kFirstPause{250};
  static constexpr std::chrono::milliseconds kLongestPause{4000};

  // The address looked up; the error names it.
  static Result<std::shared_ptr<NetworkLine>> Resolve(const NetworkAddress& address);
  // `now` times the pauses, the connect limit and the probation.
  NetworkLine(NetworkAddress address, std::vector<TcpEndpoint> endpoints, SteadyNow now = &Clock::now);

  // At start: connects, waiting kConnectTimeout per address at most, then
  // kProbation for a hang-up. "cannot connect to rfc2217://host:4000:
  // Connection refused", "... : the server closed the connection: "Device
  // open failure: ...""
  Result<std::unique_ptr<LineDevice>> ConnectNow();

  // After a loss, every so often: goes on with an attempt without waiting;
  // the line once an attempt has connected and passed its probation.
  Result<std::unique_ptr<LineDevice>> TryReconnect();

  const std::string& description() const { return description_; }

 private:
  enum class Phase : std::uint8_t { kPausing, kConnecting, kProbation };

  // The connection ended as soon as it began: why, with what the server said.
  Error HungUp(int socket) const;
  Error Retry(Error error);

  NetworkAddress address_;
  std::string description_;
  SteadyNow now_;
  TcpConnector connector_;
  Phase phase_ = Phase::kPausing;
  Clock::time_point next_attempt_{};
  std::chrono::milliseconds pause_ = kFirstPause;
  std::unique_ptr<NetworkDevice> on_probation_;
  Clock::time_point probation_ends_{};
};

}  // namespace host
