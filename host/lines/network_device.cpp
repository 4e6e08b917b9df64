/*
 * Carries a serial line over a connected socket and makes such connections. What NetworkDevice
 * sends passes through outbox_, so Telnet answers, commands and data leave in the order they were
 * added; a failed send sets broken_, which the next Read or Write reports. NetworkLine hands out a
 * device only once its connection has stayed up for a while: ConnectNow waits for that, while
 * TryReconnect keeps its progress in phase_ between calls.
 */
#include "host/lines/network_device.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "host/base/retry_interrupted.h"

namespace host {

NetworkDevice::NetworkDevice(NetworkScheme scheme, UniqueFd socket) : socket_(std::move(socket)) {
  if (scheme == NetworkScheme::kRfc2217) {
    telnet_.emplace();
    telnet_->Begin(outbox_);
    Flush();
  }
}

// Sends until the socket takes no more and keeps the rest at the front of outbox_: of 100 bytes
// with 60 accepted, 40 stay for the next flush. MSG_NOSIGNAL makes a write to a closed connection
// an error instead of a SIGPIPE.
void NetworkDevice::Flush() {
  std::size_t sent = 0;
  while (sent < outbox_.size()) {
    const ssize_t n = RetryInterrupted(
        [&] { return ::send(socket_.get(), outbox_.data() + sent, outbox_.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL); });
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) broken_ = true;
      break;
    }
    sent += static_cast<std::size_t>(n);
  }
  outbox_.erase(outbox_.begin(), outbox_.begin() + static_cast<std::ptrdiff_t>(sent));
}

DeviceTransfer NetworkDevice::Read(std::span<std::uint8_t> into) {
  if (broken_) return {0, true};
  const ssize_t n = RetryInterrupted([&] { return ::recv(socket_.get(), into.data(), into.size(), MSG_DONTWAIT); });
  // `into` must not be empty, since recv also returns 0 for a zero-length buffer.
  if (n == 0) return {0, true};  // the server closed the connection
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, false};
    return {0, true};
  }
  if (!telnet_) return {static_cast<std::size_t>(n), false};
  // When all the bytes were negotiation, this leaves 0 bytes of line data with the connection
  // still up.
  TelnetComPort::Received received = telnet_->Receive(into.first(static_cast<std::size_t>(n)), outbox_);
  if (!outbox_.empty()) Flush();
  return {received.data, false, std::move(received.breaks)};
}

DeviceTransfer NetworkDevice::Write(std::span<const std::uint8_t> bytes) {
  if (broken_) return {0, true};
  Flush();
  if (outbox_.size() >= kOutboxLimit) return {0, broken_};
  if (telnet_) {
    telnet_->EncodeData(bytes, outbox_);
  } else {
    outbox_.insert(outbox_.end(), bytes.begin(), bytes.end());
  }
  Flush();
  return {bytes.size(), broken_};
}

// A failed send does not show in the status; broken_ carries it to the next Read or Write.
Status NetworkDevice::ApplyLineSettings(const machine::LineSettings& settings) {
  if (telnet_) {
    telnet_->EncodeLineSettings(settings, outbox_);
    Flush();
  }
  return {};
}

Status NetworkDevice::SetModemOutputs(bool dtr, bool rts) {
  if (telnet_) {
    telnet_->EncodeModemOutputs(dtr, rts, outbox_);
    Flush();
  }
  return {};
}

Status NetworkDevice::SetBreak(bool on) {
  if (telnet_) {
    telnet_->EncodeBreak(on, outbox_);
    Flush();
  }
  return {};
}

Result<std::shared_ptr<NetworkLine>> NetworkLine::Resolve(const NetworkAddress& address) {
  Result<std::vector<TcpEndpoint>> endpoints = ResolveTcp(address);
  if (!endpoints) return endpoints.error();
  return std::make_shared<NetworkLine>(address, std::move(endpoints).value());
}

// Members are built in the order of their declaration: description_ reads address_ and connector_
// takes description_, so that order must stay.
NetworkLine::NetworkLine(NetworkAddress address, std::vector<TcpEndpoint> endpoints)
    : address_(std::move(address)),
      description_(DescribeNetworkAddress(address_)),
      connector_(description_, std::move(endpoints), kConnectTimeout) {}

Error NetworkLine::HungUp(int socket) const {
  // What the server said as it closed, as text: the first line of it,
  // Telnet negotiation taken out.
  std::array<std::uint8_t, 512> said{};
  const ssize_t n = RetryInterrupted([&] { return ::recv(socket, said.data(), said.size(), MSG_DONTWAIT); });
  std::size_t length = n > 0 ? static_cast<std::size_t>(n) : 0;
  if (address_.scheme == NetworkScheme::kRfc2217) {
    // A fresh decoder fits because nothing has been read from this socket before; its answers are
    // dropped.
    TelnetComPort session;
    std::vector<std::uint8_t> ignored;
    length = session.Receive(std::span(said).first(length), ignored).data;
  }
  std::string text(said.begin(), said.begin() + static_cast<std::ptrdiff_t>(length));
  text = text.substr(0, text.find_first_of("\r\n"));
  std::string message = "cannot connect to " + description_ + ": the server closed the connection";
  if (!text.empty()) message += ": " + QuotedForMessage(text);
  return {ErrorKind::kSystem, message};
}

Result<std::unique_ptr<LineDevice>> NetworkLine::ConnectNow() {
  Result<UniqueFd> connected = connector_.Connect();
  if (!connected) return connected.error();
  const int socket = connected.value().get();
  // Returns as soon as the server hangs up, otherwise after the full kProbation; the Telnet
  // opening goes out only then, when the device is made.
  if (PeerHungUp(socket, kProbation)) return HungUp(socket);
  return std::unique_ptr<LineDevice>(std::make_unique<NetworkDevice>(address_.scheme, std::move(connected).value()));
}

// Waits the current pause, then doubles it for the next failure: 250, 500, 1000, 2000, then 4000
// ms each time. Dropping on_probation_ gives up its socket, so HungUp must have read from it
// before this runs.
Error NetworkLine::Retry(Error error) {
  phase_ = Phase::kPausing;
  on_probation_.reset();
  next_attempt_ = Clock::now() + pause_;
  pause_ = std::min(pause_ * 2, kLongestPause);
  return error;
}

Result<std::unique_ptr<LineDevice>> NetworkLine::TryReconnect() {
  const Clock::time_point now = Clock::now();
  if (phase_ == Phase::kPausing) {
    if (now < next_attempt_) return Error{ErrorKind::kBusy, "waiting to connect to " + description_};
    phase_ = Phase::kConnecting;
  }
  if (phase_ == Phase::kConnecting) {
    std::optional<Result<UniqueFd>> step = connector_.Step(std::chrono::milliseconds(0));
    if (!step) return Error{ErrorKind::kBusy, "connecting to " + description_};
    if (!*step) return Retry(step->error());
    // The opening goes out now; the server's answer waits in the socket.
    on_probation_ = std::make_unique<NetworkDevice>(address_.scheme, std::move(*step).value());
    probation_ends_ = now + kProbation;
    phase_ = Phase::kProbation;
  }
  // Checked before the time, so that a connection lost during probation is not handed out by a
  // call that comes late.
  if (PeerHungUp(on_probation_->descriptor(), std::chrono::milliseconds(0))) {
    return Retry(HungUp(on_probation_->descriptor()));
  }
  if (now < probation_ends_) return Error{ErrorKind::kBusy, "connected to " + description_ + ", not yet for long"};
  phase_ = Phase::kPausing;
  // After the next loss the first attempt may start at once, with the shortest pause following it.
  pause_ = kFirstPause;
  next_attempt_ = now;
  return std::unique_ptr<LineDevice>(std::move(on_probation_));
}

}  // namespace host
