/*
 * Makes connections on a detached thread that shares one State with the owner. Begin() leaves the
 * options in `asked` and wakes the thread, which connects without holding the lock, stores the
 * result in `outcome` and signals `finished`; Take() empties `outcome` and lets the next Begin()
 * through. `asked`, `outcome` and `abandoned` are touched under `lock`, but busy_ is not, so the
 * connector's methods belong on one thread.
 */
#include "host/mqtt/mqtt_connector.h"

#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "host/base/thread_annotations.h"
#include "host/base/thread_name.h"
#include "host/loop/wake_event.h"

namespace host {

struct MqttConnector::State {
  State(MqttSettings settings, std::string client_id, MqttMessage will)
      : settings(std::move(settings)), client_id(std::move(client_id)), will(std::move(will)) {}

  const MqttSettings settings;
  const std::string client_id;
  const MqttMessage will;
  WakeEvent finished;

  Mutex lock;
  std::condition_variable_any changed;
  std::optional<MqttConnection::Options> asked GUARDED_BY(lock);   // an attempt to make
  std::optional<MqttConnector::Outcome> outcome GUARDED_BY(lock);  // the last attempt's, until taken
  bool abandoned GUARDED_BY(lock) = false;                         // the owner has gone
};

namespace {

void Serve(const std::shared_ptr<MqttConnector::State>& state) {
  NameThisThread("teplota-mqtt-co");
  // Signals are the program's thread's to take.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) {
    MqttConnection::Options options;
    {
      // The loop looks again after each wake-up, so a spurious one does nothing, and a request
      // made before the wait began is not missed.
      const MutexLock lock(state->lock);
      while (!state->abandoned && !state->asked) state->changed.wait(state->lock);
      if (state->abandoned) return;
      options = *state->asked;
      // Emptied before the attempt: left set, the next turn would connect again unasked.
      state->asked.reset();
    }
    // The name lookup in here may take as long as the resolver likes.
    MqttConnector::Outcome outcome = Error{ErrorKind::kSystem, "out of memory"};
    // When memory runs out the error set above stays, so the owner still gets an outcome and busy_
    // does not stay true for good.
    try {
      outcome = MqttConnection::Start(state->settings, state->client_id, state->will, options);
    } catch (const std::bad_alloc&) {
      // Said as the connection's failure; tried again later.
    }
    const MutexLock lock(state->lock);
    // An owner gone leaves the connection made to go with `outcome`.
    if (state->abandoned) return;
    state->outcome.emplace(std::move(outcome));
    state->finished.Signal();
  }
}

}  // namespace

Result<std::unique_ptr<MqttConnector>> MqttConnector::Make(MqttSettings settings, std::string client_id,
                                                           MqttMessage will) {
  auto state = std::make_shared<State>(std::move(settings), std::move(client_id), std::move(will));
  if (!state->finished.valid()) {
    return ErrorFromErrno("cannot make a wake-up for", "the broker's connections", state->finished.error_number());
  }
  try {
    // The thread's own copy of the pointer keeps State alive, so the destructor need not wait for
    // a lookup.
    std::thread(Serve, state).detach();
  } catch (const std::system_error& error) {
    return ErrorFromErrno("cannot start a thread for", "the broker's connections", error.code().value());
  }
  return std::unique_ptr<MqttConnector>(new MqttConnector(std::move(state)));
}

MqttConnector::~MqttConnector() {
  const MutexLock lock(state_->lock);
  state_->abandoned = true;
  state_->changed.notify_all();
}

void MqttConnector::Begin(MqttConnection::Options options) {
  if (busy_) return;
  busy_ = true;
  const MutexLock lock(state_->lock);
  state_->asked = options;
  state_->changed.notify_all();
}

int MqttConnector::fd() const { return state_->finished.fd(); }

std::optional<MqttConnector::Outcome> MqttConnector::Take() {
  // Cleared before looking: cleared after finding nothing, it could wipe the signal of an outcome
  // stored in between, and poll would not wake the owner for it.
  state_->finished.Clear();
  const MutexLock lock(state_->lock);
  if (!state_->outcome) return std::nullopt;
  std::optional<Outcome> taken = std::move(state_->outcome);
  // An optional moved from still holds a value; without the reset the next Take() would return an
  // emptied outcome.
  state_->outcome.reset();
  busy_ = false;
  return taken;
}

}  // namespace host
