#pragma once
// A real MQTT broker for tests: mosquitto 2 on 127.0.0.1 with a folder of
// its own for its configuration, its password file and its persistence,
// a plain listener and, where asked, a TLS listener whose certificate a CA
// made by openssl in that folder signed (for localhost and 127.0.0.1). Its
// ports are held by this process while the fixture lives, so that no other
// test takes them while the broker is stopped. It can be stopped (saving
// its persistence, as at a shutdown) and started again on the same ports;
// it is stopped at the end.
//
// And a subscriber: mosquitto_sub with a persistent session, so that what
// is published while it is away (the broker restarting) reaches it when it
// is back; every message it gets goes to a file, one line each.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace testsupport {

// A TCP port on 127.0.0.1 bound (not listening) by this object with
// SO_REUSEADDR, so that a server using SO_REUSEADDR may listen on it while
// the kernel gives it to nobody else.
class ReservedTcpPort {
 public:
  ReservedTcpPort();
  ~ReservedTcpPort();
  ReservedTcpPort(const ReservedTcpPort&) = delete;
  ReservedTcpPort& operator=(const ReservedTcpPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A self-signed CA made with openssl in `folder` (ca.crt, ca.key), and a
// certificate it signed for localhost and 127.0.0.1 (server.crt,
// server.key); gives the CA's path.
std::string MakeTestCertificates(const std::string& folder);

class MosquittoServer {
 public:
  struct Options {
    // The users it takes, with their passwords; none: anyone may connect.
    std::vector<std::pair<std::string, std::string>> users = {{"logger", "secret"}};
    bool tls = true;
    // The ACL file's text (mosquitto's acl_file); empty: every user may do anything.
    std::string acl;
    // Its log with every packet it gets and sends (and every PUBLISH its ACL denies).
    bool log_debug = false;
    // The broker's max_packet_size (bytes), which it tells MQTT 5 clients,
    // and its message_size_limit (payload bytes), which it does not; 0: none.
    std::size_t max_packet_size = 0;
    std::size_t message_size_limit = 0;
  };

  // Starts mosquitto and waits until it listens; throws std::runtime_error
  // with its log if it does not come up.
  explicit MosquittoServer(Options options);
  MosquittoServer() : MosquittoServer(Options{}) {}
  ~MosquittoServer();
  MosquittoServer(const MosquittoServer&) = delete;
  MosquittoServer& operator=(const MosquittoServer&) = delete;

  int port() const { return plain_.port(); }
  int tls_port() const { return tls_.port(); }
  // The CA that signed the TLS listener's certificate.
  std::string ca_file() const;
  const std::string& folder() const { return folder_; }

  // Ends the broker (SIGTERM: it saves its persistence) and waits until it is gone.
  void Stop();
  // Starts it again with the same configuration, ports and persistence.
  void Start();
  // Another ACL, taken at the next Start().
  void SetAcl(const std::string& acl);
  bool running() const { return pid_ > 0; }
  const std::vector<std::pair<std::string, std::string>>& users() const { return options_.users; }

  // What mosquitto logged.
  std::string Log() const;

 private:
  Options options_;
  TempDir directory_{"teplota-mosquitto"};
  std::string folder_;
  ReservedTcpPort plain_;
  ReservedTcpPort tls_;
  pid_t pid_ = -1;
};

struct ReceivedMessage {
  bool retained = false;
  std::string topic;
  std::string payload;
};

class MqttSubscriber {
 public:
  // Subscribes to `filters` at QoS 1 as the broker's first user, with a
  // session of its own that the broker keeps while it is away unless
  // `persistent` is false. Returns once the broker has the subscription;
  // retained messages come first, marked so.
  MqttSubscriber(const MosquittoServer& broker, std::vector<std::string> filters, bool persistent = true);
  ~MqttSubscriber();
  MqttSubscriber(const MqttSubscriber&) = delete;
  MqttSubscriber& operator=(const MqttSubscriber&) = delete;

  // Every message received so far, in order.
  std::vector<ReceivedMessage> Messages() const;
  // The payloads received on one topic, in order.
  std::vector<std::string> Payloads(const std::string& topic) const;
  // Whether `condition` held on the messages before `timeout`.
  bool WaitFor(const std::function<bool(const std::vector<ReceivedMessage>&)>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

 private:
  std::string output_;
  pid_t pid_ = -1;
};

}  // namespace testsupport
