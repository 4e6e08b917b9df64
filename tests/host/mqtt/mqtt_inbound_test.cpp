// What a broker sends, looked at before the client takes it: the stream
// cut at every place a read may end, the client taking all that came or
// stopping early, and each packet a broker must not send a publisher.

#include "host/mqtt/mqtt_inbound.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kLargest = 16 << 10;

const Bytes kConnack = {0x20, 0x03, 0x00, 0x00, 0x00};
const Bytes kPuback = {0x40, 0x03, 0x00, 0x07, 0x00};
const Bytes kPingresp = {0xD0, 0x00};

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A PUBACK of `remaining` bytes after its fixed header (a reason string
// would make it so long), the length in as many bytes as it takes.
Bytes LongPuback(std::size_t remaining) {
  Bytes packet = {0x40};
  for (std::size_t left = remaining;;) {
    const auto digit = static_cast<std::uint8_t>(left & 0x7F);
    left >>= 7;
    packet.push_back(left > 0 ? static_cast<std::uint8_t>(digit | 0x80) : digit);
    if (left == 0) break;
  }
  packet.insert(packet.end(), remaining, 'x');
  return packet;
}

// The packets in `stream`, split where a read may end: at every cut, the
// looker sees what came since the last cut, the client then takes all of
// it, and says how many packets it finished. Gives what the looker said
// (empty while all is well) and the packets it counted whole.
struct Outcome {
  std::string why;
  int whole = 0;
};

Outcome Feed(const Bytes& stream, std::size_t cut, int packets_before_cut, int packets_after_cut) {
  host::MqttInbound inbound(kLargest);
  Outcome outcome;
  const Bytes first(stream.begin(), stream.begin() + static_cast<long>(cut));
  const Bytes second(stream.begin() + static_cast<long>(cut), stream.end());
  if (!first.empty()) {
    outcome.why = inbound.Look(first, false, false);
    if (!outcome.why.empty()) return outcome;
    outcome.whole += inbound.whole();
    inbound.Read(packets_before_cut);
  }
  if (!second.empty()) {
    outcome.why = inbound.Look(second, packets_before_cut > 0, false);
    if (!outcome.why.empty()) return outcome;
    outcome.whole += inbound.whole();
    inbound.Read(packets_after_cut);
  }
  return outcome;
}

// How many whole packets of `sizes` end at or before `at`.
int WholeBefore(const std::vector<std::size_t>& sizes, std::size_t at) {
  int whole = 0;
  std::size_t end = 0;
  for (const std::size_t size : sizes) {
    end += size;
    if (end <= at) ++whole;
  }
  return whole;
}

TEST(MqttInboundTest, ARightStreamIsTakenWhereverAReadEnds) {
  const Bytes long_puback = LongPuback(300);  // two bytes of length
  const Bytes stream = Join({kConnack, kPuback, long_puback, kPingresp, kPuback});
  const std::vector<std::size_t> sizes = {kConnack.size(), kPuback.size(), long_puback.size(), kPingresp.size(),
                                          kPuback.size()};
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const int before = WholeBefore(sizes, cut);
    const Outcome outcome = Feed(stream, cut, before, 5 - before);
    EXPECT_EQ(outcome.why, "");
    EXPECT_EQ(outcome.whole, 5);
  }
}

TEST(MqttInboundTest, WhatABrokerMustNotSendIsRefusedWhereverAReadEnds) {
  const Bytes huge = {0x40, 0xFF, 0xFF, 0xFF, 0x7F};
  const Bytes publish = {0x34, 0x06, 0x00, 0x01, 'x', 0x00, 0x01, 0x00};
  const Bytes too_long = LongPuback(kLargest);  // three bytes of length
  const struct {
    const char* name;
    Bytes stream;
    std::string why;
  } cases[] = {
      {"HugeLength", Join({kConnack, kPuback, huge}),
       "the broker sent a packet of 268435460 bytes, more than the 16384 a publisher takes"},
      {"LongerThanTheLargest", Join({kConnack, too_long}),
       "the broker sent a packet of " + std::to_string(too_long.size()) + " bytes, more than the 16384 a publisher takes"},
      {"Publish", Join({kConnack, kPingresp, publish}),
       "the broker sent a message (PUBLISH) to a publisher that subscribes to nothing"},
      {"Subscribe", Join({kConnack, Bytes{0x82, 0x02, 0x00, 0x01}}),
       "the broker sent a packet a publisher never gets (first byte 82)"},
      {"SecondConnack", Join({kConnack, kConnack}), "the broker sent a packet a publisher never gets (first byte 20)"},
      {"FiveLengthBytes", Join({kConnack, Bytes{0x40, 0x80, 0x80, 0x80, 0x80, 0x01}}),
       "the broker broke the protocol (a packet length of more than four bytes)"},
      // What came of it is shown, as much as came: the start is the same.
      {"NoConnackFirst", kPuback, "the server's answer is not MQTT (it begins 40"},
      {"TlsAlert", Bytes{0x15, 0x03, 0x01, 0x00, 0x02, 0x02, 0x32}, "the server answered in TLS: that port is for mqtts://"},
  };
  for (const auto& c : cases) {
    for (std::size_t cut = 1; cut <= c.stream.size(); ++cut) {
      SCOPED_TRACE(std::string(c.name) + ", cut at " + std::to_string(cut));
      // The client takes all that came before the cut: the packets whole in it.
      int before = 0;
      {
        host::MqttInbound counter(kLargest);
        const Bytes first(c.stream.begin(), c.stream.begin() + static_cast<long>(cut));
        if (counter.Look(first, false, false).empty()) before = counter.whole();
      }
      const Outcome outcome = Feed(c.stream, cut, before, 0);
      // Said at the cut at the latest, where the bad header is whole (a
      // first byte for the kinds of packet; the whole length for sizes).
      EXPECT_EQ(outcome.why.substr(0, c.why.size()), c.why) << outcome.why;
    }
  }
}

TEST(MqttInboundTest, ALibraryThatStopsAtAPacketsEndIsFollowed) {
  // Three PUBACKs came; the client took one and stopped (its count of
  // packets to read was one): the next look starts at the second.
  host::MqttInbound inbound(kLargest);
  const Bytes first = Join({kConnack});
  ASSERT_EQ(inbound.Look(first, false, false), "");
  inbound.Read(1);
  const Bytes three = Join({kPuback, kPuback, kPuback});
  ASSERT_EQ(inbound.Look(three, true, false), "");
  EXPECT_EQ(inbound.whole(), 3);
  inbound.Read(1);
  const Bytes rest_and_publish = Join({kPuback, kPuback, Bytes{0x30, 0x03, 0x00, 0x01, 'x'}});
  EXPECT_EQ(inbound.Look(rest_and_publish, true, false),
            "the broker sent a message (PUBLISH) to a publisher that subscribes to nothing");
}

}  // namespace
