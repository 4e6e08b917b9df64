// The publisher against a real mosquitto on 127.0.0.1: every message in
// order after the discovery configs and "online", "offline" at the end;
// nothing lost while the broker is away or across a restart of the
// publisher; the oldest dropped at the queue's limit; a broker that
// refuses, a certificate not trusted, a name not known or a port nobody
// listens on reported, with every reading kept meanwhile.

#include "host/mqtt/mqtt_publisher.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <regex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "host/mqtt/mqtt_queue.h"
#include "tests/host/mqtt/hostile_broker.h"
#include "tests/support/held_tcp_port.h"
#include "tests/support/mosquitto_server.h"
#include "tests/support/ser2net_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace {

// The one name whose lookup hangs, as with a name server that never
// answers, until the test that asked for it lets it go.
constexpr const char* kHangingName = "lookup-hangs.invalid";
// A name of the loopback address that the test CA's certificate is not for.
constexpr const char* kOtherName = "other-name.test";

struct HangingLookups {
  std::mutex lock;
  std::condition_variable released;
  bool release = false;
  int waiting = 0;
};

HangingLookups& Hanging() {
  static HangingLookups hanging;
  return hanging;
}

void ReleaseHangingLookups() {
  HangingLookups& hanging = Hanging();
  const std::lock_guard lock(hanging.lock);
  hanging.release = true;
  hanging.released.notify_all();
}

}  // namespace

// The C library's lookup, as this test program's own: every other name
// goes to the real one.
extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
  if (node != nullptr && std::string_view(node) == kHangingName) {
    HangingLookups& hanging = Hanging();
    std::unique_lock lock(hanging.lock);
    ++hanging.waiting;
    hanging.released.wait_for(lock, std::chrono::minutes(2), [&] { return hanging.release; });
    --hanging.waiting;
    return EAI_AGAIN;
  }
  using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const auto real = reinterpret_cast<Lookup>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  if (node != nullptr && std::string_view(node) == kOtherName) node = "127.0.0.1";
  return real(node, service, hints, result);
}

namespace {

using host::MqttPublisher;
using machine::ReadingKind;
using testsupport::MosquittoServer;
using testsupport::MqttSubscriber;
using testsupport::ReceivedMessage;
using testsupport::WaitUntil;
using namespace std::chrono_literals;

// Options() builds its default address from this and WaitForReadings() listens under it, so a test
// with an address of its own has to use the same topic.
constexpr const char* kTopic = "lab/t1";

// What the publisher reported, as the diagnostics would show it.
class Reports {
 public:
  std::function<void(const std::string&)> Sink() {
    // The function holds a pointer to this object, so the Reports must outlive the publisher it is
    // given to. The tests see to that by creating the publisher later or in an inner block.
    return [this](const std::string& line) {
      const std::lock_guard lock(lock_);
      lines_.push_back(line);
    };
  }
  std::vector<std::string> Lines() const {
    const std::lock_guard lock(lock_);
    // Hands out a copy made under the lock, so callers can walk it while new lines come in. Has()
    // and All() go through here and must not hold the lock themselves, as std::mutex cannot be
    // locked twice by one thread.
    return lines_;
  }
  bool Has(const std::string& text) const {
    for (const std::string& line : Lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::string All() const {
    std::string all;
    for (const std::string& line : Lines()) all += line + "\n";
    return all;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
};

// Four digits with leading zeros, 42 as 0042, because FirstTimeNumbers() cuts exactly four
// characters out of the payload.
std::string Text(int number) {
  char text[8];
  std::snprintf(text, sizeof text, "%04d", number);
  return text;
}

// The numbers of the readings received, in order, each the first time it came
// (QoS 1 may bring a message again after a reconnect).
std::vector<int> FirstTimeNumbers(const std::vector<std::string>& payloads) {
  std::vector<int> numbers;
  std::set<int> seen;
  for (const std::string& payload : payloads) {
    const std::size_t at = payload.find("\"text\":\"");
    // Payloads without a text field, such as the status, are passed over.
    if (at == std::string::npos) continue;
    // The searched key with its quotes and colon is 8 characters long, so the digits start right
    // after it.
    const int number = std::stoi(payload.substr(at + 8, 4));
    // The set just tells whether a number is new, the vector keeps the order of arrival: 0, 1, 1,
    // 2 gives 0, 1, 2. A message that came too early still shows up in the wrong place.
    if (seen.insert(number).second) numbers.push_back(number);
  }
  return numbers;
}

std::vector<int> Range(int first, int count) {
  std::vector<int> numbers;
  for (int i = first; i < first + count; ++i) numbers.push_back(i);
  return numbers;
}

class MqttPublisherTest : public testing::Test {
 protected:
  // Without an address the publisher goes to the test broker's port without TLS, as the user
  // logger. Tests change single settings in the returned options before they create a publisher.
  host::MqttPublisherOptions Options(const std::string& url = "") {
    host::MqttPublisherOptions options;
    auto address = host::ParseMqttAddress(url.empty() ? "mqtt://logger@127.0.0.1:" + std::to_string(broker_.port()) +
                                                            "/" + kTopic
                                                      : url);
    // ASSERT cannot be used in a function that returns a value, so a bad address marks the test as
    // failed and the options go back without it.
    EXPECT_TRUE(address) << address.error().message;
    if (address) options.settings.address = address.value();
    options.settings.password = "secret";
    // The same file at each call, so a second publisher in one test finds what the first one left.
    options.queue_path = (folder_.path() / "teplota-mqtt.queue").string();
    options.version = "1.0";
    options.report = reports_.Sink();
    return options;
  }
  static void PublishReadings(MqttPublisher& publisher, int first, int count) {
    for (int i = first; i < first + count; ++i) {
      // The value goes without leading zeros, as JSON allows none: reading 7 has the text 0007 and
      // the value 7.
      publisher.Publish({2026, 12, 23, 17, 40, 1, 123, 60}, ReadingKind::kReading, Text(i), std::to_string(i));
    }
  }
  bool WaitForReadings(const MqttSubscriber& subscriber, const std::vector<int>& numbers) {
    return subscriber.WaitFor([&](const std::vector<ReceivedMessage>&) {
      // Compares the whole list, so a missing, surplus or misplaced number keeps the condition
      // false. Repeats are taken out first.
      return FirstTimeNumbers(subscriber.Payloads(std::string(kTopic) + "/reading")) == numbers;
    });
  }
  std::size_t QueueKeeps() {
    // Call this once the publisher is gone: a queue still open elsewhere is refused as busy. A
    // failed opening returns 0, but the check below has then failed the test already.
    auto queue = host::MqttQueue::Open((folder_.path() / "teplota-mqtt.queue").string(), 64 << 20);
    EXPECT_TRUE(queue) << queue.error().message;
    return queue ? queue.value().entries().size() : 0;
  }

  MosquittoServer broker_;
  testsupport::TempDir folder_{"teplota-mqtt-publisher"};
  Reports reports_;
};

TEST_F(MqttPublisherTest, EveryMessageInOrderAfterTheDiscoveryConfigsAndOnlineThenOffline) {
  MqttSubscriber subscriber(broker_, {"lab/#", "homeassistant/#"});
  {
    MqttPublisher publisher(Options());
    PublishReadings(publisher, 0, 300);
    publisher.Publish({2026, 12, 23, 17, 40, 2, 0, 60}, ReadingKind::kAverage, "23.70", "23.70");
    ASSERT_TRUE(WaitForReadings(subscriber, Range(0, 300))) << broker_.Log();
    ASSERT_TRUE(subscriber.WaitFor([](const auto& messages) { return messages.back().topic == "lab/t1/average"; }));
  }
  ASSERT_TRUE(subscriber.WaitFor([](const auto& messages) { return messages.back().payload == "offline"; }));
  const std::vector<ReceivedMessage> messages = subscriber.Messages();
  // Discovery first, then online, then the readings as they were handed over, then offline.
  ASSERT_GE(messages.size(), 305u);
  EXPECT_EQ(messages[0].topic, "homeassistant/sensor/teplota_lab_t1/reading/config");
  EXPECT_EQ(messages[1].topic, "homeassistant/sensor/teplota_lab_t1/average/config");
  EXPECT_EQ(messages[2].topic, "lab/t1/status");
  EXPECT_EQ(messages[2].payload, "online");
  EXPECT_EQ(messages[3].payload, "{\"time\":\"2026-12-23T17:40:01.123+01:00\",\"text\":\"0000\",\"celsius\":0,\"seq\":1}");
  EXPECT_EQ(messages[messages.size() - 2].payload,
            "{\"time\":\"2026-12-23T17:40:02.000+01:00\",\"text\":\"23.70\",\"celsius\":23.70,\"seq\":301}");
  EXPECT_EQ(messages.back().topic, "lab/t1/status");
  // "offline" came from the publisher, which then ended the connection as agreed: not the will.
  const std::string log = broker_.Log();
  EXPECT_TRUE(std::regex_search(log, std::regex("Client teplota-[0-9a-f]{8} disconnected\\."))) << log;
  EXPECT_EQ(log.find("closed its connection"), std::string::npos) << log;
  EXPECT_EQ(reports_.All(), "");
  EXPECT_EQ(QueueKeeps(), 0u);
  EXPECT_EQ(std::filesystem::file_size(folder_.path() / "teplota-mqtt.queue"), host::MqttQueue::kDataStart);

  // Retained for whoever comes later: both configs and the last status.
  MqttSubscriber later(broker_, {"lab/#", "homeassistant/#"}, false);
  ASSERT_TRUE(later.WaitFor([](const auto& m) { return m.size() == 3; })) << later.Messages().size();
  std::set<std::string> retained;
  for (const ReceivedMessage& m : later.Messages()) {
    EXPECT_TRUE(m.retained) << m.topic;
    retained.insert(m.topic + " " + (m.topic == "lab/t1/status" ? m.payload : ""));
  }
  EXPECT_EQ(retained, (std::set<std::string>{"homeassistant/sensor/teplota_lab_t1/average/config ",
                                             "homeassistant/sensor/teplota_lab_t1/reading/config ",
                                             "lab/t1/status offline"}));
}

TEST_F(MqttPublisherTest, ABrokerAwayLosesNothingAndTheOrderStays) {
  MqttSubscriber subscriber(broker_, {"lab/#"});
  MqttPublisher publisher(Options());
  PublishReadings(publisher, 0, 100);
  ASSERT_TRUE(WaitForReadings(subscriber, Range(0, 100)));
  // Stopped while a burst is on its way: some messages are in flight then.
  PublishReadings(publisher, 100, 100);
  broker_.Stop();
  // Goes on once the publisher has noticed the loss, so that readings 200 to 299 are handed over
  // with the broker known to be away.
  ASSERT_TRUE(WaitUntil([&] { return reports_.Has("readings wait in"); })) << reports_.All();
  PublishReadings(publisher, 200, 100);
  broker_.Start();
  // These are handed over while the publisher may still be reconnecting, and must not overtake the
  // ones that wait.
  PublishReadings(publisher, 300, 100);
  EXPECT_TRUE(WaitForReadings(subscriber, Range(0, 400)))
      << FirstTimeNumbers(subscriber.Payloads("lab/t1/reading")).size() << "\n" << reports_.All();
  EXPECT_TRUE(WaitUntil([&] { return reports_.Has("connected again"); })) << reports_.All();
}

TEST_F(MqttPublisherTest, WhatARunKeptWhileTheBrokerWasAwayGoesFirstInTheNextRun) {
  MqttSubscriber subscriber(broker_, {"lab/#"});
  // Stopped before the first publisher starts, so none of the 50 readings can get through.
  broker_.Stop();
  {
    MqttPublisher first(Options());
    PublishReadings(first, 0, 50);
  }
  // Opens and closes the file between the two runs, when no publisher holds it.
  EXPECT_EQ(QueueKeeps(), 50u);
  broker_.Start();
  MqttPublisher second(Options());
  // The report is awaited before anything new is published, so the 50 can only be messages from
  // the file.
  ASSERT_TRUE(WaitUntil([&] { return reports_.Has("50 messages an earlier run kept"); })) << reports_.All();
  PublishReadings(second, 50, 20);
  EXPECT_TRUE(WaitForReadings(subscriber, Range(0, 70))) << reports_.All();
}

TEST_F(MqttPublisherTest, AtTheQueuesLimitTheOldestAreDroppedAndThatIsReported) {
  MqttSubscriber subscriber(broker_, {"lab/#"});
  broker_.Stop();
  host::MqttPublisherOptions options = Options();
  // 16384 bytes. Topic and JSON of one reading take about 80 bytes, so 400 readings need roughly
  // twice that and the oldest cannot stay.
  options.settings.queue_limit = 16 << 10;
  MqttPublisher publisher(options);
  PublishReadings(publisher, 0, 400);
  ASSERT_TRUE(WaitUntil([&] { return reports_.Has("reached its limit of 16 KiB"); })) << reports_.All();
  broker_.Start();
  ASSERT_TRUE(subscriber.WaitFor([&](const auto&) {
    const std::vector<int> got = FirstTimeNumbers(subscriber.Payloads("lab/t1/reading"));
    // Waits for the newest reading instead of a fixed list, because how many are dropped depends
    // on the size of a record in the file.
    return !got.empty() && got.back() == 399;
  })) << reports_.All();
  const std::vector<int> got = FirstTimeNumbers(subscriber.Payloads("lab/t1/reading"));
  // The newest, every one of them, in order; the oldest gone.
  ASSERT_GT(got.front(), 0);
  // If the first one received is 250, for example, exactly 250 to 399 must have come, without a
  // gap.
  EXPECT_EQ(got, Range(got.front(), 400 - got.front()));
  EXPECT_TRUE(reports_.Has(": the oldest messages make room, ")) << reports_.All();
}

TEST_F(MqttPublisherTest, ABrokerThatCannotBeUsedIsReportedAndEveryReadingIsKept) {
  testsupport::TempDir other_folder("teplota-mqtt-other-ca");
  const std::string other_ca = testsupport::MakeTestCertificates(other_folder.path().string());
  testsupport::ReservedTcpPort nobody;
  const std::string port = std::to_string(broker_.port());
  const std::string tls_port = std::to_string(broker_.tls_port());
  const struct {
    const char* name;
    std::string url;
    std::string password;
    std::string ca;
    std::string reason;
  } cases[] = {
      {"WrongPassword", "mqtt://logger@127.0.0.1:" + port + "/lab/t1", "wrong", "", "not authorised"},
      {"UnknownUser", "mqtt://nobody@127.0.0.1:" + port + "/lab/t1", "secret", "", "not authorised"},
      {"NoUser", "mqtt://127.0.0.1:" + port + "/lab/t1", "", "", "not authorised"},
      {"OtherCa", "mqtts://logger@localhost:" + tls_port + "/lab/t1", "secret", other_ca,
       "TLS: certificate verify failed"},
      {"SystemCas", "mqtts://logger@localhost:" + tls_port + "/lab/t1", "secret", "",
       "TLS: certificate verify failed"},
      {"PlainToTls", "mqtt://logger@127.0.0.1:" + tls_port + "/lab/t1", "secret", "", "; readings wait in"},
      {"OtherName", "mqtts://logger@" + std::string(kOtherName) + ":" + tls_port + "/lab/t1", "secret",
       broker_.ca_file(), "TLS: the broker's certificate is for another name than the one in TEPLOTA_MQTT"},
      {"UnknownHost", "mqtt://no-such-host.invalid/lab/t1", "", "", "the broker's name cannot be looked up"},
      {"NobodyListens", "mqtt://127.0.0.1:" + std::to_string(nobody.port()) + "/lab/t1", "", "",
       "Connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(folder_.path() / "teplota-mqtt.queue");
    Reports reports;
    host::MqttPublisherOptions options = Options(c.url);
    options.settings.password = c.password;
    options.settings.ca_file = c.ca;
    options.report = reports.Sink();
    {
      MqttPublisher publisher(options);
      EXPECT_TRUE(WaitUntil([&] { return reports.Has(c.reason); })) << reports.All();
      PublishReadings(publisher, 0, 10);
    }
    const std::vector<std::string> lines = reports.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("MQTT " + host::DescribeMqttAddress(options.settings.address) + ": ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("readings wait in " + options.queue_path + " until the broker takes them"),
              std::string::npos)
        << lines[0];
    // Said once, not at every try.
    EXPECT_EQ(lines.size(), 1u) << reports.All();
    EXPECT_EQ(reports.All().find("secret"), std::string::npos);
    EXPECT_EQ(QueueKeeps(), 10u);
  }
}

// A server that takes the connection and never answers, as a broker that
// hangs would: given up on after a while, and said.
TEST_F(MqttPublisherTest, ABrokerThatNeverAnswersIsGivenUpOnAndSaid) {
  // The system completes connections for a listening socket by itself, up to its backlog. As
  // nothing here accepts or reads, the publisher gets a connection but no answer.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  // The port stays 0, so the system picks a free one and getsockname() tells which.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  {
    MqttPublisher publisher(Options("mqtt://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/lab/t1"));
    PublishReadings(publisher, 0, 5);
    // The publisher gives up after 10 seconds, so the wait has to be longer than that.
    EXPECT_TRUE(WaitUntil([&] { return reports_.Has("no answer from the broker within 10 s"); }, 30s))
        << reports_.All();
  }
  ::close(listener);
  EXPECT_EQ(QueueKeeps(), 5u);
}

// A queue that cannot be written (here past the file size limit) is said
// once, the readings meanwhile are lost to the broker only, and once it
// can be written again that is said too.
TEST_F(MqttPublisherTest, AQueueThatCannotBeWrittenIsSaidOnceUntilItCanAgain) {
  MqttSubscriber subscriber(broker_, {"lab/#"});
  // A write past the limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, the write fails with an error that the publisher can report.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit found{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &found), 0);
  MqttPublisher publisher(Options());
  PublishReadings(publisher, 0, 3);
  // The first three are through before the limit falls, so that reading 3 is the one that cannot
  // be kept.
  ASSERT_TRUE(WaitForReadings(subscriber, Range(0, 3)));
  rlimit small = found;
  // Ten bytes of room are too few for a record. Only the soft limit is lowered, since raising it
  // again needs no privilege as long as the hard limit stays.
  small.rlim_cur = std::filesystem::file_size(folder_.path() / "teplota-mqtt.queue") + 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  PublishReadings(publisher, 3, 1);
  // The result is kept and checked after the limit is back. A failing ASSERT here would leave the
  // test and the rest of the process under the small limit.
  const bool said = WaitUntil([&] { return reports_.Has("readings not kept for the broker: 1 so far"); });
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &found), 0);
  ASSERT_TRUE(said) << reports_.All();
  PublishReadings(publisher, 4, 2);
  EXPECT_TRUE(WaitUntil([&] { return reports_.Has("teplota-mqtt.queue takes messages again"); })) << reports_.All();
  // Reading 3 is missing for good: it was never in the queue, so nothing can send it later.
  EXPECT_TRUE(WaitForReadings(subscriber, {0, 1, 2, 4, 5}))
      << testing::PrintToString(FirstTimeNumbers(subscriber.Payloads("lab/t1/reading")));
  // Said once each: that it cannot be written, how many were not kept, that it can be again.
  const std::vector<std::string> lines = reports_.Lines();
  ASSERT_EQ(lines.size(), 3u) << reports_.All();
  EXPECT_NE(lines[0].find("teplota-mqtt.queue: File too large; readings are not kept meanwhile"), std::string::npos);
}

TEST_F(MqttPublisherTest, OverTlsWithTheBrokersCa) {
  MqttSubscriber subscriber(broker_, {"lab/#"});
  // The certificate has to hold for the name and for the address alike.
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    // The loop variable does not get in the way here: before :: only namespaces and types are
    // looked up.
    host::MqttPublisherOptions options =
        Options("mqtts://logger@" + host + ":" + std::to_string(broker_.tls_port()) + "/lab/t1");
    options.settings.ca_file = broker_.ca_file();
    // One subscriber sees both rounds, so the second continues the numbers: 0 to 19 first, then 0
    // to 39 in all.
    const int first = host == "localhost" ? 0 : 20;
    {
      MqttPublisher publisher(options);
      PublishReadings(publisher, first, 20);
      EXPECT_TRUE(WaitForReadings(subscriber, Range(0, first + 20))) << reports_.All();
    }
  }
  EXPECT_EQ(reports_.All(), "");
}

// Whatever starting a connection waits for (a name lookup that never
// ends, a CA that is a named pipe nobody writes), what is handed over
// reaches the queue, and the publisher ends within its bound with the
// queue closed: only the connector's thread waits.
TEST_F(MqttPublisherTest, AStartThatHangsKeepsNoReadingFromTheQueue) {
  const std::string fifo = (folder_.path() / "ca-fifo.pem").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    const char* name;
    std::string url;
    std::string ca;
  } cases[] = {
      {"LookupHangs", std::string("mqtt://") + kHangingName + "/lab/t1", ""},
      {"CaIsAPipe", "mqtts://logger@localhost:" + std::to_string(broker_.tls_port()) + "/lab/t1", fifo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(folder_.path() / "teplota-mqtt.queue");
    Reports reports;
    host::MqttPublisherOptions options = Options(c.url);
    options.settings.ca_file = c.ca;
    options.report = reports.Sink();
    {
      MqttPublisher publisher(options);
      PublishReadings(publisher, 0, 20);
      if (c.ca.empty()) {
        // Said once, while the lookup still hangs.
        ASSERT_TRUE(WaitUntil([&] { return reports.Has("name up and reaching it have taken more than 5 s"); }))
            << reports.All();
        PublishReadings(publisher, 20, 5);
        ASSERT_TRUE(WaitUntil([&] {
          const std::lock_guard lock(Hanging().lock);
          return Hanging().waiting == 1;
        }));
      }
      publisher.Stop();
    }
    // Closed by the publisher (else the lock refuses it) with every reading.
    EXPECT_EQ(QueueKeeps(), c.ca.empty() ? 25u : 20u) << reports.All();
    EXPECT_EQ(reports.Lines().size(), c.ca.empty() ? 1u : 0u) << reports.All();
  }
  // The connector's threads go their way once what they wait for ends.
  ReleaseHangingLookups();
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (writer >= 0) ::close(writer);
}

// How many lines of the broker's log hold `text`.
std::size_t LogLines(const std::string& log, const std::string& text) {
  std::size_t count = 0;
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
  return count;
}

// A broker whose ACL lets the logger write its status, averages and
// discovery configs but not its readings: each reading's PUBACK says "not
// authorised". That is said once, with the topic; the average goes
// through; the readings stay in the queue and are sent again after a
// pause, and once the ACL is mended they all arrive, in order.
TEST_F(MqttPublisherTest, AMessageTheBrokerRefusesStaysQueuedUntilAMendedAclTakesIt) {
  const std::string readers = "topic read lab/#\ntopic read homeassistant/#\n";
  const std::string writers = "topic write homeassistant/#\ntopic write lab/t1/status\ntopic write lab/t1/average\n";
  MosquittoServer::Options broker_options;
  broker_options.tls = false;
  broker_options.acl = "user logger\n" + readers + writers;
  broker_options.log_debug = true;
  MosquittoServer broker(broker_options);
  MqttSubscriber subscriber(broker, {"lab/#"});
  const std::string url = "mqtt://logger@127.0.0.1:" + std::to_string(broker.port()) + "/lab/t1";
  const std::string refused = ": the broker refused a message on lab/t1/reading: not authorised; it stays in " +
                              Options().queue_path + " and is sent again later";
  {
    MqttPublisher publisher(Options(url));
    PublishReadings(publisher, 0, 10);
    publisher.Publish({2026, 12, 23, 17, 40, 2, 0, 60}, ReadingKind::kAverage, "23.70", "23.70");
    ASSERT_TRUE(WaitUntil([&] { return reports_.Has(refused); })) << reports_.All() << broker.Log();
    EXPECT_TRUE(subscriber.WaitFor([&](const auto&) { return subscriber.Payloads("lab/t1/average").size() == 1; }));
    // Sent again after the pause and refused again: said no more.
    ASSERT_TRUE(WaitUntil([&] { return LogLines(broker.Log(), "Denied PUBLISH") >= 20; })) << broker.Log();
    const std::vector<std::string> lines = reports_.Lines();
    ASSERT_EQ(lines.size(), 1u) << reports_.All();
    EXPECT_NE(lines[0].find(refused), std::string::npos) << lines[0];
    EXPECT_TRUE(FirstTimeNumbers(subscriber.Payloads("lab/t1/reading")).empty());

    broker.Stop();
    broker.SetAcl("user logger\n" + readers + writers + "topic write lab/t1/reading\n");
    broker.Start();
    EXPECT_TRUE(WaitForReadings(subscriber, Range(0, 10))) << reports_.All();
    EXPECT_TRUE(WaitUntil([&] { return reports_.Has("the broker takes the messages on lab/t1/reading again"); }))
        << reports_.All();
  }
  EXPECT_EQ(QueueKeeps(), 0u);
}

// A broker that takes no message as large as a reading gets no reading and
// no discovery config: each is said once, and every reading stays queued;
// whether the broker says its limit at the start (max_packet_size: the
// client then refuses the message itself) or refuses each message in its
// PUBACK (message_size_limit).
TEST_F(MqttPublisherTest, AMessageTooLargeForTheBrokerIsSaidAndKept) {
  const struct {
    const char* name;
    std::size_t max_packet_size;
    std::size_t message_size_limit;
  } cases[] = {{"MaxPacketSize", 80, 0}, {"MessageSizeLimit", 0, 60}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(folder_.path() / "teplota-mqtt.queue");
    Reports reports;
    MosquittoServer::Options broker_options;
    broker_options.tls = false;
    broker_options.max_packet_size = c.max_packet_size;
    broker_options.message_size_limit = c.message_size_limit;
    MosquittoServer broker(broker_options);
    host::MqttPublisherOptions options = Options("mqtt://logger@127.0.0.1:" + std::to_string(broker.port()) + "/lab/t1");
    options.report = reports.Sink();
    {
      MqttPublisher publisher(options);
      PublishReadings(publisher, 0, 5);
      ASSERT_TRUE(WaitUntil([&] {
        return reports.Has("the broker refused a message on lab/t1/reading: packet too large; it stays in");
      })) << reports.All() << broker.Log();
    }
    EXPECT_TRUE(reports.Has("the broker refused the message on homeassistant/sensor/teplota_lab_t1/reading/config: "
                            "packet too large"))
        << reports.All();
    EXPECT_EQ(reports.Lines().size(), 3u) << reports.All();
    EXPECT_EQ(QueueKeeps(), 5u);
  }
}

// Brokers of the test's own that send what no broker may send a publisher,
// or are no MQTT broker at all: each connection ends at once with what was
// wrong, before the client has taken a flood in, and every reading stays
// queued.
// What the hostile brokers below send, and the reason each connection ends
// with; the first two are brokers that speak MQTT, the others are not.
struct HostileCase {
  const char* name;
  mqtttest::HostileBroker::Script script;
  const char* reason;
};
constexpr HostileCase kHostileCases[] = {
    {"QosTwoFlood", mqtttest::HostileBroker::Script::kPublishFlood,
     "the broker sent a message (PUBLISH) to a publisher that subscribes to nothing"},
    {"ClaimsAHugeLength", mqtttest::HostileBroker::Script::kHugeLength,
     "the broker sent a packet of 268435460 bytes, more than the 16384 a publisher takes"},
    {"RandomBytes", mqtttest::HostileBroker::Script::kRandomBytes,
     "the server's answer is not MQTT (it begins be ef 13 37 42 99 01 fe): is an MQTT broker on that port?"},
    {"TlsAlert", mqtttest::HostileBroker::Script::kTlsAlert, "the server answered in TLS: that port is for mqtts://"},
};

TEST_F(MqttPublisherTest, WhatAHostileServerSendsEndsTheConnectionWithTheReason) {
  for (const HostileCase& c : kHostileCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(folder_.path() / "teplota-mqtt.queue");
    Reports reports;
    mqtttest::HostileBroker broker(c.script);
    host::MqttPublisherOptions options = Options("mqtt://127.0.0.1:" + std::to_string(broker.port()) + "/lab/t1");
    options.report = reports.Sink();
    std::size_t sent = 0;
    int connections = 0;
    {
      MqttPublisher publisher(options);
      PublishReadings(publisher, 0, 10);
      ASSERT_TRUE(WaitUntil([&] { return reports.Has(c.reason); })) << reports.All();
      sent = broker.flood_sent();
      connections = broker.connections();
    }
    const std::vector<std::string> lines = reports.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find(std::string(": ") + c.reason + "; readings wait in"), std::string::npos) << lines[0];
    // What a connection let in is what the sockets' buffers held at most,
    // far from the flood: the client never took it in.
    EXPECT_LT(sent, static_cast<std::size_t>(connections) * (12u << 20)) << sent << " bytes, " << connections;
    EXPECT_EQ(QueueKeeps(), 10u);
  }
}

// A broker that speaks only MQTT 3.1.1 refuses the MQTT 5 connection: that
// is said once, and the next connection speaks 3.1.1 and delivers.
TEST_F(MqttPublisherTest, ABrokerThatRefusesMqtt5GetsMqtt311SaidOnce) {
  mqtttest::HostileBroker broker(mqtttest::HostileBroker::Script::kMqtt311Only);
  {
    MqttPublisher publisher(Options("mqtt://127.0.0.1:" + std::to_string(broker.port()) + "/lab/t1"));
    PublishReadings(publisher, 0, 5);
    ASSERT_TRUE(WaitUntil([&] { return FirstTimeNumbers(broker.published()) == Range(0, 5); })) << reports_.All();
  }
  const std::vector<int> levels = broker.levels();
  ASSERT_GE(levels.size(), 2u);
  EXPECT_EQ(levels[0], 5);
  EXPECT_EQ(levels[1], 4);
  ASSERT_EQ(reports_.Lines().size(), 1u) << reports_.All();
  EXPECT_NE(reports_.Lines()[0].find(": the broker does not speak MQTT 5; MQTT 3.1.1 then"), std::string::npos);
  EXPECT_EQ(QueueKeeps(), 0u);
}

// Allocations that fail on the publisher's side (here: an address space
// limit met by readings of 8 MB each, which the hand-over, the publisher's
// thread and the queue each copy) end nothing: the process goes on, takes
// small readings again once there is room, and stops in order.
TEST_F(MqttPublisherTest, AnAllocationThatFailsEndsNothing) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory takes the address space the limit is about";
#else
  testsupport::ReservedTcpPort nobody;
  host::MqttPublisherOptions options = Options("mqtt://127.0.0.1:" + std::to_string(nobody.port()) + "/lab/t1");
  options.report = nullptr;
  // The child's part: small readings, then large ones under an address
  // space limit, then small ones again.
  const auto in_the_child = [&] {
    MqttPublisher publisher(options);
    PublishReadings(publisher, 0, 3);
    // The limit comes once the publisher's thread has started and kept the
    // first readings: what it takes to start up (on a loaded machine, after
    // the limit) would otherwise eat the room the test leaves.
    const std::string last = "\"text\":\"" + Text(2) + "\"";
    const auto kept = [&] {
      std::ifstream in(options.queue_path, std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      return text.find(last) != std::string::npos;
    };
    if (!WaitUntil(kept)) ::_exit(6);
    // The test's own large reading is made before the limit: only the
    // publisher's copies of it are to meet the limit.
    const std::string large(8u << 20, '7');
    long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
      std::fclose(statm);
    }
    rlimit found{};
    ::getrlimit(RLIMIT_AS, &found);
    rlimit tight = found;
    tight.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (48u << 20);
    if (pages == 0 || ::setrlimit(RLIMIT_AS, &tight) != 0) ::_exit(3);
    for (int i = 0; i < 40; ++i) {
      publisher.Publish({2026, 12, 23, 17, 40, 1, 123, 60}, ReadingKind::kReading, large, "7");
    }
    // Time for the publisher's thread to meet the limit too.
    ::usleep(500 * 1000);
    if (::setrlimit(RLIMIT_AS, &found) != 0) ::_exit(4);
    PublishReadings(publisher, 3, 3);
    publisher.Stop();
  };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // In the child, only exit codes: 0 when all went as it should, 5 when
    // a failed allocation reached the test's own code, 3 and 4 when the
    // limit could not be set or lifted, 6 when the first readings never
    // reached the queue.
    try {
      in_the_child();
    } catch (...) {
      ::_exit(5);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The small readings, before and after, are kept.
  auto queue = host::MqttQueue::Open((folder_.path() / "teplota-mqtt.queue").string(), 64 << 20);
  ASSERT_TRUE(queue) << queue.error().message;
  EXPECT_GE(queue.value().entries().size(), 6u);
#endif
}

// The same brokers behind TLS (socat ends the TLS in front of them): what
// the client reads through TLS is looked at as well.
TEST_F(MqttPublisherTest, WhatAHostileServerSendsOverTlsEndsTheConnectionWithTheReason) {
  const std::string certificates = broker_.folder();
  // The brokers that speak MQTT; the TLS peer ends the others' bytes itself.
  for (const HostileCase& c : std::span(kHostileCases).first(2)) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(folder_.path() / "teplota-mqtt.queue");
    Reports reports;
    mqtttest::HostileBroker broker(c.script);
    testsupport::HeldTcpPort front(testsupport::HeldTcpPort::Use::kServed);
    const pid_t socat = ::fork();
    ASSERT_GE(socat, 0);
    if (socat == 0) {
      const std::string listen = "OPENSSL-LISTEN:" + std::to_string(front.port()) +
                                 ",bind=127.0.0.1,reuseaddr,fork,verify=0,cert=" + certificates +
                                 "/server.crt,key=" + certificates + "/server.key";
      const std::string to = "TCP:127.0.0.1:" + std::to_string(broker.port());
      ::execlp("socat", "socat", listen.c_str(), to.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const bool listening = WaitUntil([&] { return testsupport::ListensOnLoopback(front.port()); });
    if (listening) {
      host::MqttPublisherOptions options =
          Options("mqtts://localhost:" + std::to_string(front.port()) + "/lab/t1");
      options.settings.ca_file = broker_.ca_file();
      options.report = reports.Sink();
      MqttPublisher publisher(options);
      PublishReadings(publisher, 0, 10);
      EXPECT_TRUE(WaitUntil([&] { return reports.Has(c.reason); })) << reports.All();
    }
    ::kill(socat, SIGTERM);
    ::waitpid(socat, nullptr, 0);
    ASSERT_TRUE(listening) << "socat does not listen";
    EXPECT_EQ(QueueKeeps(), 10u);
  }
}

}  // namespace
