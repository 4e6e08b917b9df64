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
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/lines/network_address.h"
#include "host/lines/serial_device.h"
#include "host/base/host_error.h"
#include "host/lines/tcp_connector.h"
#include "host/lines/telnet_com_port.h"

namespace host {

class NetworkDevice final : public LineDevice {
 public:
  // Takes a connected socket; an rfc2217:// line sends its opening at once.
  NetworkDevice(NetworkScheme scheme, UniqueFd socket);

  int descriptor() const override { return socket_.get(); }
  DeviceTransfer Read(std::span<std::uint8_t> into) override;
  DeviceTransfer Write(std::span<const std::uint8_t> bytes) override;
  // Sent as they are asked for, never waiting for the server's answer.
  Status ApplyLineSettings(const machine::LineSettings& settings) override;
  Status SetModemOutputs(bool dtr, bool rts) override;
  Status SetBreak(bool on) override;

 private:
  // Hands what waits in outbox_ to the socket, as much as it takes now.
  void Flush();

  // Beyond this much unsent protocol and data, Write takes no more.
  static constexpr std::size_t kOutboxLimit = 16 * 1024;

  UniqueFd socket_;
  std::optional<TelnetComPort> telnet_;  // rfc2217:// only
  std::vector<std::uint8_t> outbox_;
  bool broken_ = false;  // a send failed: the connection is gone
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
  NetworkLine(NetworkAddress address, std::vector<TcpEndpoint> endpoints);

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
  TcpConnector connector_;
  Phase phase_ = Phase::kPausing;
  Clock::time_point next_attempt_{};
  std::chrono::milliseconds pause_ = kFirstPause;
  std::unique_ptr<NetworkDevice> on_probation_;
  Clock::time_point probation_ends_{};
};

}  // namespace host
