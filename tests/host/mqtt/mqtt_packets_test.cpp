// The MQTT packets as bytes: what a publisher sends, checked byte for byte
// against the protocol's layout, and what a broker sends it, well formed
// or not.

#include "host/mqtt/mqtt_packets.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using host::MqttConnectFields;

// An MQTT string as it goes on the wire: its length in two bytes, high byte first, then its
// characters. "MQTT" becomes 00 04 'M' 'Q' 'T' 'T'. The length keeps 16 bits only, so a text must
// stay below 65536 bytes.
Bytes Text(const std::string& text) {
  Bytes bytes;
  bytes.reserve(2 + text.size());
  bytes.push_back(static_cast<std::uint8_t>(text.size() >> 8));
  bytes.push_back(static_cast<std::uint8_t>(text.size()));
  for (const char c : text) bytes.push_back(static_cast<std::uint8_t>(c));
  return bytes;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A fixed header of `type` before `body`.
Bytes Packet(std::uint8_t type, const Bytes& body) {
  Bytes packet = {type};
  std::size_t left = body.size();
  // Seven bits of the length go in each byte, lowest first, with the top bit set while more
  // follow. A body of 219 bytes gives DB 01: 219 & 0x7F is 0x5B, plus 0x80, then 1. The loop runs
  // at least once, so an empty body still gets its length byte of 0.
  do {
    std::uint8_t digit = left & 0x7F;
    left >>= 7;
    if (left > 0) digit |= 0x80;
    packet.push_back(digit);
  } while (left > 0);
  packet.insert(packet.end(), body.begin(), body.end());
  return packet;
}

TEST(MqttPacketsTest, ConnectCarriesTheWillTheUserAndTheLimitsInEitherVersion) {
  MqttConnectFields fields;
  fields.client_id = "teplota-1";
  fields.keep_alive_seconds = 30;
  fields.will_topic = "lab/t1/status";
  fields.will_payload = "offline";
  fields.will_retain = true;
  fields.receive_maximum = 1;
  fields.maximum_packet = 16384;
  // The will's topic and payload sit between the client id and the user name. MQTT 5 puts a
  // property length before them, the {0} in its two cases below; 3.1.1 has none.
  const Bytes will = Join({Text("lab/t1/status"), Text("offline")});
  // The byte after the version holds the connect flags: 0x80 user, 0x40 password, 0x20 will
  // retain, 0x08 will at QoS 1, 0x04 will, 0x02 clean start. All of them make 0xEE, and a user
  // without a password makes 0xAE. A password without a user is left out altogether, flag and
  // text, which gives 0x2E. The limits travel as MQTT 5 properties, so the 3.1.1 body has neither.
  const struct {
    const char* name;
    bool mqtt5;
    const char* user;
    const char* password;
    Bytes body;
  } cases[] = {
      {"Mqtt5WithUserAndPassword", true, "logger", "secret",
       Join({Text("MQTT"), {5, 0xEE, 0, 30}, {8, 0x21, 0, 1, 0x27, 0, 0, 0x40, 0}, Text("teplota-1"), {0}, will,
             Text("logger"), Text("secret")})},
      {"Mqtt5WithoutUser", true, "", "secret",
       Join({Text("MQTT"), {5, 0x2E, 0, 30}, {8, 0x21, 0, 1, 0x27, 0, 0, 0x40, 0}, Text("teplota-1"), {0}, will})},
      {"Mqtt311UserWithoutPassword", false, "logger", "",
       Join({Text("MQTT"), {4, 0xAE, 0, 30}, Text("teplota-1"), will, Text("logger")})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fields.mqtt5 = c.mqtt5;
    fields.user = c.user;
    fields.password = c.password;
    Bytes out = {0xAA};  // appended after what is there
    host::AppendConnect(out, fields);
    EXPECT_EQ(out, Join({{0xAA}, Packet(0x10, c.body)}));
  }
}

TEST(MqttPacketsTest, PublishIsQos1WithItsIdAndTheRetainFlag) {
  const std::string payload(200, 'x');  // a length of two bytes
  const Bytes payload_bytes(payload.begin(), payload.end());
  // The first byte is 0x30 for a PUBLISH plus 0x02 for QoS 1, and retain adds 0x01. The packet id
  // follows the topic, high byte first, and then, in MQTT 5 only, an empty property list.
  const struct {
    const char* name;
    bool mqtt5;
    bool retain;
    Bytes packet;
  } cases[] = {
      {"Mqtt5", true, false, Packet(0x32, Join({Text("lab/t1/reading"), {0x12, 0x34}, {0}, payload_bytes}))},
      {"Mqtt5Retained", true, true, Packet(0x33, Join({Text("lab/t1/reading"), {0x12, 0x34}, {0}, payload_bytes}))},
      {"Mqtt311", false, false, Packet(0x32, Join({Text("lab/t1/reading"), {0x12, 0x34}, payload_bytes}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out;
    host::AppendPublish(out, c.mqtt5, "lab/t1/reading", payload, c.retain, 0x1234);
    EXPECT_EQ(out, c.packet);
    // The size foretold must count the fixed header too: the MQTT 5 body of 219 bytes, its type
    // byte and two length bytes make 222.
    EXPECT_EQ(host::PublishSize(c.mqtt5, "lab/t1/reading", payload), out.size());
  }
}

TEST(MqttPacketsTest, WhatABrokerAnswersIsTakenAndWhatIsMalformedIsRefused) {
  // MQTT 5 CONNACKs.
  const auto connack5 = host::ParseConnack(
      Bytes{0x00, 0x00, 13, 0x21, 0x00, 0x05, 0x27, 0x00, 0x00, 0x01, 0x00, 0x13, 0x00, 0x3C, 0x25, 0x01}, true);
  // The 13 property bytes are four properties of 3, 5, 3 and 2 bytes, each an identifier and its
  // value. The last, 0x25, has no expectation below but must be stepped over for the list to end
  // where its length says.
  ASSERT_TRUE(connack5);
  EXPECT_EQ(connack5->reason, 0);
  EXPECT_EQ(connack5->receive_maximum, 5);
  EXPECT_EQ(connack5->maximum_packet, 256u);
  EXPECT_EQ(connack5->keep_alive_seconds, 60);
  // The property length of 7 is the identifier 0x1F and the six bytes of Text("nope").
  const auto refused = host::ParseConnack(Join({{0x00, 0x87, 7, 0x1F}, Text("nope")}), true);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->reason, 0x87);
  EXPECT_EQ(refused->reason_string, "nope");
  // A 3.1.1 broker's answer to an MQTT 5 CONNECT: its code 1 is the version.
  const auto old_broker = host::ParseConnack(Bytes{0x00, 0x01}, true);
  ASSERT_TRUE(old_broker);
  EXPECT_EQ(old_broker->reason, host::kMqttUnsupportedVersion);
  // The first byte's lowest bit, session present, is allowed; the 0x02 of ConnackFlags below is a
  // reserved bit and is refused.
  const auto connack311 = host::ParseConnack(Bytes{0x01, 0x00}, false);
  ASSERT_TRUE(connack311);
  EXPECT_EQ(connack311->reason, 0);

  // Five bytes of properties: 0x26 is a user property, here with an empty name and an empty value
  // of two length bytes each.
  const auto puback = host::ParsePuback(Bytes{0x00, 0x07, 0x87, 5, 0x26, 0, 0, 0, 0}, true);
  ASSERT_TRUE(puback);
  EXPECT_EQ(puback->id, 7);
  EXPECT_EQ(puback->reason, 0x87);
  // MQTT 5 lets a PUBACK stop after its id, which means success, so the reason must come out as 0.
  const auto short_puback = host::ParsePuback(Bytes{0x01, 0x02}, true);
  ASSERT_TRUE(short_puback);
  EXPECT_EQ(short_puback->id, 0x0102);
  EXPECT_EQ(short_puback->reason, 0);

  const auto disconnect = host::ParseDisconnect(Bytes{0x8B}, true);
  ASSERT_TRUE(disconnect);
  EXPECT_EQ(disconnect->reason, 0x8B);

  // Bodies without their fixed header, as the parsers take them. Lengths are checked at two
  // levels: ConnackPropertiesPastTheEnd claims 5 property bytes where 2 follow, while
  // ConnackStringPastTheEnd has a right property length of 4 but a string in it that claims 9
  // characters and has one.
  const struct {
    const char* name;
    int kind;  // 0 CONNACK, 1 PUBACK, 2 DISCONNECT
    bool mqtt5;
    Bytes body;
  } malformed[] = {
      {"ConnackShort", 0, true, {0x00}},
      {"ConnackFlags", 0, true, {0x02, 0x00, 0x00}},
      {"ConnackPropertiesPastTheEnd", 0, true, {0x00, 0x00, 5, 0x21, 0x00}},
      {"ConnackUnknownProperty", 0, true, {0x00, 0x00, 2, 0x7F, 0x00}},
      {"ConnackReceiveMaximumZero", 0, true, {0x00, 0x00, 3, 0x21, 0x00, 0x00}},
      {"ConnackStringPastTheEnd", 0, true, {0x00, 0x00, 4, 0x1F, 0x00, 0x09, 'x'}},
      {"ConnackBytesAfter", 0, true, {0x00, 0x00, 0, 0x00}},
      {"Connack311Long", 0, false, {0x00, 0x00, 0x00}},
      {"PubackShort", 1, true, {0x00}},
      {"PubackPropertiesPastTheEnd", 1, true, {0x00, 0x01, 0x00, 9}},
      {"Puback311Long", 1, false, {0x00, 0x01, 0x00}},
      {"DisconnectPropertiesPastTheEnd", 2, true, {0x00, 3, 0x1F}},
      {"Disconnect311WithABody", 2, false, {0x00}},
  };
  for (const auto& c : malformed) {
    SCOPED_TRACE(c.name);
    switch (c.kind) {
      case 0: EXPECT_FALSE(host::ParseConnack(c.body, c.mqtt5)); break;
      case 1: EXPECT_FALSE(host::ParsePuback(c.body, c.mqtt5)); break;
      default: EXPECT_FALSE(host::ParseDisconnect(c.body, c.mqtt5)); break;
    }
  }
}

TEST(MqttPacketsTest, TheFixedHeaderIsReadOnlyOnceWhole) {
  EXPECT_FALSE(host::ReadFixedHeader(Bytes{0x40}));
  EXPECT_FALSE(host::ReadFixedHeader(Bytes{0x40, 0x80}));
  // The 0x80 alone promised another length byte, so nothing could be said before it came. With it,
  // the length is 0 + (1 << 7) = 128, and the header is the type byte and two length bytes. The
  // 128 bytes themselves need not be there.
  const auto header = host::ReadFixedHeader(Bytes{0x40, 0x80, 0x01});
  ASSERT_TRUE(header);
  EXPECT_EQ(header->header, 3u);
  EXPECT_EQ(header->remaining, 128u);
}

}  // namespace
