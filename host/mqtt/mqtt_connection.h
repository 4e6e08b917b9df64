#pragma once
// One connection to the broker through libmosquitto, driven from the
// owner's poll loop: the library has no thread of its own here. The owner
// polls fd() for reading, and for writing while wants_write(), and calls
// Service() with what poll reported and Misc() now and then (keep-alive).
// A connection that failed or was lost is not made again: the owner makes
// a new one, so that the library never sends a message a second time on
// its own (the owner's queue decides what is sent again).
//
// It speaks MQTT 5 unless asked for 3.1.1 (for a broker that refuses 5):
// a broker's PUBACK then says whether it took a message, and a refusal is
// given with its reason. What the broker sends is looked at before the
// library reads it: a publisher subscribes to nothing, so a PUBLISH (or any
// packet a broker never sends a publisher) ends the connection, and so
// does a packet that claims more than kMaximumPacket bytes, before anything
// is allocated for it (MqttInbound).
//
// Only Start() may take long: it looks the broker's name up and reads the
// CA, the calls of libmosquitto that block; MqttConnector makes it on a
// thread of its own.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/base/host_error.h"
#include "host/mqtt/mqtt_inbound.h"
#include "host/mqtt/mqtt_messages.h"
#include "host/mqtt/mqtt_settings.h"

struct mosquitto;
struct mosquitto_message;
typedef struct mqtt5__property mosquitto_property;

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
  // Keep-alive and the library's other timed work.
  void Misc();

  // Publishes at QoS 1; the message id, whose acknowledgement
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
  MqttConnection() = default;
  // The reason for a result code of the library's, with what TLS said.
  std::string Reason(int code) const;
  void Fail(int code);
  void Fail(std::string reason);
  // Up to `size` bytes the broker sent that the library has not read yet, left where they are.
  long Peek(std::uint8_t* bytes, std::size_t size);
  bool HandshakeDone() const;
  void ReadPackets();
  void Connected(int code);
  static void OnConnect(mosquitto* client, void* self, int code, int flags, const mosquitto_property* properties);
  static void OnDisconnect(mosquitto* client, void* self, int code, const mosquitto_property* properties);
  static void OnPublish(mosquitto* client, void* self, int id, int reason, const mosquitto_property* properties);
  static void OnMessage(mosquitto* client, void* self, const mosquitto_message* message,
                        const mosquitto_property* properties);
  static void OnLog(mosquitto* client, void* self, int level, const char* text);

  mosquitto* client_ = nullptr;
  Options options_;
  bool tls_ = false;
  bool accepted_ = false;
  bool ended_ = false;
  bool refused_mqtt5_ = false;
  // What came, looked at before the library reads it; the packets the
  // library has read whole, as it says.
  MqttInbound inbound_{kMaximumPacket};
  std::vector<std::uint8_t> unread_ = std::vector<std::uint8_t>(64 << 10);
  int packets_read_ = 0;
  bool publish_seen_ = false;  // the library read a PUBLISH the look did not see (TLS)
  std::string failure_;
  std::string last_error_;  // the library's last error line: TLS's reason
  long verify_result_ = 0;  // the certificate's verify result when TLS failed (X509_V_OK: none)
  std::vector<int> acknowledged_;
  std::vector<Refusal> refused_;
};

// The reason for a result code of libmosquitto, in words for a message.
std::string MosquittoReason(int code, int error_number, std::string_view logged = {});
// The reason an MQTT 5 reason code gives, in words for a message.
std::string Mqtt5Reason(int code);

}  // namespace host
