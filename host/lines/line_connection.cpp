/*
 * Keeps one host line usable while its device comes and goes. The wanted state is stored apart
 * from the applied state, and Apply puts the difference on the device; requests made with no
 * device open are only remembered. Transmitted bytes queue in outgoing_, where outgoing_sent_
 * marks how many the device has taken. Vanish drops device and queue and sets the time from which
 * TryReopen may try; a successful reopening forgets the applied state, so everything wanted is
 * applied afresh.
 */
#include "host/lines/line_connection.h"

#include <sys/ioctl.h>

namespace host {

namespace {

// Leaves break_on out: Apply tracks it separately, so switching a break does not set the framing
// again.
bool SameFraming(const machine::LineSettings& a, const machine::LineSettings& b) {
  return a.divisor == b.divisor && a.data_bits == b.data_bits && a.parity == b.parity && a.stop_bits == b.stop_bits;
}

}  // namespace

LineConnection::LineConnection(std::unique_ptr<LineDevice> device, DeviceOpener reopen, ConnectionOptions options)
    : device_(std::move(device)), reopen_(std::move(reopen)), options_(std::move(options)) {}

void LineConnection::Tell(const std::string& event) const {
  if (options_.report) options_.report(options_.name + " " + event);
}

// A later success does not clear the message; only another refusal replaces it.
void LineConnection::Note(const Status& status) {
  if (!status) last_problem_ = status.error().message;
}

void LineConnection::WantSettings(const machine::LineSettings& settings) {
  wanted_settings_ = settings;
  Apply();
}

void LineConnection::WantModemOutputs(bool dtr, bool rts) {
  wanted_modem_ = {dtr, rts};
  Apply();
}

void LineConnection::Apply() {
  if (!device_) return;
  if (!applied_settings_ || !SameFraming(*applied_settings_, wanted_settings_)) {
    Note(device_->ApplyLineSettings(wanted_settings_));
    // Recorded even when refused, so the same framing is not tried again until it changes or the
    // line is reopened.
    applied_settings_ = wanted_settings_;
  }
  if (applied_break_ != wanted_settings_.break_on) {
    Note(device_->SetBreak(wanted_settings_.break_on));
    applied_break_ = wanted_settings_.break_on;
  }
  if (applied_modem_ != wanted_modem_) {
    Note(device_->SetModemOutputs(wanted_modem_.first, wanted_modem_.second));
    applied_modem_ = wanted_modem_;
  }
}

void LineConnection::Transmit(std::uint8_t byte) {
  // A vanished line takes nothing.
  if (!device_) return;
  if (outgoing_sent_ == outgoing_.size()) {
    outgoing_.clear();
    outgoing_sent_ = 0;
  }
  // Counts unsent bytes only. At the limit the new byte is dropped and those already queued keep
  // their order.
  if (outgoing_.size() - outgoing_sent_ >= kTransmitLimit) {
    ++transmit_dropped_;
    return;
  }
  outgoing_.push_back(byte);
  Writable();
}

void LineConnection::Writable() {
  if (!device_ || outgoing_sent_ == outgoing_.size()) return;
  // May take only part: of 10 waiting bytes with 4 taken, 6 stay and Events keeps asking for
  // POLLOUT.
  const DeviceTransfer put = device_->Write(std::span<const std::uint8_t>(outgoing_).subspan(outgoing_sent_));
  // A device that has gone is noticed by the receive side's next look.
  if (!put.vanished) outgoing_sent_ += put.count;
}

void LineConnection::Vanish(LoopClock::time_point now) {
  if (!device_) return;
  // Fetched first, because the device that knows the reason is destroyed next.
  const std::string reason = device_->vanish_reason();
  // Closed at once: a dead descriptor would keep the loop awake.
  device_.reset();
  // Unsent bytes are discarded, not sent to the device that comes back.
  outgoing_.clear();
  outgoing_sent_ = 0;
  reopen_at_ = now + options_.reopen_interval;
  Tell(std::string("vanished") + (reason.empty() ? "" : " (" + reason + ")") +
       (reopen_ ? "; waiting for it to come back" : ""));
}

std::optional<LoopClock::time_point> LineConnection::reopen_at() const {
  if (device_ || !reopen_) return std::nullopt;
  return reopen_at_;
}

bool LineConnection::TryReopen(LoopClock::time_point now) {
  if (device_ || !reopen_ || now < reopen_at_) return false;
  ++reopen_attempts_;
  Result<std::unique_ptr<LineDevice>> opened = reopen_();
  if (!opened) {
    // Reads the clock again, so the interval runs from the end of the attempt, however long
    // opening took.
    reopen_at_ = LoopClock::now() + options_.reopen_interval;
    return false;
  }
  device_ = std::move(opened).value();
  // The same settings and modem lines as before, all of them again.
  applied_settings_.reset();
  // An empty optional differs from every value, so even a break that is off is set again.
  applied_break_.reset();
  applied_modem_.reset();
  Apply();
  ++reconnects_;
  Tell("is back");
  return true;
}

void LineConnection::Close(std::size_t unread) {
  if (device_) {
    // The UART's last state, DTR and RTS as the driver's removal left them,
    // reaches the line before its settings are put back.
    Apply();
    // Must be asked before the device is closed. With 3 passed in and 5 still in the kernel, 8 are
    // told; a failed query adds none.
    int waiting = 0;
    if (::ioctl(device_->descriptor(), FIONREAD, &waiting) == 0 && waiting > 0) {
      unread += static_cast<std::size_t>(waiting);
    }
  }
  if (unread > 0) Tell("sent " + std::to_string(unread) + " bytes that were never read");
  device_.reset();
}

}  // namespace host
