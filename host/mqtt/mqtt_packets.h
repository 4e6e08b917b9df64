#pragma once
// The MQTT packets a publisher sends and those it is sent, as bytes: what
// the connection puts on the wire (CONNECT, PUBLISH at QoS 1, PINGREQ,
// DISCONNECT) and what it takes from it (CONNACK, PUBACK, DISCONNECT),
// in MQTT 5 or 3.1.1. Pure functions of their arguments, so that every
// packet can be checked byte for byte.
//
// A packet taken is whole (its size known from its fixed header, which
// MqttInbound has checked); its body is still the broker's and is read
// with every length checked against what is there.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace host {

// The fixed header's first byte of each packet a publisher meets.
inline constexpr std::uint8_t kMqttConnect = 0x10;
inline constexpr std::uint8_t kMqttConnack = 0x20;
inline constexpr std::uint8_t kMqttPublishQos1 = 0x32;
inline constexpr std::uint8_t kMqttPuback = 0x40;
inline constexpr std::uint8_t kMqttPingreq = 0xC0;
inline constexpr std::uint8_t kMqttPingresp = 0xD0;
inline constexpr std::uint8_t kMqttDisconnect = 0xE0;

// MQTT 5's reason code for a version the broker does not speak.
inline constexpr int kMqttUnsupportedVersion = 0x84;
inline constexpr int kMqttPacketTooLarge = 0x95;

struct MqttConnectFields {
  bool mqtt5 = true;
  std::string_view client_id;
  std::uint16_t keep_alive_seconds = 0;
  std::string_view user;      // empty: none
  std::string_view password;  // sent only with a user; empty: none
  std::string_view will_topic;
  std::string_view will_payload;
  bool will_retain = false;
  // MQTT 5: what this side takes (its Receive Maximum and Maximum Packet Size).
  std::uint16_t receive_maximum = 1;
  std::uint32_t maximum_packet = 0;
};

// The bytes of each packet, appended to `out`.
void AppendConnect(std::vector<std::uint8_t>& out, const MqttConnectFields& fields);
void AppendPublish(std::vector<std::uint8_t>& out, bool mqtt5, std::string_view topic, std::string_view payload,
                   bool retain, std::uint16_t id);
void AppendPingreq(std::vector<std::uint8_t>& out);
void AppendDisconnect(std::vector<std::uint8_t>& out);
// The size of the PUBLISH that AppendPublish() makes.
std::size_t PublishSize(bool mqtt5, std::string_view topic, std::string_view payload);

// The broker's answer to CONNECT.
struct MqttConnack {
  int reason = 0;  // 0: accepted
  // What an MQTT 5 broker says of itself (0: it says nothing).
  std::uint16_t receive_maximum = 0;
  std::uint32_t maximum_packet = 0;
  std::uint16_t keep_alive_seconds = 0;  // the broker's own keep-alive, which rules
  std::string reason_string;
};

struct MqttPuback {
  std::uint16_t id = 0;
  int reason = 0;  // 0x80 and above: refused
};

struct MqttDisconnectPacket {
  int reason = 0;
  std::string reason_string;
};

// The bodies of whole packets (the bytes after the fixed header); nullopt
// when a body is malformed.
std::optional<MqttConnack> ParseConnack(std::span<const std::uint8_t> body, bool mqtt5);
std::optional<MqttPuback> ParsePuback(std::span<const std::uint8_t> body, bool mqtt5);
std::optional<MqttDisconnectPacket> ParseDisconnect(std::span<const std::uint8_t> body, bool mqtt5);

// The size of the fixed header at the start of `bytes` and the remaining
// length it gives; nullopt while it is not whole.
struct MqttFixedHeader {
  std::size_t header = 0;
  std::size_t remaining = 0;
};
std::optional<MqttFixedHeader> ReadFixedHeader(std::span<const std::uint8_t> bytes);

}  // namespace host
