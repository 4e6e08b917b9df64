#include "host/lines/net/network_device.h"

#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <system_error>

#include "host/base/retry_interrupted.h"

namespace host {

NetworkDevice::NetworkDevice(NetworkScheme scheme, UniqueFd socket, SteadyNow now)
    : socket_(std::move(socket)), now_(std::move(now)), allowance_at_(now_()) {
  if (scheme == NetworkScheme::kRfc2217) {
    telnet_.emplace();
    telnet_->Begin(outbox_);
    Flush();
  }
}

void NetworkDevice::Broken(std::string reason) {
  if (broken_) return;
  broken_ = true;
  vanish_reason_ = std::move(reason);
  // Nothing more goes out on this connection.
  outbox_ = {};
}

void NetworkDevice::Flush() {
  std::size_t sent = 0;
  while (!broken_ && sent < outbox_.size()) {
    const ssize_t n = RetryInterrupted(
        [&] { return ::send(socket_.get(), outbox_.data() + sent, outbox_.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL); });
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) Broken(std::system_category().message(errno));
      break;
    }
    sent += static_cast<std::size_t>(n);
  }
  if (broken_) return;
  outbox_.erase(outbox_.begin(), outbox_.begin() + static_cast<std::ptrdiff_t>(sent));
  // Answers to the server and the line's commands cannot wait like data:
  // they are made by what the server sends. A server that leaves this much
  // unread takes nothing in, and the line is as good as lost.
  if (outbox_.size() > kOutboxLimit) {
    Broken("the server reads nothing that is sent to it (more than " + std::to_string(kOutboxLimit / 1024) +
           " KiB waiting)");
  }
}

void NetworkDevice::SpendOnControl(std::int64_t count) {
  const Clock::time_point now = now_();
  // An allowance that has been full for a second or more is full: the cap
  // also keeps the product below from overflowing.
  const auto elapsed = std::clamp<Clock::duration>(now - allowance_at_, Clock::duration::zero(), std::chrono::seconds(1));
  allowance_at_ = now;
  const std::int64_t earned =
      std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() * kControlBytesPerSecond / 1'000'000'000;
  control_allowance_ = std::min(kControlBurst, control_allowance_ + earned) - count;
  if (control_allowance_ >= 0) return;
  // Reading goes on once the debt is paid off; until then the server's
  // bytes wait in the kernel, and a server that goes on sending is held
  // back by TCP itself.
  const std::chrono::nanoseconds pause(-control_allowance_ * 1'000'000'000 / kControlBytesPerSecond);
  paused_until_ = now + pause;
  // Without a timer the socket stays the descriptor: the pause still
  // holds, at the cost of a loop that finds it readable meanwhile.
  if (pause_timer_.get() < 0) pause_timer_ = UniqueFd(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  if (pause_timer_.get() >= 0) {
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(pause.count() / 1'000'000'000);
    when.it_value.tv_nsec = static_cast<long>(pause.count() % 1'000'000'000);
    if (pause.count() == 0) when.it_value.tv_nsec = 1;  // zero would disarm it
    if (::timerfd_settime(pause_timer_.get(), 0, &when, nullptr) != 0) pause_timer_ = UniqueFd();
  }
}

DeviceTransfer NetworkDevice::Read(std::span<std::uint8_t> into) {
  if (broken_) return {0, true};
  if (paused_until_) {
    if (now_() < *paused_until_) return {0, false};
    paused_until_.reset();
    std::uint64_t expirations = 0;
    if (pause_timer_.get() >= 0) (void)!::read(pause_timer_.get(), &expirations, sizeof expirations);
  }
  const ssize_t n = RetryInterrupted([&] { return ::recv(socket_.get(), into.data(), into.size(), MSG_DONTWAIT); });
  if (n == 0) {
    Broken("the server closed the connection");
    return {0, true};
  }
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, false};
    Broken(std::system_category().message(errno));
    return {0, true};
  }
  if (!telnet_) return {static_cast<std::size_t>(n), false};
  TelnetComPort::Received received = telnet_->Receive(into.first(static_cast<std::size_t>(n)), outbox_);
  if (!outbox_.empty()) Flush();
  if (broken_) return {0, true};
  // What the session took out of the bytes read was the server's protocol:
  // commands, negotiation, the second byte of each doubled IAC, padding.
  SpendOnControl(n - static_cast<std::int64_t>(received.data));
  return {received.data, false, std::move(received.breaks), static_cast<std::size_t>(n) == into.size()};
}

DeviceTransfer NetworkDevice::Write(std::span<const std::uint8_t> bytes) {
  if (broken_) return {0, true};
  Flush();
  if (broken_) return {0, true};
  // Data waits in the bridge while the server is slow to take it; only the
  // room below kDataLimit is filled, so data alone never loses the line.
  const std::size_t room = outbox_.size() < kDataLimit ? kDataLimit - outbox_.size() : 0;
  std::size_t taken = 0;
  if (telnet_) {
    taken = telnet_->EncodeData(bytes, outbox_, room);
  } else {
    taken = std::min(bytes.size(), room);
    outbox_.insert(outbox_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(taken));
  }
  Flush();
  if (broken_) return {0, true};
  return {taken, false};
}

Status NetworkDevice::ApplyLineSettings(const machine::LineSettings& settings) {
  if (telnet_ && !broken_) {
    telnet_->EncodeLineSettings(settings, outbox_);
    Flush();
  }
  return {};
}

Status NetworkDevice::SetModemOutputs(bool dtr, bool rts) {
  if (telnet_ && !broken_) {
    telnet_->EncodeModemOutputs(dtr, rts, outbox_);
    Flush();
  }
  return {};
}

Status NetworkDevice::SetBreak(bool on) {
  if (telnet_ && !broken_) {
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

NetworkLine::NetworkLine(NetworkAddress address, std::vector<TcpEndpoint> endpoints, SteadyNow now)
    : address_(std::move(address)),
      description_(DescribeNetworkAddress(address_)),
      now_(std::move(now)),
      connector_(description_, std::move(endpoints), kConnectTimeout, now_) {}

Error NetworkLine::HungUp(int socket) const {
  // What the server said as it closed, as text: the first line of it,
  // Telnet negotiation taken out.
  std::array<std::uint8_t, 512> said{};
  const ssize_t n = RetryInterrupted([&] { return ::recv(socket, said.data(), said.size(), MSG_DONTWAIT); });
  std::size_t length = n > 0 ? static_cast<std::size_t>(n) : 0;
  if (address_.scheme == NetworkScheme::kRfc2217) {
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
  if (PeerHungUp(socket, kProbation)) return HungUp(socket);
  return std::unique_ptr<LineDevice>(
      std::make_unique<NetworkDevice>(address_.scheme, std::move(connected).value(), now_));
}

Error NetworkLine::Retry(Error error) {
  phase_ = Phase::kPausing;
  on_probation_.reset();
  next_attempt_ = now_() + pause_;
  pause_ = std::min(pause_ * 2, kLongestPause);
  return error;
}

Result<std::unique_ptr<LineDevice>> NetworkLine::TryReconnect() {
  const Clock::time_point now = now_();
  if (phase_ == Phase::kPausing) {
    if (now < next_attempt_) return Error{ErrorKind::kBusy, "waiting to connect to " + description_};
    phase_ = Phase::kConnecting;
  }
  if (phase_ == Phase::kConnecting) {
    std::optional<Result<UniqueFd>> step = connector_.Step(std::chrono::milliseconds(0));
    if (!step) return Error{ErrorKind::kBusy, "connecting to " + description_};
    if (!*step) return Retry(step->error());
    // The opening goes out now; the server's answer waits in the socket.
    on_probation_ = std::make_unique<NetworkDevice>(address_.scheme, std::move(*step).value(), now_);
    probation_ends_ = now + kProbation;
    phase_ = Phase::kProbation;
  }
  if (PeerHungUp(on_probation_->descriptor(), std::chrono::milliseconds(0))) {
    return Retry(HungUp(on_probation_->descriptor()));
  }
  if (now < probation_ends_) return Error{ErrorKind::kBusy, "connected to " + description_ + ", not yet for long"};
  phase_ = Phase::kPausing;
  pause_ = kFirstPause;
  next_attempt_ = now;
  return std::unique_ptr<LineDevice>(std::move(on_probation_));
}

}  // namespace host
