#pragma once
// Connections to the broker started on a thread of their own, so that what
// starting one may wait for (the broker's name lookup, opening and reading
// the CA) never holds up the publisher's thread, which keeps the queue on
// the disk. The owner asks for an attempt with Begin(), polls fd() for
// reading and takes the outcome with Take(). The connection made is then
// the owner's, driven from its thread alone.
//
// A lookup that never ends keeps only this thread: an owner that goes away
// meanwhile leaves it to end on its own (or with the process), and what it
// makes then is thrown away.

#include <memory>
#include <optional>
#include <string>

#include "host/base/host_error.h"
#include "host/mqtt/mqtt_connection.h"
#include "host/mqtt/mqtt_messages.h"
#include "host/mqtt/mqtt_settings.h"

namespace host {

class MqttConnector {
 public:
  using Outcome = Result<std::unique_ptr<MqttConnection>>;

  // Starts the thread, which waits for Begin(). Fails only when the
  // thread or its wake-up cannot be made.
  static Result<std::unique_ptr<MqttConnector>> Make(MqttSettings settings, std::string client_id, MqttMessage will);
  ~MqttConnector();
  MqttConnector(const MqttConnector&) = delete;
  MqttConnector& operator=(const MqttConnector&) = delete;

  // Starts one attempt, unless one is under way or its outcome not yet taken.
  void Begin(MqttConnection::Options options);
  // An attempt begun and not yet taken.
  bool busy() const { return busy_; }
  // Readable once the attempt under way has an outcome.
  int fd() const;
  // The outcome of the attempt, once it has one; nullopt while under way.
  std::optional<Outcome> Take();

  struct State;

 private:
  explicit MqttConnector(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
  bool busy_ = false;
};

}  // namespace host
