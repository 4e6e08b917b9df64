// One connection against a broker played by the test on 127.0.0.1, byte
// by byte: the broker's limits kept to, its packets taken whole however
// the stream is cut, its keep-alive, and how it ends a connection.

#include "host/mqtt/mqtt_connection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/held_tcp_port.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const Bytes kConnack = {0x20, 0x03, 0x00, 0x00, 0x00};

Bytes Puback(std::uint16_t id, std::uint8_t reason = 0) {
  return {0x40, 0x03, static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), reason};
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

class MqttConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override { listener_ = held_.Listen(4); }
  void TearDown() override {
    if (broker_ >= 0) ::close(broker_);
    ::close(listener_);
  }

  // Connects, and takes the CONNECT on the broker's side.
  std::unique_ptr<host::MqttConnection> Connect() {
    if (broker_ >= 0) ::close(broker_);
    host::MqttSettings settings;
    settings.address = {false, "", "127.0.0.1", static_cast<std::uint16_t>(held_.port()), "lab/t1"};
    auto started = host::MqttConnection::Start(settings, "teplota-test", {"lab/t1/status", "offline", true}, {true});
    EXPECT_TRUE(started) << started.error().message;
    if (!started) return nullptr;
    broker_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(broker_, 0);
    const std::optional<Bytes> connect = BrokerReads();
    EXPECT_TRUE(connect && (*connect)[0] == 0x10);
    return std::move(started).value();
  }

  // One whole packet the broker's side got, within a bound.
  std::optional<Bytes> BrokerReads() {
    Bytes packet;
    const auto deadline = Clock::now() + 5s;
    const auto take = [&](std::size_t count) {
      while (count > 0) {
        pollfd watched{broker_, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || ::poll(&watched, 1, static_cast<int>(left)) <= 0) return false;
        std::uint8_t byte = 0;
        if (::read(broker_, &byte, 1) != 1) return false;
        packet.push_back(byte);
        --count;
      }
      return true;
    };
    if (!take(1)) return std::nullopt;
    std::size_t remaining = 0;
    for (int shift = 0;; shift += 7) {
      if (!take(1)) return std::nullopt;
      remaining |= static_cast<std::size_t>(packet.back() & 0x7F) << shift;
      if ((packet.back() & 0x80) == 0) break;
    }
    if (!take(remaining)) return std::nullopt;
    return packet;
  }

  // Bytes waiting on the broker's side, read or not.
  int BrokerHasWaiting() const {
    int waiting = 0;
    ::ioctl(broker_, FIONREAD, &waiting);
    return waiting;
  }

  void BrokerSends(const Bytes& bytes) const {
    ASSERT_EQ(::write(broker_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // Drives the connection as the publisher's loop does until `done`, within a bound.
  static bool Drive(host::MqttConnection& connection, const std::function<bool()>& done) {
    const auto deadline = Clock::now() + 5s;
    while (!done()) {
      if (Clock::now() >= deadline || connection.ended()) return done();
      pollfd watched{connection.fd(), static_cast<short>(POLLIN | (connection.wants_write() ? POLLOUT : 0)), 0};
      if (::poll(&watched, 1, 50) < 0) return false;
      connection.Service(watched.revents);
      connection.Misc();
      connection.Flush();
    }
    return true;
  }

  testsupport::HeldTcpPort held_{testsupport::HeldTcpPort::Use::kServed};
  int listener_ = -1;
  int broker_ = -1;
};

TEST_F(MqttConnectionTest, TheBrokersReceiveMaximumIsKeptTo) {
  auto connection = Connect();
  ASSERT_TRUE(connection);
  // CONNACK with a Receive Maximum of 2.
  BrokerSends({0x20, 0x06, 0x00, 0x00, 0x03, 0x21, 0x00, 0x02});
  ASSERT_TRUE(Drive(*connection, [&] { return connection->accepted(); }));
  std::vector<int> ids;
  for (int i = 0; i < 4; ++i) {
    const auto id = connection->Publish({"lab/t1/reading", "r" + std::to_string(i), false});
    ASSERT_TRUE(id) << id.error().message;
    ids.push_back(id.value());
  }
  connection->Flush();
  const std::optional<Bytes> first = BrokerReads();
  const std::optional<Bytes> second = BrokerReads();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->back(), '0');
  EXPECT_EQ(second->back(), '1');
  // A loopback write is in the peer's buffer when it returns: nothing more went.
  EXPECT_EQ(BrokerHasWaiting(), 0);
  EXPECT_FALSE(connection->wants_write());

  BrokerSends(Puback(static_cast<std::uint16_t>(ids[0])));
  std::vector<int> acknowledged;
  ASSERT_TRUE(Drive(*connection, [&] {
    for (const int id : connection->TakeAcknowledged()) acknowledged.push_back(id);
    return !acknowledged.empty();
  }));
  EXPECT_EQ(acknowledged, std::vector<int>{ids[0]});
  const std::optional<Bytes> third = BrokerReads();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->back(), '2');
  EXPECT_EQ(BrokerHasWaiting(), 0);
}

TEST_F(MqttConnectionTest, APublishLargerThanTheBrokerTakesIsRefusedAlone) {
  auto connection = Connect();
  ASSERT_TRUE(connection);
  // CONNACK with a Maximum Packet Size of 40.
  BrokerSends({0x20, 0x08, 0x00, 0x00, 0x05, 0x27, 0x00, 0x00, 0x00, 40});
  ASSERT_TRUE(Drive(*connection, [&] { return connection->accepted(); }));
  const auto large = connection->Publish({"lab/t1/reading", std::string(30, 'x'), false});
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().kind, host::ErrorKind::kUnsupported);
  EXPECT_EQ(large.error().message, "packet too large");
  const auto small = connection->Publish({"lab/t1/reading", std::string(10, 'x'), false});
  ASSERT_TRUE(small) << small.error().message;
  connection->Flush();
  const std::optional<Bytes> sent = BrokerReads();
  ASSERT_TRUE(sent);
  EXPECT_LE(sent->size(), 40u);
  EXPECT_FALSE(connection->ended());
}

// The broker's packets however the reads cut them: a CONNACK, a PUBACK,
// a refusal and a PINGRESP, the stream cut at every byte. The two
// messages are published before the broker accepts: they go with its CONNACK.
TEST_F(MqttConnectionTest, PacketsCutAtEveryByteAreTakenWhole) {
  const Bytes stream = Join({kConnack, Puback(1), Puback(2, 0x87), {0xD0, 0x00}});
  for (std::size_t cut = 1; cut < stream.size(); ++cut) {
    SCOPED_TRACE("cut after byte " + std::to_string(cut));
    auto connection = Connect();
    ASSERT_TRUE(connection);
    const auto first = connection->Publish({"lab/t1/reading", "a", false});
    const auto second = connection->Publish({"lab/t1/reading", "b", false});
    ASSERT_TRUE(first && second);
    ASSERT_EQ(first.value(), 1);
    ASSERT_EQ(second.value(), 2);
    BrokerSends(Bytes(stream.begin(), stream.begin() + static_cast<long>(cut)));
    // Until all of the first part is taken from the socket.
    ASSERT_TRUE(Drive(*connection, [&] {
      int waiting = 1;
      ::ioctl(connection->fd(), FIONREAD, &waiting);
      return waiting == 0;
    }));
    EXPECT_EQ(connection->accepted(), cut >= kConnack.size());
    BrokerSends(Bytes(stream.begin() + static_cast<long>(cut), stream.end()));
    std::vector<int> acknowledged;
    std::vector<host::MqttConnection::Refusal> refused;
    EXPECT_TRUE(Drive(*connection, [&] {
      for (const int id : connection->TakeAcknowledged()) acknowledged.push_back(id);
      for (const auto& refusal : connection->TakeRefused()) refused.push_back(refusal);
      return !refused.empty();
    }));
    EXPECT_FALSE(connection->ended()) << connection->failure();
    EXPECT_EQ(acknowledged, std::vector<int>{1});
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].id, 2);
    EXPECT_EQ(refused[0].reason, 0x87);
    // Both went out, after the CONNACK.
    EXPECT_TRUE(BrokerReads() && BrokerReads());
  }
}

TEST_F(MqttConnectionTest, AKeepAlivePingUnansweredEndsTheConnection) {
  auto connection = Connect();
  ASSERT_TRUE(connection);
  // CONNACK with a Server Keep Alive of 1 s.
  BrokerSends({0x20, 0x06, 0x00, 0x00, 0x03, 0x13, 0x00, 0x01});
  ASSERT_TRUE(Drive(*connection, [&] { return connection->accepted(); }));
  // The first ping is answered, and the connection stays.
  ASSERT_TRUE(Drive(*connection, [&] { return BrokerHasWaiting() > 0; }));
  EXPECT_EQ(BrokerReads(), (Bytes{0xC0, 0x00}));
  BrokerSends({0xD0, 0x00});
  ASSERT_TRUE(Drive(*connection, [&] { return BrokerHasWaiting() > 0; }));
  EXPECT_EQ(BrokerReads(), (Bytes{0xC0, 0x00}));
  // The second is not.
  EXPECT_FALSE(Drive(*connection, [] { return false; }));
  EXPECT_TRUE(connection->ended());
  EXPECT_EQ(connection->failure(), "the broker did not answer the keep-alive ping");
}

TEST_F(MqttConnectionTest, HowTheBrokerEndsTheConnectionIsSaid) {
  const struct {
    const char* name;
    Bytes sent;  // then the broker's side closes
    const char* failure;
  } cases[] = {
      {"ClosedBeforeAccepting", {}, "the broker closed the connection before accepting it (a TLS port is for mqtts://)"},
      {"ClosedAfterAccepting", kConnack, "the broker closed the connection"},
      {"DisconnectWithAReason", Join({kConnack, {0xE0, 0x01, 0x8B}}), "the broker ended the connection: it is shutting down"},
      {"RefusedTheUser", {0x20, 0x03, 0x00, 0x87, 0x00},
       "the broker refused the connection: not authorised (a user name or password it does not take)"},
      {"MalformedPuback", Join({kConnack, {0x40, 0x01, 0x00}}), "the broker broke the protocol (a malformed PUBACK)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto connection = Connect();
    ASSERT_TRUE(connection);
    if (!c.sent.empty()) BrokerSends(c.sent);
    ::shutdown(broker_, SHUT_WR);
    EXPECT_FALSE(Drive(*connection, [] { return false; }));
    EXPECT_TRUE(connection->ended());
    EXPECT_EQ(connection->failure(), c.failure);
  }
}

// A broker whose host takes no more connections (its queue of them full,
// as a firewall that drops the SYN would have it): given up on after the
// bound, with the reason, instead of waiting for TCP's own timeout.
TEST_F(MqttConnectionTest, AnAddressThatNeverAnswersIsGivenUpOnAfterTheBound) {
  // The test's listener is made again with a queue of one, filled by
  // connections nobody accepts.
  ::close(listener_);
  listener_ = held_.Listen(1);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(held_.port()));
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(filler, 0);
    ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers.push_back(filler);
  }
  host::MqttSettings settings;
  settings.address = {false, "", "127.0.0.1", static_cast<std::uint16_t>(held_.port()), "lab/t1"};
  auto connection = host::MqttConnection::Start(settings, "teplota-test", {"lab/t1/status", "offline", true}, {true});
  for (const int filler : fillers) ::close(filler);
  ASSERT_FALSE(connection) << "the connection was taken: the queue of connections was not full";
  EXPECT_EQ(connection.error().message, "no answer from the broker within 10 s");
}

}  // namespace
