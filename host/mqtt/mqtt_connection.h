#pragma once
// One connection to the broker, a small MQTT client of the publisher's
// own, driven from the owner's poll loop. The owner polls fd() for
// reading, and for writing while wants_write(), and calls Service() with
// what poll reported, Misc() now and then (keep-alive), and Flush() once
// it has published what a wake-up brought: the packets of a wake-up leave
// in one write, and what has come is taken in one read.
// A connection that failed or was lost is not made again: the owner makes
// a new one, so that nothing is ever sent a second time on its own (the
// owner's queue decides what is sent again).
//
// It speaks MQTT 5 unless asked for 3.1.1 (for a broker that refuses 5):
// a broker's PUBACK then says whether it took a message, and a refusal is
// given with its reason. What the broker sends is looked at before
// anything is kept of it: a publisher subscribes to nothing, so a PUBLISH
// (or any packet a broker never sends a publisher) ends the connection,
// and so does a packet that claims more than kMaximumPacket bytes
// (MqttInbound).
//
// Only Start() may take long: it looks the broker's name up, connects and
// makes TLS's handshake (MqttTransport); MqttConnector makes it on a
// thread of its own.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/base/host_error.h"
#include "host/mqtt/mqtt_inbound.h"
#include "host/mqtt/mqtt_messages.h"
#include "host/mqtt/mqtt_settings.h"
#include "host/mqtt/mqtt_transport.h"

namespace host {

class MqttConnection {
 public:
  // Seconds between keep-alive pings when nothing else is sent; the
  // broker drops the connection (and publishes the will) after 1.5 times as long.
  static constexpr int kKeepAliveSeconds = 30;
  // Messages in flight (sent, not yet acknowledged) at most.
  static constexpr int kInFlight = 64;
  // The largest packet taken from the broker (announced to it over MQTT 5):
  // what a broker sends a publisher (CONNACK, PUBACK, PINGRESP, DISCONNECT)
  // is far smaller, even with a reason string.
  static constexpr std::uint32_t kMaximumPacket = 16 << 10;
  // The largest PUBLISH sent, whatever the broker says: its length field
  // holds at most this (a reading's message is far smaller).
  static constexpr std::size_t kLargestPublish = 256 << 20;

  struct Options {
    bool mqtt5 = true;
  };

  // A message the broker did not take: its id and the reason code of the PUBACK.
  struct Refusal {
    int id = 0;
    int reason = 0;
  };

  // Connects without waiting for the broker's answer; the will is `will`,
  // retained, at QoS 1. A failure names the reason.
  static Result<std::unique_ptr<MqttConnection>> Start(const MqttSettings& settings, const std::string& client_id,
                                                       const MqttMessage& will, Options options);
  ~MqttConnection();
  MqttConnection(const MqttConnection&) = delete;
  MqttConnection& operator=(const MqttConnection&) = delete;

  // The socket; -1 once the connection has ended.
  int fd() const;
  bool ended() const;
  bool wants_write() const;
  // The broker has accepted the connection.
  bool accepted() const { return accepted_; }
  bool mqtt5() const { return options_.mqtt5; }
  // The broker refused the connection because it does not speak MQTT 5.
  bool refused_mqtt5() const { return refused_mqtt5_; }
  // Why the connection ended (after fd() became -1), or why the broker
  // refused it.
  const std::string& failure() const;

  // Handles what poll reported for fd(); an error ends the connection.
  void Service(short revents);
  // Keep-alive: a ping when nothing went out for a while, and the end of
  // a connection whose broker does not answer it.
  void Misc();
  // Writes what is to go out, as much as the socket takes; the rest goes
  // when poll says it has room (wants_write()).
  void Flush();

  // Publishes at QoS 1 with the next Flush(); the message id, whose acknowledgement
  // TakeAcknowledged() (or refusal, TakeRefused()) will give. Fails when
  // the connection has ended.
  Result<int> Publish(const MqttMessage& message);
  // The ids acknowledged since the last call, in the order they came.
  std::vector<int> TakeAcknowledged();
  // The messages refused since the last call (MQTT 5 only).
  std::vector<Refusal> TakeRefused();

  // Ends the connection as agreed: the broker drops the will.
  void Disconnect();

 private:
  using Clock = std::chrono::steady_clock;

  MqttConnection() = default;
  void Fail(std::string reason);
  // Why a connection the broker ended without a word ended.
  std::string Closed() const;
  void ReadPackets();
  // Takes the whole packets at the start of in_; false once it has ended.
  void TakePackets();
  void TakePacket(std::uint8_t type, std::span<const std::uint8_t> body);
  void Connected(int code);
  // The next packet id that no message in flight has.
  std::uint16_t NextId();
  // Moves what waits for the broker's receive maximum into out_.
  void SendHeld();

  std::unique_ptr<MqttTransport> transport_;
  Options options_;
  bool accepted_ = false;
  bool ended_ = false;
  bool refused_mqtt5_ = false;
  std::string failure_;
  // What came is looked at before it is kept; in_ holds the start of a
  // packet not yet whole (at most kMaximumPacket bytes, as looked at).
  MqttInbound inbound_{kMaximumPacket};
  std::vector<std::uint8_t> in_;
  std::vector<std::uint8_t> chunk_ = std::vector<std::uint8_t>(kMaximumPacket);
  // What is to go out, and how much of it has.
  std::vector<std::uint8_t> out_;
  std::size_t out_sent_ = 0;
  // The broker's limits (from its CONNACK over MQTT 5) and keep-alive.
  std::uint16_t receive_maximum_ = 65535;
  std::uint32_t maximum_packet_ = 0;  // 0: none said
  std::chrono::seconds keep_alive_{kKeepAliveSeconds};
  Clock::time_point last_out_ = Clock::now();
  std::optional<Clock::time_point> ping_sent_;
  // Messages sent and not yet acknowledged, by id, and those that wait
  // until the broker takes more at once.
  std::set<std::uint16_t> pending_;
  std::size_t unacknowledged_ = 0;
  std::deque<std::vector<std::uint8_t>> held_;
  std::uint16_t last_id_ = 0;
  std::vector<int> acknowledged_;
  std::vector<Refusal> refused_;
};

// The reason an MQTT 5 reason code gives, in words for a message.
std::string Mqtt5Reason(int code);

}  // namespace host
