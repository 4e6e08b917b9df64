/*
 * Speaks a publisher's side of MQTT 3.1.1 or 5 over a transport that may answer that it would
 * block. Start queues the CONNECT; after that the owner drives everything, passing poll's results
 * to Service and calling Misc for the keep-alive. Outgoing bytes gather in out_ until Flush gets
 * them written, while publishes the broker has no room for yet wait in held_. Acknowledgements
 * come in through ReadPackets and are collected with TakeAcknowledged and TakeRefused. Once ended_
 * is set the connection never comes back.
 */
#include "host/mqtt/mqtt_connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host/mqtt/mqtt_packets.h"

namespace host {

namespace {

// The reason codes of MQTT 3.1.1's CONNACK.
std::string ConnackReason(int code) {
  switch (code) {
    case 1: return "the broker refused the connection: it does not speak MQTT 3.1.1";
    case 2: return "the broker refused the connection: it does not take the client id";
    case 3: return "the broker refused the connection: it is unavailable";
    case 4: return "the broker refused the connection: bad user name or password";
    case 5: return "the broker refused the connection: not authorised (a user name or password it does not take)";
    default: return "the broker's answer is not MQTT (a CONNACK with the unknown code " + std::to_string(code) +
                    "): is an MQTT broker on that port?";
  }
}

// Whether an MQTT 5 reason code is one a broker may give.
bool KnownMqtt5Reason(int code) {
  // Kept apart from Mqtt5Reason, which has no words for some codes listed here: 0x94 is known, yet
  // reads "reason code 148" there. A code missing from this list is taken as a sign that the peer
  // is no MQTT broker.
  switch (code) {
    case 0x80: case 0x81: case 0x82: case 0x83: case 0x84: case 0x85: case 0x86: case 0x87: case 0x88:
    case 0x89: case 0x8A: case 0x8B: case 0x8C: case 0x8D: case 0x8E: case 0x90: case 0x91: case 0x93:
    case 0x94: case 0x95: case 0x96: case 0x97: case 0x98: case 0x99: case 0x9A: case 0x9B: case 0x9C:
    case 0x9D: case 0x9E: case 0x9F: case 0xA0: case 0xA1: case 0xA2:
      return true;
    default:
      return false;
  }
}

std::string Mqtt5ConnackReason(int code) {
  switch (code) {
    // These two get the same sentence as code 5 of 3.1.1, so a wrong password reads alike in both
    // versions.
    case 0x86:
    case 0x87:
      return "the broker refused the connection: not authorised (a user name or password it does not take)";
    default:
      if (!KnownMqtt5Reason(code)) {
        return "the broker's answer is not MQTT (a CONNACK with the unknown code " + std::to_string(code) +
               "): is an MQTT broker on that port?";
      }
      return "the broker refused the connection: " + Mqtt5Reason(code);
  }
}

}  // namespace

// Gives only the reason, without a subject, so that callers can put it after "the broker refused
// the connection: " or "the broker ended the connection: ".
std::string Mqtt5Reason(int code) {
  switch (code) {
    case 0x80: return "unspecified error";
    case 0x81: return "malformed packet";
    case 0x82: return "protocol error";
    case 0x83: return "implementation specific error";
    case 0x84: return "it does not speak this version of MQTT";
    case 0x85: return "it does not take the client id";
    case 0x86: return "bad user name or password";
    case 0x87: return "not authorised";
    case 0x88: return "it is unavailable";
    case 0x89: return "it is busy";
    case 0x8A: return "banned";
    case 0x8B: return "it is shutting down";
    case 0x8D: return "keep-alive timeout";
    case 0x8E: return "another client took the session over";
    case 0x90: return "topic name invalid";
    case 0x91: return "packet identifier in use";
    case 0x93: return "receive maximum exceeded";
    case 0x95: return "packet too large";
    case 0x96: return "message rate too high";
    case 0x97: return "quota exceeded";
    case 0x98: return "administrative action";
    case 0x99: return "payload format invalid";
    case 0x9A: return "retain not supported";
    case 0x9B: return "QoS not supported";
    case 0x9C: return "use another server";
    case 0x9D: return "server moved";
    case 0x9F: return "connection rate exceeded";
    case 0xA0: return "maximum connect time";
    default: return "reason code " + std::to_string(code);
  }
}


// Returns before the broker has answered: success means only that the transport opened and the
// first write did not fail. A refusal shows up later, as ended() with its failure().
Result<std::unique_ptr<MqttConnection>> MqttConnection::Start(const MqttSettings& settings,
                                                              const std::string& client_id, const MqttMessage& will,
                                                              Options options) {
  Result<std::unique_ptr<MqttTransport>> opened = MqttTransport::Open(settings);
  if (!opened) return opened.error();
  std::unique_ptr<MqttConnection> connection(new MqttConnection());
  connection->transport_ = std::move(opened).value();
  connection->options_ = options;
  MqttConnectFields fields;
  fields.mqtt5 = options.mqtt5;
  fields.client_id = client_id;
  fields.keep_alive_seconds = kKeepAliveSeconds;
  fields.user = settings.address.user;
  fields.password = settings.password;
  fields.will_topic = will.topic;
  fields.will_payload = will.payload;
  fields.will_retain = will.retain;
  // A publisher takes no messages: the least the protocol lets it say.
  fields.receive_maximum = 1;
  fields.maximum_packet = kMaximumPacket;
  AppendConnect(connection->out_, fields);
  // The broker's answer comes through Service().
  connection->Flush();
  // failure() gives a reference into the connection, which is destroyed on this return; the Error
  // has to carry its own text.
  if (connection->ended_) return Error{ErrorKind::kSystem, connection->failure()};
  return connection;
}

MqttConnection::~MqttConnection() = default;

// An ended connection gives -1, so its owner stops polling a descriptor that would go on reporting
// the hang-up.
int MqttConnection::fd() const { return ended_ ? -1 : transport_->fd(); }

bool MqttConnection::ended() const { return ended_; }

const std::string& MqttConnection::failure() const {
  // failure_ stays empty after our own Disconnect() or a broker's DISCONNECT with a reason below
  // 0x80. The text is static because a reference to it is returned.
  static const std::string closed = "the connection was closed";
  return failure_.empty() ? closed : failure_;
}

bool MqttConnection::wants_write() const { return !ended_ && out_sent_ < out_.size(); }

void MqttConnection::Fail(std::string reason) {
  // The first reason wins: a later one, such as the hang-up that follows a refusal, would hide the
  // cause.
  if (failure_.empty()) failure_ = std::move(reason);
  ended_ = true;
}

std::string MqttConnection::Closed() const {
  std::string reason = "the broker closed the connection";
  // A TLS port usually drops a client that talks plain MQTT to it, hence the hint, given only when
  // no CONNACK came and TLS is off.
  if (!accepted_ && !transport_->tls()) reason += " before accepting it (a TLS port is for mqtts://)";
  return reason;
}

void MqttConnection::ReadPackets() {
  // What has come, in one read; over TLS also what it has read ahead,
  // which poll does not see.
  do {
    const MqttTransport::Io io = transport_->Read(chunk_);
    switch (io.state) {
      case MqttTransport::Io::State::kWouldBlock:
        // Complete packets of earlier turns have been taken already; a partial one stays in in_
        // for the next call.
        return;
      case MqttTransport::Io::State::kClosed:
        Fail(Closed());
        return;
      case MqttTransport::Io::State::kFailed:
        Fail(io.failure);
        return;
      case MqttTransport::Io::State::kDone:
        break;
    }
    const std::span<const std::uint8_t> got(chunk_.data(), io.bytes);
    // Looked at before anything is kept: the packets' kinds and sizes.
    if (const std::string why = inbound_.Look(got, accepted_, transport_->tls()); !why.empty()) {
      Fail(why);
      return;
    }
    inbound_.Read(inbound_.whole());
    in_.insert(in_.end(), got.begin(), got.end());
    TakePackets();
  } while (!ended_ && transport_->pending());
}

// Takes every complete packet from the front of in_. If in_ holds six bytes and the first packet
// has a two-byte header and two bytes of body, that packet is taken, at becomes 4 and the last two
// bytes wait for more. The erase comes once, after the loop, because the spans handed to
// TakePacket point into in_.
void MqttConnection::TakePackets() {
  std::size_t at = 0;
  while (!ended_ && at < in_.size()) {
    const std::span<const std::uint8_t> rest(in_.data() + at, in_.size() - at);
    const std::optional<MqttFixedHeader> header = ReadFixedHeader(rest);
    if (!header || rest.size() < header->header + header->remaining) break;
    TakePacket(rest[0], rest.subspan(header->header, header->remaining));
    at += header->header + header->remaining;
  }
  in_.erase(in_.begin(), in_.begin() + static_cast<long>(at));
}

// type is the packet's whole first byte, flags included, so a known kind with unexpected flags
// falls to the default case.
void MqttConnection::TakePacket(std::uint8_t type, std::span<const std::uint8_t> body) {
  const bool mqtt5 = options_.mqtt5;
  // Built only for a connection that ends, not for every packet.
  const auto broke = [](const char* what) { return std::string("the broker broke the protocol") + what; };
  switch (type) {
    case kMqttConnack: {
      const std::optional<MqttConnack> connack = ParseConnack(body, mqtt5);
      if (!connack) return Fail(broke(" (a malformed CONNACK)"));
      if (connack->reason != 0) return Connected(connack->reason);
      // Zero leaves the limit as it was; taken over, it would keep SendHeld from ever sending.
      if (connack->receive_maximum != 0) receive_maximum_ = connack->receive_maximum;
      // Zero here means no limit, which is how Publish reads it.
      maximum_packet_ = connack->maximum_packet;
      if (connack->keep_alive_seconds != 0) keep_alive_ = std::chrono::seconds(connack->keep_alive_seconds);
      accepted_ = true;
      // Messages published before the CONNACK were held back; they can go now.
      SendHeld();
      return;
    }
    case kMqttPuback: {
      const std::optional<MqttPuback> puback = ParsePuback(body, mqtt5);
      // An id leaves pending_ here, whether the message was taken or refused, and becomes free for
      // NextId.
      if (!puback) return Fail(broke(" (a malformed PUBACK)"));
      // An id not in flight (acknowledged twice) is passed over.
      if (pending_.erase(puback->id) == 0) return;
      --unacknowledged_;
      // 0x10 (no matching subscribers) is a success too.
      if (puback->reason >= 0x80) {
        refused_.push_back({puback->id, puback->reason});
      } else {
        acknowledged_.push_back(puback->id);
      }
      // The acknowledgement freed a place in the broker's window, so the next held packet can move
      // up.
      SendHeld();
      return;
    }
    case kMqttPingresp:
      ping_sent_.reset();
      return;
    case kMqttDisconnect: {
      const std::optional<MqttDisconnectPacket> disconnect = ParseDisconnect(body, mqtt5);
      if (!disconnect) return Fail(broke(" (a malformed DISCONNECT)"));
      if (disconnect->reason >= 0x80) return Fail("the broker ended the connection: " + Mqtt5Reason(disconnect->reason));
      // A normal goodbye: the connection ends without a failure text of its own.
      ended_ = true;
      return;
    }
    default:
      // The look lets no other kind through.
      return Fail(broke(""));
  }
}

// Reached only with a reason other than zero, so it always ends the connection. refused_mqtt5_
// records that the broker turned down the version itself and not this client.
void MqttConnection::Connected(int code) {
  if (options_.mqtt5 && code == kMqttUnsupportedVersion) refused_mqtt5_ = true;
  Fail(options_.mqtt5 ? Mqtt5ConnackReason(code) : ConnackReason(code));
}

void MqttConnection::Service(short revents) {
  if (ended_) return;
  // Reading comes first even on an error or hang-up: the broker's last packets, such as a refusing
  // CONNACK, may still be waiting and tell more than the bare close.
  if (revents & (POLLIN | POLLERR | POLLHUP)) ReadPackets();
  if (!ended_ && (revents & POLLERR)) {
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(transport_->fd(), SOL_SOCKET, SO_ERROR, &error, &length);
    // SO_ERROR may hold nothing, as when the read has already taken the error; then it is told as
    // a plain close.
    Fail(error != 0 ? std::strerror(error) : Closed());
  }
  if (!ended_ && (revents & POLLHUP)) Fail(Closed());
  if (!ended_ && (revents & POLLOUT)) Flush();
}

void MqttConnection::Misc() {
  if (ended_) return;
  const Clock::time_point now = Clock::now();
  if (ping_sent_) {
    // While a ping is out no other is sent. The answer has one whole keep-alive to come, counted
    // from when the ping was queued, even if the socket had no room for it then.
    if (now - *ping_sent_ >= keep_alive_) Fail("the broker did not answer the keep-alive ping");
    return;
  }
  // A ping well within the keep-alive, as the owner calls this only every few seconds.
  if (now - last_out_ >= keep_alive_ * 3 / 4) {
    AppendPingreq(out_);
    ping_sent_ = now;
    Flush();
  }
}

void MqttConnection::Flush() {
  while (!ended_ && out_sent_ < out_.size()) {
    const MqttTransport::Io io =
        transport_->Write(std::span<const std::uint8_t>(out_.data() + out_sent_, out_.size() - out_sent_));
    if (io.state == MqttTransport::Io::State::kWouldBlock) return;
    if (io.state == MqttTransport::Io::State::kClosed) return Fail(Closed());
    if (io.state == MqttTransport::Io::State::kFailed) return Fail(io.failure);
    if (io.bytes == 0) return;
    // A write may take only part: of 100 bytes it takes 60, out_sent_ becomes 60 and the next
    // write starts there. The buffer is emptied only once all of it has gone, since a packet cut
    // short would garble the stream.
    out_sent_ += io.bytes;
    last_out_ = Clock::now();
  }
  if (out_sent_ == out_.size()) {
    out_.clear();
    out_sent_ = 0;
  }
}

std::uint16_t MqttConnection::NextId() {
  // Ids in flight are few (the owner keeps at most kInFlight), so one is free.
  do {
    // MQTT forbids the id 0, so 65535 is followed by 1. The loop relies on at least one id being
    // free.
    last_id_ = static_cast<std::uint16_t>(last_id_ == 65535 ? 1 : last_id_ + 1);
  } while (pending_.count(last_id_) != 0);
  return last_id_;
}

// Moves packets to out_ only; Flush writes them, and wants_write() is true until then. With a
// receive maximum of 2 and two unacknowledged, one PUBACK lets exactly one held packet through.
void MqttConnection::SendHeld() {
  while (accepted_ && !held_.empty() && unacknowledged_ < receive_maximum_) {
    out_.insert(out_.end(), held_.front().begin(), held_.front().end());
    held_.pop_front();
    ++unacknowledged_;
  }
}

// Queues the message and returns its packet id, by which TakeAcknowledged or TakeRefused later
// names it. Nothing is written here: the owner sees wants_write() and polls for POLLOUT. An error
// leaves no id taken.
Result<int> MqttConnection::Publish(const MqttMessage& message) {
  if (ended_) return Error{ErrorKind::kSystem, failure()};
  const std::size_t size = PublishSize(options_.mqtt5, message.topic, message.payload);
  if ((maximum_packet_ != 0 && size > maximum_packet_) || size > kLargestPublish) {
    // Larger than the broker said it takes: that message alone is refused.
    return Error{ErrorKind::kUnsupported, Mqtt5Reason(kMqttPacketTooLarge)};
  }
  const std::uint16_t id = NextId();
  // Held messages reserve their id too, as it is already encoded in their bytes; unacknowledged_
  // counts only those moved to out_.
  pending_.insert(id);
  // The test for an empty held_ keeps the order: a new message must not overtake those already
  // waiting.
  if (accepted_ && held_.empty() && unacknowledged_ < receive_maximum_) {
    AppendPublish(out_, options_.mqtt5, message.topic, message.payload, message.retain, id);
    ++unacknowledged_;
  } else {
    std::vector<std::uint8_t> packet;
    AppendPublish(packet, options_.mqtt5, message.topic, message.payload, message.retain, id);
    held_.push_back(std::move(packet));
  }
  return static_cast<int>(id);
}

// Swapping hands over the list and leaves an empty one, so each id is given out once. This works
// after the connection has ended too, so late acknowledgements are not lost.
std::vector<int> MqttConnection::TakeAcknowledged() {
  std::vector<int> taken;
  taken.swap(acknowledged_);
  return taken;
}

std::vector<MqttConnection::Refusal> MqttConnection::TakeRefused() {
  std::vector<Refusal> taken;
  taken.swap(refused_);
  return taken;
}

void MqttConnection::Disconnect() {
  if (ended_) return;
  AppendDisconnect(out_);
  // The DISCONNECT goes out at once where the socket takes it.
  Flush();
  // Set even if part of the buffer is unsent: nothing more is written, and messages still in held_
  // do not go out.
  ended_ = true;
}

}  // namespace host
