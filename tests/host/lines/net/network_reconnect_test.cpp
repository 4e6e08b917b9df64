// Connecting a network line again after a loss, on a clock the test moves
// by hand: the pauses between attempts, the time each address has to
// answer, and the probation of a fresh connection. The connections are
// real, on 127.0.0.1; only the time is the test's.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/lines/net/network_device.h"
#include "tests/support/held_tcp_port.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using host::NetworkLine;
using testsupport::HeldTcpPort;

class NetworkReconnect : public ::testing::Test {
 protected:
  // A socket:// line to 127.0.0.1 whose host has the addresses of `ports`,
  // in that order; named by the first.
  std::unique_ptr<NetworkLine> Line(const std::vector<int>& ports) {
    std::vector<host::TcpEndpoint> endpoints;
    for (const int port : ports) {
      host::Result<std::vector<host::TcpEndpoint>> found = host::ResolveTcp(Address(port));
      if (!found) throw std::runtime_error(found.error().message);
      endpoints.insert(endpoints.end(), found.value().begin(), found.value().end());
    }
    return std::make_unique<NetworkLine>(Address(ports.front()), std::move(endpoints), [this] { return now_; });
  }

  static host::NetworkAddress Address(int port) {
    return {host::NetworkScheme::kRaw, "127.0.0.1", static_cast<std::uint16_t>(port)};
  }

  // What TryReconnect said: "connected", or its message.
  static std::string Said(const host::Result<std::unique_ptr<host::LineDevice>>& result) {
    return result ? "connected" : result.error().message;
  }

  // Tries at the present time until the attempt has settled: a connection
  // on 127.0.0.1 takes moments of real time and none of the test's clock.
  host::Result<std::unique_ptr<host::LineDevice>> Attempt(NetworkLine& line) {
    host::Result<std::unique_ptr<host::LineDevice>> result = line.TryReconnect();
    testsupport::WaitUntil([&] {
      if (result || !result.error().message.starts_with("connecting to ")) return true;
      result = line.TryReconnect();
      return false;
    });
    return result;
  }

  // Whether a connection waits to be accepted on `listening`, now.
  static bool Pending(int listening) {
    pollfd entry{listening, POLLIN, 0};
    return ::poll(&entry, 1, 0) == 1;
  }

  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
};

TEST_F(NetworkReconnect, ThePauseDoublesFromAQuarterSecondToFourSeconds) {
  const HeldTcpPort refusing(HeldTcpPort::Use::kRefusing);
  auto line = Line({refusing.port()});
  const std::string address = "socket://127.0.0.1:" + std::to_string(refusing.port());
  const std::string refused = "cannot connect to " + address + ": Connection refused";
  ASSERT_EQ(Said(Attempt(*line)), refused);
  for (const auto pause : {250ms, 500ms, 1000ms, 2000ms, 4000ms, 4000ms, 4000ms}) {
    now_ += pause - 1ms;
    EXPECT_EQ(Said(line->TryReconnect()), "waiting to connect to " + address) << "a pause of " << pause.count();
    now_ += 1ms;
    EXPECT_EQ(Said(Attempt(*line)), refused) << "after a pause of " << pause.count();
  }
}

TEST_F(NetworkReconnect, AConnectionThatLastsItsProbationStartsThePausesOver) {
  const HeldTcpPort served(HeldTcpPort::Use::kServed);
  auto line = Line({served.port()});
  const std::string address = "socket://127.0.0.1:" + std::to_string(served.port());
  const std::string refused = "cannot connect to " + address + ": Connection refused";
  ASSERT_EQ(Said(Attempt(*line)), refused);
  now_ += 250ms;
  ASSERT_EQ(Said(Attempt(*line)), refused);

  host::UniqueFd listening(served.Listen());
  now_ += 500ms;
  const std::string probation = "connected to " + address + ", not yet for long";
  EXPECT_EQ(Said(Attempt(*line)), probation);
  now_ += NetworkLine::kProbation - 1ms;
  EXPECT_EQ(Said(line->TryReconnect()), probation);
  now_ += 1ms;
  EXPECT_EQ(Said(line->TryReconnect()), "connected");

  // Lost again: tried at once, and then after the first pause.
  listening = host::UniqueFd();
  EXPECT_EQ(Said(Attempt(*line)), refused);
  now_ += 249ms;
  EXPECT_EQ(Said(line->TryReconnect()), "waiting to connect to " + address);
  now_ += 1ms;
  EXPECT_EQ(Said(Attempt(*line)), refused);
}

TEST_F(NetworkReconnect, AServerThatHangsUpInTheProbationIsAFailedAttempt) {
  const HeldTcpPort served(HeldTcpPort::Use::kServed);
  auto line = Line({served.port()});
  const std::string address = "socket://127.0.0.1:" + std::to_string(served.port());
  host::UniqueFd listening(served.Listen());
  ASSERT_EQ(Said(Attempt(*line)), "connected to " + address + ", not yet for long");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Pending(listening.get()); }));
  { const host::UniqueFd accepted(::accept(listening.get(), nullptr, nullptr)); }
  listening = host::UniqueFd();
  host::Result<std::unique_ptr<host::LineDevice>> result = line->TryReconnect();
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    if (!result && result.error().message.starts_with("cannot connect")) return true;
    result = line->TryReconnect();
    return false;
  })) << Said(result);
  EXPECT_EQ(Said(result), "cannot connect to " + address + ": the server closed the connection");
  // The first failure: the first pause, and then the second.
  now_ += 250ms;
  EXPECT_EQ(Said(Attempt(*line)), "cannot connect to " + address + ": Connection refused");
  now_ += 499ms;
  EXPECT_EQ(Said(line->TryReconnect()), "waiting to connect to " + address);
}

// A listener whose queue is full drops what comes: a connection to it
// neither succeeds nor fails, as to a host that went away unseen.
class Unanswered {
 public:
  Unanswered() : listening_(port_.Listen(0)) {
    // Backlog 0 holds one connection; this one fills the queue.
    filler_ = host::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port_.port()));
    if (::connect(filler_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("cannot fill the listener's queue");
    }
  }
  int port() const { return port_.port(); }

 private:
  HeldTcpPort port_{HeldTcpPort::Use::kServed};
  host::UniqueFd listening_;
  host::UniqueFd filler_;
};

TEST_F(NetworkReconnect, AnAddressThatNeverAnswersIsGivenUpAfterItsTimeLimit) {
  const Unanswered silent;
  auto line = Line({silent.port()});
  const std::string address = "socket://127.0.0.1:" + std::to_string(silent.port());
  EXPECT_EQ(Said(line->TryReconnect()), "connecting to " + address);
  now_ += NetworkLine::kConnectTimeout - 1ms;
  EXPECT_EQ(Said(line->TryReconnect()), "connecting to " + address);
  now_ += 1ms;
  const host::Result<std::unique_ptr<host::LineDevice>> result = line->TryReconnect();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "cannot connect to " + address + ": Connection timed out");
  EXPECT_EQ(result.error().error_number, ETIMEDOUT);
  now_ += 249ms;
  EXPECT_EQ(Said(line->TryReconnect()), "waiting to connect to " + address);
}

TEST_F(NetworkReconnect, TheNextAddressIsTriedOnceOneHasHadItsTime) {
  const Unanswered silent;
  const HeldTcpPort served(HeldTcpPort::Use::kServed);
  const host::UniqueFd listening(served.Listen());
  auto line = Line({silent.port(), served.port()});
  const std::string address = "socket://127.0.0.1:" + std::to_string(silent.port());
  EXPECT_EQ(Said(line->TryReconnect()), "connecting to " + address);
  now_ += NetworkLine::kConnectTimeout - 1ms;
  EXPECT_EQ(Said(line->TryReconnect()), "connecting to " + address);
  EXPECT_FALSE(Pending(listening.get())) << "the second address was tried before the first had its time";
  now_ += 1ms;
  // Tried once, at the limit: the second address is connected to by the
  // kernel itself, with the clock standing still.
  (void)line->TryReconnect();
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Pending(listening.get()); }));
  EXPECT_EQ(Said(Attempt(*line)), "connected to " + address + ", not yet for long");
}

}  // namespace
