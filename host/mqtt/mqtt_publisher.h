#pragma once
// The readings and averages the program takes, published to an MQTT broker
// beside the logs, on a thread of the publisher's own so that the broker
// never slows the program:
//
//   program's thread                      publisher's thread
//   Publish(): a copy under a lock,  -->  each message written to the queue
//   and a wake-up when the hand-over      on the disk (durable within a
//   was empty; never waits                second), then sent at QoS 1; gone
//                                         from the queue once acknowledged
//
// The publisher's thread waits in one ppoll on the broker's socket, the
// hand-over's wake-up and the connector's, with the timers as its timeout:
// reconnecting (a quarter second, doubling to four), keep-alive, the
// queue's sync. It never blocks: what starting a connection may wait for
// (the name lookup, reading the CA) happens on the connector's thread
// (MqttConnector), so that a lookup that hangs never keeps a reading from
// the disk; one that takes more than 5 s is said once.
// After connecting it publishes Home Assistant's discovery configs and
// TOPIC/status "online" (both retained), then every message the queue
// keeps, the oldest first, also those an earlier run left in the same
// folder; "offline" is the connection's last will. What goes wrong (a
// broker away or refusing, a certificate not trusted, the queue full) is
// reported through `report`, once each time it happens, from that thread.
//
// Stop() (at every orderly end) asks the thread to make the queue durable,
// send what it can and publish "offline" for at most a bound; then it ends.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "host/mqtt/mqtt_settings.h"
#include "machine/reading_publisher.h"

namespace host {

struct MqttPublisherOptions {
  MqttSettings settings;
  // The queue, beside the logs.
  std::string queue_path = "teplota-mqtt.queue";
  // The program's version, for the device of the discovery configs.
  std::string version;
  // Says one line to the user (the diagnostics); called on the publisher's thread.
  std::function<void(const std::string& line)> report;
};

class MqttPublisher final : public machine::ReadingPublisher {
 public:
  static constexpr std::chrono::milliseconds kStopBound{1000};

  // Starts the publisher's thread, which opens the queue and connects.
  explicit MqttPublisher(MqttPublisherOptions options);
  // Stop(), if it was not called.
  ~MqttPublisher() override;
  MqttPublisher(const MqttPublisher&) = delete;
  MqttPublisher& operator=(const MqttPublisher&) = delete;

  void Publish(const machine::LocalDateTime& taken, machine::ReadingKind kind, std::string_view text,
               std::string_view celsius) noexcept override;

  // Ends the publisher within about `bound`: what was handed over is made
  // durable in the queue, what the broker takes in that time is sent, and
  // "offline" is published; without a connection the will says it. A
  // name lookup that hangs is left to end on the connector's thread. Only
  // the first call does anything.
  void Stop(std::chrono::milliseconds bound = kStopBound);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace host
