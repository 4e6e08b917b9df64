#include "host/mqtt/mqtt_publisher.h"

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "host/base/thread_annotations.h"
#include "host/base/thread_name.h"
#include "host/base/timespec.h"
#include "host/loop/wake_event.h"
#include "host/mqtt/mqtt_connection.h"
#include "host/mqtt/mqtt_connector.h"
#include "host/mqtt/mqtt_messages.h"
#include "host/mqtt/mqtt_queue.h"

namespace host {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Reconnecting as the network ports do: a quarter second, doubling to four.
constexpr auto kFirstPause = 250ms;
constexpr auto kLongestPause = 4000ms;
// A broker that has not accepted the connection by then, or has not
// acknowledged a message sent that long ago, is given up on and connected again.
constexpr auto kConnectLimit = 10s;
// A name lookup (or the CA's reading) that has taken this long is said,
// once; the queue is kept meanwhile all the same.
constexpr auto kSlowStart = 5s;
constexpr auto kAcknowledgeLimit = 30s;
// The connection's keep-alive work at least this often while connected.
constexpr auto kMiscInterval = 5s;
// A message appended is made durable within a second, unless the broker
// has acknowledged it by then, and syncs come at most once a second.
// Meanwhile the broker's acknowledgements wait for the thread's next
// wake-up (the next reading's, at two a second), when they are read all
// at once, instead of waking it each.
constexpr auto kSyncDelay = 1000ms;
constexpr auto kSyncInterval = 1000ms;
// A sync that has only the queue's header to write (what the broker has
// acknowledged) waits for another reason to wake, at most this long: until
// then a run cut short would send those messages once more.
constexpr auto kLazySync = 10s;
// A message the broker refused is sent again after a second, the pause
// doubling to five minutes while it goes on refusing.
constexpr auto kFirstRetry = 1000ms;
constexpr auto kLongestRetry = 300000ms;
// Dropped messages are reported at once, then at most this often.
constexpr auto kDropReportInterval = 60s;
// What is left of the stop's bound for "offline" once the queue is sent.
constexpr auto kOfflineReserve = 300ms;
// Readings the program has handed over and the publisher's thread has not
// yet taken: a thread held up (by a name lookup) keeps at most this many.
constexpr std::size_t kMaxHandedOver = 1 << 16;
// While readings stream (a hand-over taken within this long of the last),
// the publisher's thread looks at the hand-over this often on its own, and
// the program's thread wakes it for none of them: a stream's readings go
// to the queue and the broker in batches, a lone reading at once.
constexpr auto kStreamLook = 50ms;
// Messages of this run kept in memory too, so that sending them need not
// read them back from the file.
constexpr std::size_t kMaxFresh = 4096;

struct Taken {
  machine::LocalDateTime time;
  machine::ReadingKind kind = machine::ReadingKind::kReading;
  std::string text;
  std::string celsius;
};

std::string ClientId() {
  std::random_device random;
  char id[32];
  std::snprintf(id, sizeof id, "teplota-%08x", static_cast<unsigned>(random()));
  return id;
}

std::string SizeText(std::uint64_t bytes) {
  if (bytes % (1 << 30) == 0) return std::to_string(bytes >> 30) + " GiB";
  if (bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes % (1 << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

// What the program's thread and the publisher's share; the rest of the
// publisher's state is its thread's alone.
struct MqttPublisher::Shared {
  Mutex lock;
  std::vector<Taken> handed_over GUARDED_BY(lock);
  std::uint64_t overflowed GUARDED_BY(lock) = 0;  // handed over while the hand-over was full
  bool closed GUARDED_BY(lock) = false;           // takes nothing more
  Clock::time_point stop_deadline GUARDED_BY(lock);
  bool done GUARDED_BY(lock) = false;
  // The publisher's thread looks at the hand-over within kStreamLook on its
  // own: what is handed over meanwhile needs no wake-up.
  bool looking GUARDED_BY(lock) = false;
  std::condition_variable_any done_changed;
  std::atomic<bool> stop{false};
  WakeEvent wake;
};

namespace {

// The publisher's thread: everything it owns lives here, so that a thread
// left to end with the process touches nothing of the publisher's.
class Worker {
 public:
  Worker(MqttPublisherOptions options, std::shared_ptr<MqttPublisher::Shared> shared)
      : options_(std::move(options)),
        shared_(std::move(shared)),
        name_("MQTT " + DescribeMqttAddress(options_.settings.address)),
        client_id_(ClientId()),
        status_topic_(StatusTopic(options_.settings.address.topic)) {}

  void Run();

 private:
  // One wait and what follows it; false once stopped.
  bool Round();
  // An allocation failed: what can go goes, and the thread goes on.
  void OutOfMemory();
  struct Flight {
    int id = 0;
    std::uint64_t position = 0;
    Clock::time_point sent;
    std::string topic;
  };

  void Report(const std::string& line) const {
    if (options_.report) options_.report(line);
  }
  bool OpenQueue();
  void Connect(Clock::time_point now);
  void Connected(MqttConnector::Outcome outcome, Clock::time_point now);
  void SayIfSlowToStart(Clock::time_point now);
  void Accepted();
  void LinkDown(std::string reason, Clock::time_point now);
  void ReportFailure(const std::string& reason);
  // Waits for the next event or timer; the socket's events, and whether
  // the hand-over woke it.
  // `acknowledgements_wait`: the socket is not watched for reading.
  short Wait(bool& woken, bool& started, bool acknowledgements_wait);
  // Messages are in flight whose acknowledgements may wait for another wake-up.
  bool AcknowledgementsMayWait() const;
  Clock::time_point NextTimer(Clock::time_point now) const;
  // Takes what was handed over; `signalled`: the wake-up came (and is cleared).
  void TakeHandedOver(Clock::time_point now, bool signalled);
  void AfterService(Clock::time_point now);
  void Acknowledged(int id, Clock::time_point now);
  void Refused(const MqttConnection::Refusal& refusal, Clock::time_point now);
  // A message refused stays in the queue and is sent again after a pause.
  void RetryLater(const std::string& topic, const std::string& reason, Clock::time_point now);
  void RetryIfDue(Clock::time_point now);
  bool InFlight(std::uint64_t position) const;
  void Feed(Clock::time_point now);
  std::optional<MqttMessage> Message(const MqttQueue::Entry& entry);
  // Says when the queue cannot be written or synced, once until it can again.
  void QueueStatus(const Status& status);
  void ScheduleSync(Clock::time_point now);
  void SyncIfDue(Clock::time_point now);
  void ReportDrops(Clock::time_point now, bool at_end);
  void BeginStop(Clock::time_point now);
  bool Stopped(Clock::time_point now);
  void Finish();

  const MqttPublisherOptions options_;
  const std::shared_ptr<MqttPublisher::Shared> shared_;
  const std::string name_;  // "MQTT mqtt://host:1883/topic", the start of its reports
  const std::string client_id_;
  const std::string status_topic_;

  std::optional<MqttQueue> queue_;
  std::unique_ptr<MqttConnector> connector_;
  std::unique_ptr<MqttConnection> connection_;
  Clock::time_point start_begun_{};
  bool slow_start_said_ = false;
  Clock::time_point reconnect_at_{};
  Clock::time_point connect_started_{};
  Clock::time_point last_misc_{};
  std::chrono::milliseconds pause_ = kFirstPause;
  bool announced_ = false;            // discovery and "online" sent on this connection
  std::optional<int> online_id_;      // its acknowledgement shows the broker takes messages
  std::deque<Flight> in_flight_;
  // Discovery configs and "online" on this connection: their ids and topics.
  std::vector<std::pair<int, std::string>> announcements_;
  bool mqtt5_ = true;  // until a broker refuses MQTT 5
  std::optional<Clock::time_point> retry_at_;
  // Until then, what is older than this waits (what was refused among it).
  std::uint64_t held_below_ = 0;
  std::chrono::milliseconds retry_pause_ = kFirstRetry;
  std::set<std::pair<std::string, std::string>> refusals_told_;  // topic and reason
  std::uint64_t next_unsent_ = 0;     // the queue's position to send from
  std::deque<std::pair<std::uint64_t, MqttMessage>> fresh_;
  std::vector<Taken> taken_;
  Clock::time_point last_take_{};
  std::optional<Clock::time_point> look_at_;  // the next look of its own at the hand-over

  std::optional<Clock::time_point> sync_due_;
  Clock::time_point last_sync_{};

  std::string reported_failure_;  // the last one reported, until connected again
  bool queue_failing_ = false;
  std::uint64_t lost_ = 0;        // never kept: the hand-over full, or the queue not writable
  std::uint64_t drops_reported_ = 0;
  std::optional<Clock::time_point> last_drop_report_;

  bool out_of_memory_said_ = false;
  bool stopping_ = false;
  Clock::time_point deadline_{};
  std::optional<int> offline_id_;
  bool offline_acknowledged_ = false;
};

void Worker::Run() {
  NameThisThread("teplota-mqtt");
  // Signals are the program's thread's to take.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);

  if (!OpenQueue()) {
    {
      const MutexLock lock(shared_->lock);
      shared_->closed = true;
      shared_->handed_over.clear();
    }
    // Nothing to do but wait for the end.
    while (!shared_->stop.load()) {
      pollfd wake{shared_->wake.fd(), POLLIN, 0};
      if (::ppoll(&wake, 1, nullptr, nullptr) > 0) shared_->wake.Clear();
    }
    Finish();
    return;
  }
  for (;;) {
    try {
      if (!Round()) break;
    } catch (const std::bad_alloc&) {
      OutOfMemory();
    }
  }
  Finish();
}

bool Worker::Round() {
  {
    Clock::time_point now = Clock::now();
    if (!stopping_ && shared_->stop.load()) BeginStop(now);
    if (stopping_ && Stopped(now)) return false;
    if (!connection_ && !stopping_ && now >= reconnect_at_) Connect(now);
    bool woken = false;
    bool started = false;
    const bool acknowledgements_waited = AcknowledgementsMayWait();
    const short revents = Wait(woken, started, acknowledgements_waited);
    now = Clock::now();
    if (started) {
      if (std::optional<MqttConnector::Outcome> outcome = connector_->Take()) Connected(std::move(*outcome), now);
    }
    SayIfSlowToStart(now);
    if (connection_) {
      // Never waits: what the broker acknowledged is taken first.
      connection_->Service(acknowledgements_waited ? static_cast<short>(revents | POLLIN) : revents);
      if (now - last_misc_ >= kMiscInterval) {
        connection_->Misc();
        last_misc_ = now;
      }
      AfterService(now);
    }
    // A sync due is for what came before this round, most of it
    // acknowledged by now; what the hand-over brings waits for a sync of
    // its own (or for the broker's acknowledgement).
    SyncIfDue(now);
    // What was handed over goes to the disk before it is sent.
    if (woken || (look_at_ && now >= *look_at_)) TakeHandedOver(now, woken);
    if (connection_) Feed(now);
    if (connection_) {
      // What this round published leaves in one write.
      connection_->Flush();
      if (connection_->ended()) LinkDown(connection_->failure(), now);
    }
    ReportDrops(now, false);
  }
  return true;
}

void Worker::OutOfMemory() {
  // What this thread holds beside the queue goes, the connection too (it
  // is made again later), so that the queue can go on taking readings.
  lost_ += taken_.size();
  taken_ = {};
  fresh_ = {};
  connection_.reset();
  in_flight_.clear();
  announced_ = false;
  online_id_.reset();
  reconnect_at_ = Clock::now() + kLongestPause;
  if (out_of_memory_said_) return;
  out_of_memory_said_ = true;
  try {
    Report(name_ + ": out of memory; the connection is made again later");
  } catch (const std::bad_alloc&) {
    out_of_memory_said_ = false;  // said when there is room for it
  }
}

bool Worker::OpenQueue() {
  Result<MqttQueue> opened = MqttQueue::Open(options_.queue_path, options_.settings.queue_limit);
  if (!opened) {
    Report(name_ + ": cannot keep messages in " + opened.error().message + "; readings are not published");
    return false;
  }
  queue_.emplace(std::move(opened).value());
  for (const std::string& notice : queue_->notices()) Report(name_ + ": " + notice);
  if (queue_->recovered() > 0) {
    Report(name_ + ": " + std::to_string(queue_->recovered()) + " messages an earlier run kept in " +
           queue_->path() + " go first");
  }
  next_unsent_ = queue_->entries().empty() ? 0 : queue_->entries().front().position;
  return true;
}

void Worker::Connect(Clock::time_point now) {
  if (!connector_) {
    Result<std::unique_ptr<MqttConnector>> made =
        MqttConnector::Make(options_.settings, client_id_, {status_topic_, std::string(kOffline), true});
    if (!made) {
      LinkDown(made.error().message, now);
      return;
    }
    connector_ = std::move(made).value();
  }
  if (connector_->busy()) return;
  // The name lookup and the CA's reading happen on the connector's thread:
  // this one goes on keeping what is handed over meanwhile.
  connector_->Begin({mqtt5_});
  start_begun_ = now;
  slow_start_said_ = false;
}

void Worker::Connected(MqttConnector::Outcome outcome, Clock::time_point now) {
  if (stopping_) return;  // a connection made too late to announce anything
  if (!outcome) {
    LinkDown(outcome.error().message, now);
    return;
  }
  connection_ = std::move(outcome).value();
  connect_started_ = now;
  announced_ = false;
  online_id_.reset();
  last_misc_ = now;
}

void Worker::SayIfSlowToStart(Clock::time_point now) {
  if (!connector_ || !connector_->busy() || slow_start_said_ || stopping_) return;
  if (now - start_begun_ < kSlowStart) return;
  slow_start_said_ = true;
  ReportFailure("looking the broker's name up and reaching it have taken more than 5 s so far");
}

void Worker::Accepted() {
  announced_ = true;
  announcements_.clear();
  for (const MqttMessage& config : DiscoveryConfigs(options_.settings.address.topic, options_.version,
                                                    options_.settings.discovery_prefix)) {
    Result<int> id = connection_->Publish(config);
    if (!id && id.error().kind == ErrorKind::kUnsupported) {
      // Larger than the broker takes: said, and tried on the next connection.
      if (refusals_told_.emplace(config.topic, id.error().message).second) {
        Report(name_ + ": the broker refused the message on " + config.topic + ": " + id.error().message);
      }
      continue;
    }
    if (!id) return;
    announcements_.emplace_back(id.value(), config.topic);
  }
  Result<int> online = connection_->Publish({status_topic_, std::string(kOnline), true});
  if (!online) return;
  online_id_ = online.value();
  announcements_.emplace_back(online.value(), status_topic_);
  in_flight_.clear();
  next_unsent_ = queue_->entries().empty() ? 0 : queue_->entries().front().position;
  // What was refused waits for its pause on the new connection too.
  if (retry_at_) next_unsent_ = std::max(next_unsent_, held_below_);
}

void Worker::LinkDown(std::string reason, Clock::time_point now) {
  // The reason may be the connection's own, which goes here: it is a copy.
  // Gone without a DISCONNECT: the broker publishes the will.
  const bool refused_mqtt5 = connection_ && connection_->refused_mqtt5();
  connection_.reset();
  in_flight_.clear();
  announced_ = false;
  online_id_.reset();
  if (refused_mqtt5 && mqtt5_) {
    // Said once; the next connection, at once, speaks the older version.
    mqtt5_ = false;
    reconnect_at_ = now;
    if (!stopping_) {
      Report(name_ + ": the broker does not speak MQTT 5; MQTT 3.1.1 then, whose acknowledgements cannot say that "
                     "the broker refused a message");
    }
    return;
  }
  reconnect_at_ = now + pause_;
  pause_ = std::min<std::chrono::milliseconds>(pause_ * 2, kLongestPause);
  if (!stopping_) ReportFailure(reason);
}

void Worker::ReportFailure(const std::string& reason) {
  if (reason == reported_failure_) return;
  reported_failure_ = reason;
  Report(name_ + ": " + reason + "; readings wait in " + queue_->path() + " until the broker takes them");
}

Clock::time_point Worker::NextTimer(Clock::time_point now) const {
  Clock::time_point next = now + 60s;
  if (!connection_) {
    if (connector_ && connector_->busy()) {
      if (!slow_start_said_ && !stopping_) next = std::min(next, start_begun_ + kSlowStart);
    } else if (!stopping_) {
      next = std::min(next, reconnect_at_);
    }
  } else if (!connection_->accepted()) {
    next = std::min(next, connect_started_ + kConnectLimit);
  } else {
    next = std::min(next, last_misc_ + kMiscInterval);
    if (!in_flight_.empty()) next = std::min(next, in_flight_.front().sent + kAcknowledgeLimit);
    // Acknowledgements left waiting are read then at the latest.
    if (AcknowledgementsMayWait()) next = std::min(next, in_flight_.front().sent + kSyncDelay);
  }
  if (sync_due_) {
    // A message the broker has not acknowledged reaches the disk at the
    // sync's time; a header that only moved past what it has goes with
    // the next wake-up (a reading's, say), and within kLazySync at the latest.
    next = std::min(next, queue_->unsynced() ? *sync_due_ : std::max(*sync_due_, last_sync_ + kLazySync));
  }
  if (retry_at_ && connection_ && connection_->accepted()) next = std::min(next, *retry_at_);
  if (queue_ && queue_->dropped() + queue_->gave_way() + lost_ > drops_reported_ && last_drop_report_) {
    next = std::min(next, *last_drop_report_ + kDropReportInterval);
  }
  if (stopping_) next = std::min(next, offline_id_ ? deadline_ : deadline_ - kOfflineReserve);
  if (look_at_) next = std::min(next, *look_at_);
  return next;
}

bool Worker::AcknowledgementsMayWait() const {
  // Not for long, and not while the queue sends what it kept: then the
  // acknowledgements make room for more.
  return connection_ && connection_->accepted() && !in_flight_.empty() && !stopping_ &&
         in_flight_.size() < static_cast<std::size_t>(MqttConnection::kInFlight) / 4 &&
         Clock::now() - in_flight_.front().sent < kSyncDelay;
}

short Worker::Wait(bool& woken, bool& started, bool acknowledgements_wait) {
  // The hand-over's wake-up, the connector's (while it works), the broker's
  // socket: for reading unless what comes may wait (then it is read after
  // the wait, whatever ended it), for writing while something waits to go.
  pollfd watched[3] = {{shared_->wake.fd(), POLLIN, 0}, {-1, 0, 0}, {-1, 0, 0}};
  if (connector_ && connector_->busy()) watched[1] = {connector_->fd(), POLLIN, 0};
  if (connection_ && connection_->fd() >= 0) {
    const short reading = acknowledgements_wait ? 0 : POLLIN;
    watched[2] = {connection_->fd(), static_cast<short>(reading | (connection_->wants_write() ? POLLOUT : 0)), 0};
  }
  const Clock::time_point now = Clock::now();
  const timespec timeout = ToTimespec(NextTimer(now) - now);
  const int ready = ::ppoll(watched, 3, &timeout, nullptr);
  if (ready <= 0) return 0;
  woken = (watched[0].revents & POLLIN) != 0;
  started = (watched[1].revents & POLLIN) != 0;
  return watched[2].revents;
}

void Worker::TakeHandedOver(Clock::time_point now, bool signalled) {
  if (signalled) shared_->wake.Clear();
  std::uint64_t overflowed = 0;
  taken_.clear();
  {
    const MutexLock lock(shared_->lock);
    taken_.swap(shared_->handed_over);
    overflowed = shared_->overflowed;
    shared_->overflowed = 0;
    // Readings that come this close together are a stream: this thread
    // looks again on its own. Once a look finds nothing, the next reading wakes it.
    const bool streaming = !taken_.empty() && now - last_take_ < kStreamLook;
    if (!taken_.empty()) last_take_ = now;
    shared_->looking = streaming && !stopping_;
    look_at_.reset();
    if (shared_->looking) look_at_ = now + kStreamLook;
  }
  lost_ += overflowed;
  if (taken_.empty()) return;
  std::vector<QueuedReading> readings;
  readings.reserve(taken_.size());
  for (const Taken& taken : taken_) readings.push_back({taken.kind, ReadingJson(taken.time, taken.text, taken.celsius)});
  Result<std::size_t> kept = queue_->Append(readings);
  if (!kept) {
    lost_ += readings.size();
    QueueStatus(kept.error());
    return;
  }
  QueueStatus({});
  const auto& entries = queue_->entries();
  const std::size_t first = entries.size() - kept.value();
  for (std::size_t i = 0; i < kept.value(); ++i) {
    QueuedReading& reading = readings[readings.size() - kept.value() + i];
    reading.seq = entries[first + i].seq;
    fresh_.emplace_back(entries[first + i].position, ReadingMessage(options_.settings.address.topic, reading));
  }
  while (fresh_.size() > kMaxFresh) fresh_.pop_front();
  ScheduleSync(now);
}

void Worker::QueueStatus(const Status& status) {
  if (!status) {
    if (!queue_failing_) Report(name_ + ": " + status.error().message + "; readings are not kept meanwhile");
    queue_failing_ = true;
  } else if (queue_failing_) {
    Report(name_ + ": " + queue_->path() + " takes messages again");
    queue_failing_ = false;
  }
}

void Worker::ScheduleSync(Clock::time_point now) {
  if (!sync_due_) sync_due_ = std::max(now + kSyncDelay, last_sync_ + kSyncInterval);
}

void Worker::SyncIfDue(Clock::time_point now) {
  if (!sync_due_ || now < *sync_due_) return;
  sync_due_.reset();
  last_sync_ = now;
  QueueStatus(queue_->Sync());
}

void Worker::AfterService(Clock::time_point now) {
  for (const int id : connection_->TakeAcknowledged()) Acknowledged(id, now);
  for (const MqttConnection::Refusal& refusal : connection_->TakeRefused()) Refused(refusal, now);
  if (!announced_ && connection_->accepted() && !connection_->ended()) Accepted();
  if (connection_->ended()) {
    LinkDown(connection_->failure(), now);
  } else if (!connection_->accepted() && now - connect_started_ >= kConnectLimit) {
    LinkDown("no answer from the broker within 10 s", now);
  } else if (!in_flight_.empty() && now - in_flight_.front().sent >= kAcknowledgeLimit) {
    LinkDown("the broker has acknowledged nothing for 30 s", now);
  }
}

void Worker::Acknowledged(int id, Clock::time_point now) {
  if (online_id_ == id) {
    // The broker takes messages: the next outage starts waiting afresh,
    // and a failure said is over (a broker that only accepts the
    // connection and then drops it is no better than one away).
    pause_ = kFirstPause;
    online_id_.reset();
    if (!reported_failure_.empty()) {
      const std::size_t kept = queue_->entries().size();
      Report(name_ + ": connected again" +
             (kept > 0 ? "; sending the " + std::to_string(kept) + " messages kept meanwhile" : std::string()));
      reported_failure_.clear();
    }
    return;
  }
  if (offline_id_ == id) {
    offline_acknowledged_ = true;
    return;
  }
  const auto flight = std::find_if(in_flight_.begin(), in_flight_.end(), [id](const Flight& f) { return f.id == id; });
  if (flight == in_flight_.end()) return;  // a discovery config
  if (!refusals_told_.empty()) {
    // A topic the broker refused takes messages again: said, and the
    // next refusal starts waiting afresh.
    bool mended = false;
    for (auto told = refusals_told_.begin(); told != refusals_told_.end();) {
      if (told->first == flight->topic) {
        told = refusals_told_.erase(told);
        mended = true;
      } else {
        ++told;
      }
    }
    if (mended) {
      Report(name_ + ": the broker takes the messages on " + flight->topic + " again");
      retry_pause_ = kFirstRetry;
    }
  }
  queue_->Acknowledge(flight->position);
  in_flight_.erase(flight);
  while (!fresh_.empty() && (queue_->entries().empty() || fresh_.front().first < queue_->entries().front().position)) {
    fresh_.pop_front();
  }
  ScheduleSync(now);
}

void Worker::Refused(const MqttConnection::Refusal& refusal, Clock::time_point now) {
  const std::string reason = Mqtt5Reason(refusal.reason);
  if (online_id_ == refusal.id) online_id_.reset();
  if (offline_id_ == refusal.id) {
    offline_acknowledged_ = true;  // nothing more to wait for
    return;
  }
  const auto flight =
      std::find_if(in_flight_.begin(), in_flight_.end(), [&](const Flight& f) { return f.id == refusal.id; });
  if (flight == in_flight_.end()) {
    // A discovery config or "online": said, and sent again on the next connection.
    for (const auto& [id, topic] : announcements_) {
      if (id == refusal.id && refusals_told_.emplace(topic, reason).second) {
        Report(name_ + ": the broker refused the message on " + topic + ": " + reason);
      }
    }
    return;
  }
  // Not delivered: it stays in the queue (the limit still applies) and is
  // sent again later, so that a mended ACL gets it.
  const std::string topic = flight->topic;
  in_flight_.erase(flight);
  RetryLater(topic, reason, now);
}

void Worker::RetryLater(const std::string& topic, const std::string& reason, Clock::time_point now) {
  if (refusals_told_.emplace(topic, reason).second) {
    Report(name_ + ": the broker refused a message on " + topic + ": " + reason + "; it stays in " + queue_->path() +
           " and is sent again later");
  }
  if (!retry_at_) {
    retry_at_ = now + retry_pause_;
    held_below_ = next_unsent_;
    retry_pause_ = std::min<std::chrono::milliseconds>(retry_pause_ * 2, kLongestRetry);
  }
}

void Worker::RetryIfDue(Clock::time_point now) {
  if (!retry_at_ || now < *retry_at_ || !connection_ || !connection_->accepted()) return;
  retry_at_.reset();
  // From the oldest message not yet acknowledged on: what was refused is
  // sent again, what is in flight or acknowledged is passed over.
  if (!queue_->entries().empty()) next_unsent_ = std::min(next_unsent_, queue_->entries().front().position);
}

bool Worker::InFlight(std::uint64_t position) const {
  return std::any_of(in_flight_.begin(), in_flight_.end(), [&](const Flight& f) { return f.position == position; });
}

std::optional<MqttMessage> Worker::Message(const MqttQueue::Entry& entry) {
  while (!fresh_.empty() && fresh_.front().first < entry.position) fresh_.pop_front();
  if (!fresh_.empty() && fresh_.front().first == entry.position) return fresh_.front().second;
  Result<QueuedReading> loaded = queue_->Load(entry);
  if (!loaded) {
    Report(name_ + ": " + loaded.error().message + "; that message is dropped");
    return std::nullopt;
  }
  return ReadingMessage(options_.settings.address.topic, loaded.value());
}

void Worker::Feed(Clock::time_point now) {
  if (!connection_->accepted() || connection_->ended() || offline_id_) return;
  RetryIfDue(now);
  while (in_flight_.size() < static_cast<std::size_t>(MqttConnection::kInFlight)) {
    const auto& entries = queue_->entries();
    const std::size_t index = queue_->IndexAtOrAfter(next_unsent_);
    if (index == entries.size()) return;
    const MqttQueue::Entry entry = entries[index];
    next_unsent_ = entry.position + entry.length;
    if (entry.acknowledged || InFlight(entry.position)) continue;
    const std::optional<MqttMessage> message = Message(entry);
    if (!message) {
      queue_->Acknowledge(entry.position);
      continue;
    }
    Result<int> id = connection_->Publish(*message);
    if (!id && id.error().kind == ErrorKind::kUnsupported) {
      // Larger than the broker takes: refused without a word to it.
      RetryLater(message->topic, id.error().message, now);
      continue;
    }
    if (!id) {
      LinkDown(connection_->failure(), now);
      return;
    }
    in_flight_.push_back({id.value(), entry.position, now, message->topic});
  }
}

void Worker::ReportDrops(Clock::time_point now, bool at_end) {
  if (!queue_) return;
  const std::uint64_t dropped = queue_->dropped() + queue_->gave_way() + lost_;
  if (dropped <= drops_reported_) return;
  if (!at_end && last_drop_report_ && now - *last_drop_report_ < kDropReportInterval) return;
  const std::uint64_t lost_by_limit = queue_->dropped();
  std::string line = name_ + ": ";
  if (lost_by_limit > 0) {
    line += queue_->path() + " reached its limit of " + SizeText(options_.settings.queue_limit) +
            ": the oldest messages make room, " + std::to_string(lost_by_limit) + " dropped so far";
  }
  if (queue_->gave_way() > 0) {
    line += std::string(lost_by_limit > 0 ? "; " : "") +
            "the oldest messages made room on the disk for the logs, " + std::to_string(queue_->gave_way()) +
            " dropped so far";
  }
  if (lost_ > 0) {
    line += std::string(lost_by_limit + queue_->gave_way() > 0 ? "; " : "") + "readings not kept for the broker: " +
            std::to_string(lost_) + " so far";
  }
  Report(line);
  drops_reported_ = dropped;
  last_drop_report_ = now;
}

void Worker::BeginStop(Clock::time_point now) {
  stopping_ = true;
  {
    const MutexLock lock(shared_->lock);
    deadline_ = shared_->stop_deadline;
  }
  // What the program handed over is kept first, whatever the broker does.
  TakeHandedOver(now, true);
  sync_due_.reset();
  last_sync_ = now;
  QueueStatus(queue_->Sync());
  // A connection not yet accepted has announced nothing to take back, and
  // one still being started is left to its thread.
  if (connection_ && !connection_->accepted()) connection_.reset();
  connector_.reset();
}

bool Worker::Stopped(Clock::time_point now) {
  if (!connection_ || now >= deadline_) return true;
  if (offline_acknowledged_) {
    connection_->Disconnect();
    return true;
  }
  const bool all_sent = queue_->entries().empty();
  if (!offline_id_ && (all_sent || now >= deadline_ - kOfflineReserve)) {
    Result<int> offline = connection_->Publish({status_topic_, std::string(kOffline), true});
    if (!offline) return true;
    offline_id_ = offline.value();
  }
  return false;
}

void Worker::Finish() {
  connection_.reset();
  connector_.reset();
  if (queue_) {
    QueueStatus(queue_->Sync(true));
    ReportDrops(Clock::now(), true);
  }
  const MutexLock lock(shared_->lock);
  shared_->closed = true;
  shared_->done = true;
  shared_->done_changed.notify_all();
}

}  // namespace

MqttPublisher::MqttPublisher(MqttPublisherOptions options) : shared_(std::make_shared<Shared>()) {
  thread_ = std::thread([worker = std::make_shared<Worker>(std::move(options), shared_)] { worker->Run(); });
}

MqttPublisher::~MqttPublisher() { Stop(); }

void MqttPublisher::Publish(const machine::LocalDateTime& taken, machine::ReadingKind kind, std::string_view text,
                            std::string_view celsius) noexcept {
  bool wake = false;
  {
    const MutexLock lock(shared_->lock);
    if (shared_->closed) return;
    if (shared_->handed_over.size() >= kMaxHandedOver) {
      ++shared_->overflowed;
      return;
    }
    wake = shared_->handed_over.empty() && !shared_->looking;
    // A copy that finds no memory is a reading not kept for the broker,
    // counted and told as one the full hand-over could not take.
    try {
      shared_->handed_over.push_back({taken, kind, std::string(text), std::string(celsius)});
    } catch (const std::bad_alloc&) {
      ++shared_->overflowed;
      return;
    }
  }
  // One wake-up per batch, none while the thread looks on its own: it
  // takes all that came meanwhile.
  if (wake) shared_->wake.Signal();
}

void MqttPublisher::Stop(std::chrono::milliseconds bound) {
  if (!thread_.joinable()) return;
  {
    const MutexLock lock(shared_->lock);
    shared_->stop_deadline = Clock::now() + bound;
    shared_->stop.store(true);
  }
  shared_->wake.Signal();
  bool done = false;
  {
    const MutexLock lock(shared_->lock);
    const auto until = std::chrono::steady_clock::now() + bound + 500ms;
    while (!shared_->done && shared_->done_changed.wait_until(shared_->lock, until) == std::cv_status::no_timeout) {
    }
    done = shared_->done;
  }
  if (done) {
    thread_.join();
  } else {
    thread_.detach();
  }
}

}  // namespace host
