/*
 * Routes traffic between one UART and a host line: bytes, settings and modem outputs from the UART
 * go to connection_, while what the line sends passes through receiver_. The loop calls Prepare to
 * learn what to wait for and Dispatch to act on it. When a receive fails or the line hangs up,
 * Vanish arms the timer, and Reopen either resumes or arms it again. Once stopped_ is set, bytes,
 * setting changes and loop events are ignored.
 */
#include "host/lines/serial_bridge.h"

#include <poll.h>

namespace host {

namespace {

ConnectionOptions ConnectionPart(const BridgeOptions& options) {
  return {options.reopen_interval, options.name, options.report};
}

}  // namespace

SerialBridge::SerialBridge(machine::Uart8250& uart, std::unique_ptr<LineDevice> device, DeviceOpener reopen,
                           BridgeOptions options)
    : uart_(uart),
      connection_(std::move(device), std::move(reopen), ConnectionPart(options)),
      receiver_(uart, options.pacing) {
  const machine::ModemOutputs outputs = uart_.modem_outputs();
  connection_.WantSettings(uart_.line_settings());
  connection_.WantModemOutputs(outputs.dtr, outputs.rts);
  uart_.ConnectLine(this);
  // loop_ stays null until JoinLoop, so a receiver read before then pokes nothing.
  uart_.SetReceiverReadListener([this] {
    if (loop_ != nullptr) loop_->Poke();
  });
}

SerialBridge::~SerialBridge() {
  // The UART holds two ways back to this object, the listener's captured this and the line
  // pointer; both must be cleared before the members go.
  Stop();
  uart_.SetReceiverReadListener(nullptr);
  uart_.ConnectLine(nullptr);
}

void SerialBridge::JoinLoop(EventLoop& loop) {
  loop_ = &loop;
  loop.Add(*this);
  loop.Add(reopen_timer_);
}

void SerialBridge::Stop() noexcept {
  if (stopped_) return;
  stopped_ = true;
  if (loop_ != nullptr) {
    loop_->Remove(*this);
    loop_->Remove(reopen_timer_);
  }
  connection_.Close(receiver_.held());
}

void SerialBridge::Transmit(std::uint8_t byte) {
  if (!stopped_) connection_.Transmit(byte);
}

void SerialBridge::LineSettingsChanged(const machine::LineSettings& settings) {
  if (!stopped_) connection_.WantSettings(settings);
}

void SerialBridge::ModemOutputsChanged(bool dtr, bool rts) {
  if (!stopped_) connection_.WantModemOutputs(dtr, rts);
}

LoopInterest SerialBridge::Prepare(LoopClock::time_point now) {
  if (stopped_) return {};
  LineDevice* device = connection_.device();
  // Characters read before the line vanished still go on.
  if (device == nullptr) return receiver_.Interest(-1, now);
  LoopInterest interest = receiver_.Interest(device->descriptor(), now);
  if (const short writing = connection_.Events(); writing != 0) {
    interest.fd = device->descriptor();
    interest.events = static_cast<short>(interest.events | writing);
  }
  return interest;
}

void SerialBridge::Dispatch(const LoopEvent& event) {
  if (stopped_) return;
  const LoopClock::time_point now = event.now;
  const short revents = event.revents;
  LineDevice* device = connection_.device();
  if (device == nullptr) {
    if (receiver_.held() > 0) receiver_.DeliverHeld(now);
    return;
  }
  if (revents & POLLOUT) connection_.Writable();
  // Input comes before a hang-up: with POLLIN and POLLHUP together, Receive runs first and the
  // line vanishes only if it returns false. POLLHUP alone vanishes at once, unless a deadline has
  // passed, which also goes through Receive.
  if ((revents & POLLIN) || event.deadline_passed) {
    if (!receiver_.Receive(*device, now)) Vanish(now);
    return;
  }
  if (revents & (POLLHUP | POLLERR | POLLNVAL)) {
    Vanish(now);
    return;
  }
  // A read of the receiver lets the next held character go on.
  if (receiver_.held() > 0) receiver_.DeliverHeld(now);
}

void SerialBridge::Vanish(LoopClock::time_point now) {
  connection_.Vanish(now);
  receiver_.DeviceChanged();
  ArmReopen();
}

void SerialBridge::Reopen(LoopClock::time_point now) {
  if (stopped_) return;
  if (connection_.TryReopen(now)) {
    // The receiver is told twice per outage, at the loss and at the return.
    receiver_.DeviceChanged();
  } else {
    ArmReopen();
  }
}

void SerialBridge::ArmReopen() {
  // Without a time from reopen_at() the timer stays unarmed, and no further attempt follows.
  if (const std::optional<LoopClock::time_point> at = connection_.reopen_at()) reopen_timer_.Arm(*at);
}

BridgeStatus SerialBridge::status() const {
  BridgeStatus status;
  status.connected = connection_.open();
  status.delivered = receiver_.delivered();
  status.held = receiver_.held();
  status.reopen_attempts = connection_.reopen_attempts();
  status.reconnects = connection_.reconnects();
  status.transmit_dropped = connection_.transmit_dropped();
  status.last_problem = connection_.last_problem();
  return status;
}

}  // namespace host
