#pragma once
// One connection to the broker through libmosquitto, driven from the
// owner's poll loop: the library has no thread of its own here. The owner
// polls fd() for reading, and for writing while wants_write(), and calls
// Service() with what poll reported and Misc() now and then (keep-alive).
// A connection that failed or was lost is not made again: the owner makes
// a new one, so that the library never sends a message a second time on
// its own (the owner's queue decides what is sent again).
//
// Only Start() may take long: it looks the broker's name up and reads the
// CA, the calls of libmosquitto that block; MqttConnector makes it on a
// thread of its own.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/base/host_error.h"
#include "host/mqtt/mqtt_messages.h"
#include "host/mqtt/mqtt_settings.h"

struct mosquitto;

namespace host {

class MqttConnection {
 public:
  // Seconds between keep-alive pings when nothing else is sent; the
  // broker drops the connection (and publishes the will) after 1.5 times as long.
  static constexpr int kKeepAliveSeconds = 30;
  // Messages in flight (sent, not yet acknowledged) at most.
  static constexpr int kInFlight = 64;

  struct Options {};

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
  // Why the connection ended (after fd() became -1), or why the broker
  // refused it.
  const std::string& failure() const;

  // Handles what poll reported for fd(); an error ends the connection.
  void Service(short revents);
  // Keep-alive and the library's other timed work.
  void Misc();

  // Publishes at QoS 1; the message id, whose acknowledgement
  // TakeAcknowledged() will give. Fails when the connection has ended.
  Result<int> Publish(const MqttMessage& message);
  // The ids acknowledged since the last call, in the order they came.
  std::vector<int> TakeAcknowledged();

  // Ends the connection as agreed: the broker drops the will.
  void Disconnect();

 private:
  MqttConnection() = default;
  void Fail(int code);
  static void OnConnect(mosquitto* client, void* self, int code);
  static void OnDisconnect(mosquitto* client, void* self, int code);
  static void OnPublish(mosquitto* client, void* self, int id);
  static void OnLog(mosquitto* client, void* self, int level, const char* text);

  mosquitto* client_ = nullptr;
  bool accepted_ = false;
  bool ended_ = false;
  std::string failure_;
  std::string last_error_;  // the library's last error line: TLS's reason
  std::vector<int> acknowledged_;
};

// The reason for a result code of libmosquitto, in words for a message.
std::string MosquittoReason(int code, int error_number, std::string_view logged = {});

}  // namespace host
