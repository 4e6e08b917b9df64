/*
 * Writes the packets a publisher sends and takes apart the bodies of those it gets, in both MQTT
 * versions. The Append functions add a whole packet to the end of the caller's buffer, so several
 * can gather there before a write. A packet's length stands before its body, so it is either
 * computed first (PublishRemaining()) or the body is built apart (AppendConnect()). The Parse
 * functions run a Reader over a body without its fixed header and give nullopt when a field is cut
 * short or bytes are left over. `mqtt5` must be the same throughout a connection, as it decides
 * whether reason codes and property lists are expected.
 */
#include "host/mqtt/mqtt_packets.h"

namespace host {

namespace {

constexpr std::uint8_t kProtocolMqtt5 = 5;
// On the wire 3.1.1 goes by level 4, not 3.
constexpr std::uint8_t kProtocolMqtt311 = 4;

// The connect flags.
constexpr std::uint8_t kUserFlag = 0x80;
constexpr std::uint8_t kPasswordFlag = 0x40;
constexpr std::uint8_t kWillRetainFlag = 0x20;
// The will's QoS is a two-bit number in bits 3 and 4, so QoS 1 is 0x08.
constexpr std::uint8_t kWillQos1 = 0x08;
constexpr std::uint8_t kWillFlag = 0x04;
constexpr std::uint8_t kCleanStart = 0x02;

// The MQTT 5 properties a broker may give a publisher, by identifier.
constexpr std::uint8_t kReasonString = 0x1F;
constexpr std::uint8_t kServerKeepAlive = 0x13;
constexpr std::uint8_t kReceiveMaximum = 0x21;
constexpr std::uint8_t kMaximumPacketSize = 0x27;

// Seven bits to a byte: 127 takes one byte, 128 takes two, 16384 takes three. Must agree with
// AppendVarint(), or PublishSize() would be wrong.
std::size_t VarintSize(std::size_t value) {
  std::size_t size = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++size;
  }
  return size;
}

// The lowest seven bits go first, and a set top bit says that more follow: 300 is written as 0xAC
// 0x02. The do loop gives zero its one byte. MQTT allows four bytes, so callers must stay at or
// below 268435455.
void AppendVarint(std::vector<std::uint8_t>& out, std::size_t value) {
  do {
    std::uint8_t byte = value & 0x7F;
    value >>= 7;
    if (value > 0) byte |= 0x80;
    out.push_back(byte);
  } while (value > 0);
}

void AppendU16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  // High byte first, the order MQTT uses for its integers.
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

void AppendU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// A string or binary data: two bytes of length, then the bytes. The
// callers' texts are far below 64 KiB (a topic at most 1 KiB).
void AppendText(std::vector<std::uint8_t>& out, std::string_view text) {
  AppendU16(out, static_cast<std::uint16_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

// Reads what a broker's packet holds, every length checked against what is there.
class Reader {
 public:
  // A read that fails may already have moved at_ (Varint() and Text() take their first bytes
  // before they can fail), so callers give the packet up at the first false rather than try
  // another read.
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool empty() const { return at_ == bytes_.size(); }
  bool Byte(std::uint8_t& value) {
    if (at_ + 1 > bytes_.size()) return false;
    value = bytes_[at_++];
    return true;
  }
  bool U16(std::uint16_t& value) {
    if (at_ + 2 > bytes_.size()) return false;
    value = static_cast<std::uint16_t>(bytes_[at_] << 8 | bytes_[at_ + 1]);
    at_ += 2;
    return true;
  }
  bool U32(std::uint32_t& value) {
    if (at_ + 4 > bytes_.size()) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) value = value << 8 | bytes_[at_ + static_cast<std::size_t>(i)];
    at_ += 4;
    return true;
  }
  bool Varint(std::size_t& value) {
    value = 0;
    // 0xAC 0x02 gives 44 + 2 * 128 = 300. A fourth byte that still has its top bit set ends the
    // loop and counts as malformed.
    for (int i = 0; i < 4; ++i) {
      std::uint8_t byte = 0;
      if (!Byte(byte)) return false;
      value |= static_cast<std::size_t>(byte & 0x7F) << (7 * i);
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  }
  bool Text(std::string* text) {
    std::uint16_t size = 0;
    if (!U16(size) || at_ + size > bytes_.size()) return false;
    // A null `text` steps over the string without copying it, for properties whose value is not
    // wanted.
    if (text != nullptr) text->assign(reinterpret_cast<const char*>(bytes_.data() + at_), size);
    at_ += size;
    return true;
  }
  // The next `size` bytes as a reader of their own.
  bool Sub(std::size_t size, Reader& sub) {
    // `size` comes from a Varint(), at most 268435455, so the sum cannot wrap round.
    if (at_ + size > bytes_.size()) return false;
    // The new reader ends where the list does, so a bad property cannot read into the fields
    // behind it, and this one moves on past the whole list.
    sub = Reader(bytes_.subspan(at_, size));
    at_ += size;
    return true;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// The values a publisher cares for from an MQTT 5 property list.
struct Properties {
  // Zero or empty stands for a value the broker did not give. For the receive maximum and the
  // packet size ReadProperties() refuses a zero that was sent, so there it can mean nothing else.
  std::uint16_t receive_maximum = 0;
  std::uint32_t maximum_packet = 0;
  std::uint16_t keep_alive_seconds = 0;
  std::string reason_string;
};

// A property list (its length, then the properties); false when malformed.
bool ReadProperties(Reader& reader, Properties& properties) {
  std::size_t length = 0;
  // A placeholder: Sub() replaces it with a reader of just the list.
  Reader list({});
  if (!reader.Varint(length) || !reader.Sub(length, list)) return false;
  while (!list.empty()) {
    std::size_t id = 0;
    if (!list.Varint(id)) return false;
    std::uint8_t byte = 0;
    std::uint16_t u16 = 0;
    std::uint32_t u32 = 0;
    std::size_t varint = 0;
    // A property does not carry its own length, so even one of no use here must be read by its
    // type to find where the next begins. For the same reason an unknown identifier fails the
    // whole list: there is no way to step over it.
    switch (id) {
      case 0x01: case 0x17: case 0x19: case 0x24: case 0x25: case 0x28: case 0x29: case 0x2A:
        if (!list.Byte(byte)) return false;
        break;
      case kServerKeepAlive:
        if (!list.U16(properties.keep_alive_seconds)) return false;
        break;
      case kReceiveMaximum:
        // MQTT 5 forbids a receive maximum of 0, which would let nothing be sent at QoS 1.
        if (!list.U16(properties.receive_maximum) || properties.receive_maximum == 0) return false;
        break;
      case 0x22: case 0x23:
        if (!list.U16(u16)) return false;
        break;
      case kMaximumPacketSize:
        if (!list.U32(properties.maximum_packet) || properties.maximum_packet == 0) return false;
        break;
      case 0x02: case 0x11: case 0x18:
        if (!list.U32(u32)) return false;
        break;
      case 0x0B:
        if (!list.Varint(varint)) return false;
        break;
      case kReasonString:
        if (!list.Text(&properties.reason_string)) return false;
        break;
      case 0x03: case 0x08: case 0x09: case 0x12: case 0x15: case 0x16: case 0x1A: case 0x1C:
        if (!list.Text(nullptr)) return false;
        break;
      case 0x26:  // a user property: a name and a value
        if (!list.Text(nullptr) || !list.Text(nullptr)) return false;
        break;
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

void AppendConnect(std::vector<std::uint8_t>& out, const MqttConnectFields& fields) {
  // Built apart because its length, which itself takes one to four bytes, must go out before it.
  std::vector<std::uint8_t> body;
  AppendText(body, "MQTT");
  body.push_back(fields.mqtt5 ? kProtocolMqtt5 : kProtocolMqtt311);
  // 3.1.1 forbids a password without a user name, so one given alone is left out, flag and text
  // both.
  const bool password = !fields.user.empty() && !fields.password.empty();
  // Clean start asks the broker to drop any earlier session, so what was unacknowledged has to be
  // published anew. With a retained will, a user and a password the flags come to 0xEE.
  std::uint8_t flags = kCleanStart | kWillFlag | kWillQos1;
  if (fields.will_retain) flags |= kWillRetainFlag;
  if (!fields.user.empty()) flags |= kUserFlag;
  if (password) flags |= kPasswordFlag;
  body.push_back(flags);
  AppendU16(body, fields.keep_alive_seconds);
  if (fields.mqtt5) {
    std::vector<std::uint8_t> properties;
    properties.push_back(kReceiveMaximum);
    AppendU16(properties, fields.receive_maximum);
    // 0 is not a value MQTT 5 allows here; leaving the property out tells the broker of no limit.
    // With it the list is 3 + 5 = 8 bytes long.
    if (fields.maximum_packet != 0) {
      properties.push_back(kMaximumPacketSize);
      AppendU32(properties, fields.maximum_packet);
    }
    AppendVarint(body, properties.size());
    body.insert(body.end(), properties.begin(), properties.end());
  }
  // The order from here on is fixed by the protocol: client id, will, user, password. The broker
  // knows from the flags which of them to expect, so flags and fields must be changed together.
  AppendText(body, fields.client_id);
  if (fields.mqtt5) body.push_back(0);  // no will properties
  AppendText(body, fields.will_topic);
  AppendText(body, fields.will_payload);
  if (!fields.user.empty()) AppendText(body, fields.user);
  if (password) AppendText(body, fields.password);
  out.push_back(kMqttConnect);
  AppendVarint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
}

namespace {

// A PUBLISH's length after its fixed header: the topic, the id, MQTT 5's
// empty properties, the payload.
std::size_t PublishRemaining(bool mqtt5, std::string_view topic, std::string_view payload) {
  // Must count just what AppendPublish() writes after the length; a field added there has to be
  // added here.
  return 2 + topic.size() + 2 + (mqtt5 ? 1 : 0) + payload.size();
}

}  // namespace

std::size_t PublishSize(bool mqtt5, std::string_view topic, std::string_view payload) {
  const std::size_t remaining = PublishRemaining(mqtt5, topic, payload);
  // Gives the size without building the packet. Over MQTT 5 a topic of 9 bytes and a payload of 10
  // leave 2 + 9 + 2 + 1 + 10 = 24, which needs one length byte, so the packet takes 26.
  return 1 + VarintSize(remaining) + remaining;
}

void AppendPublish(std::vector<std::uint8_t>& out, bool mqtt5, std::string_view topic, std::string_view payload,
                   bool retain, std::uint16_t id) {
  const std::size_t remaining = PublishRemaining(mqtt5, topic, payload);
  // Retain is the lowest bit of the first byte.
  out.push_back(static_cast<std::uint8_t>(kMqttPublishQos1 | (retain ? 0x01 : 0x00)));
  AppendVarint(out, remaining);
  AppendText(out, topic);
  AppendU16(out, id);
  if (mqtt5) out.push_back(0);  // no properties
  // The payload has no length of its own: the broker takes whatever remains. A wrong count above
  // would thus shift the start of the next packet.
  out.insert(out.end(), payload.begin(), payload.end());
}

void AppendPingreq(std::vector<std::uint8_t>& out) {
  out.push_back(kMqttPingreq);
  out.push_back(0);
}

void AppendDisconnect(std::vector<std::uint8_t>& out) {
  // The same in both versions: MQTT 5's normal disconnection (reason 0)
  // may leave its reason out.
  out.push_back(kMqttDisconnect);
  // A length of 0: nothing follows.
  out.push_back(0);
}

std::optional<MqttConnack> ParseConnack(std::span<const std::uint8_t> body, bool mqtt5) {
  Reader reader(body);
  std::uint8_t flags = 0;
  std::uint8_t code = 0;
  // Bit 0 says whether the broker had a session; the other seven are reserved, and a packet with
  // one of them set is refused.
  if (!reader.Byte(flags) || !reader.Byte(code) || (flags & 0xFE) != 0) return std::nullopt;
  MqttConnack connack;
  connack.reason = code;
  if (mqtt5 && reader.empty()) {
    // A broker of 3.1.1 answers an MQTT 5 CONNECT in its own form: code 1
    // is its "unacceptable protocol version".
    if (code == 1) connack.reason = kMqttUnsupportedVersion;
    // The body 00 01 thus comes out as kMqttUnsupportedVersion; another code in this short form is
    // passed on unchanged, and no limits are filled in.
    return connack;
  }
  if (mqtt5) {
    Properties properties;
    if (!ReadProperties(reader, properties)) return std::nullopt;
    connack.receive_maximum = properties.receive_maximum;
    connack.maximum_packet = properties.maximum_packet;
    connack.keep_alive_seconds = properties.keep_alive_seconds;
    connack.reason_string = std::move(properties.reason_string);
  }
  // A 3.1.1 answer is just the two bytes, so anything behind them fails here, as does anything
  // behind the list in MQTT 5.
  if (!reader.empty()) return std::nullopt;
  return connack;
}

std::optional<MqttPuback> ParsePuback(std::span<const std::uint8_t> body, bool mqtt5) {
  Reader reader(body);
  MqttPuback puback;
  if (!reader.U16(puback.id)) return std::nullopt;
  // MQTT 5 lets the broker stop after the id when the reason is 0, or after the reason when it has
  // no properties. 00 05 is therefore id 5 with the reason left as it was, and 00 05 87 is id 5
  // with reason 0x87.
  if (mqtt5 && !reader.empty()) {
    std::uint8_t code = 0;
    if (!reader.Byte(code)) return std::nullopt;
    puback.reason = code;
    Properties properties;
    // Read just to check its form; the values, a reason string among them, are dropped.
    if (!reader.empty() && !ReadProperties(reader, properties)) return std::nullopt;
  }
  if (!reader.empty()) return std::nullopt;
  return puback;
}

std::optional<MqttDisconnectPacket> ParseDisconnect(std::span<const std::uint8_t> body, bool mqtt5) {
  Reader reader(body);
  MqttDisconnectPacket disconnect;
  // In 3.1.1 a DISCONNECT has no body.
  if (!mqtt5) {
    if (!reader.empty()) return std::nullopt;
    return disconnect;
  }
  // MQTT 5 may leave the reason out, which means a normal disconnection.
  if (reader.empty()) return disconnect;
  std::uint8_t code = 0;
  if (!reader.Byte(code)) return std::nullopt;
  disconnect.reason = code;
  if (!reader.empty()) {
    Properties properties;
    // Bytes behind the list make the packet malformed, even when the list itself reads well.
    if (!ReadProperties(reader, properties) || !reader.empty()) return std::nullopt;
    disconnect.reason_string = std::move(properties.reason_string);
  }
  return disconnect;
}

std::optional<MqttFixedHeader> ReadFixedHeader(std::span<const std::uint8_t> bytes) {
  std::size_t remaining = 0;
  // Byte 0 is the type, so the length starts at 1. With AC 02 there, the loop returns at the
  // second length byte: a header of 3 bytes and 300 to follow, 303 in all. nullopt has two
  // meanings, a header not yet whole or a length that runs past four bytes; a caller tells them
  // apart by whether it passed at least five bytes.
  for (std::size_t at = 1; at < bytes.size() && at <= 4; ++at) {
    remaining |= static_cast<std::size_t>(bytes[at] & 0x7F) << (7 * (at - 1));
    if ((bytes[at] & 0x80) == 0) return MqttFixedHeader{at + 1, remaining};
  }
  return std::nullopt;
}

}  // namespace host
