// Port 1 behind a hostile server first: one the test plays on 127.0.0.1
// that never reads and sends nothing but Telnet commands, as fast as the
// connection takes them. The program's memory stays what it was however
// much of that it takes in, it keeps running, and once the hostile server
// is gone and a real device server (ser2net) listens on the same port, the
// program connects to it and logs what the device sends.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/fixture/logger_run.h"
#include "tests/support/held_tcp_port.h"
#include "tests/support/ser2net_server.h"
#include "tests/support/wait_until.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using e2e::LoggerRun;
using testsupport::HeldTcpPort;
using testsupport::WaitUntil;
using namespace std::chrono_literals;

constexpr std::uint8_t kIac = 255;
constexpr std::uint8_t kDo = 253;
constexpr std::uint8_t kWill = 251;
constexpr std::uint8_t kNop = 241;
constexpr std::uint8_t kStatus = 5;
constexpr std::uint8_t kTimingMark = 6;

// A server that reads nothing: it takes the connections that come and,
// once told to, sends `pattern` over and over on the latest as fast as it
// is taken, until the program has taken in as much as it was told.
class FloodingServer {
 public:
  FloodingServer(const HeldTcpPort& port, Bytes pattern)
      : port_(port.port()), listening_(port.Listen()), pattern_(std::move(pattern)) {
    // The least room for what the program sends: answered one for one, the
    // answers would pile up in the program, not in this kernel.
    const int least = 1;
    ::setsockopt(listening_, SOL_SOCKET, SO_RCVBUF, &least, sizeof least);
    thread_ = std::thread([this] { Run(); });
  }
  ~FloodingServer() { Stop(); }
  FloodingServer(const FloodingServer&) = delete;
  FloodingServer& operator=(const FloodingServer&) = delete;

  int connections() const { return connections_.load(); }
  void Flood(std::uint64_t bytes) { target_.store(bytes); }

  // What the program has read of the flood: what went out, less what still
  // waits in the kernel, unsent or unacknowledged here, unread there.
  std::uint64_t Taken() const {
    const std::uint64_t sent = sent_.load();
    const std::uint64_t waiting = KernelQueues(port_);
    return sent > waiting ? sent - waiting : 0;
  }

  // Closes the connection and stops listening.
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (listening_ >= 0) ::close(listening_);
    listening_ = -1;
  }

 private:
  // The send queue of the server's end and the receive queue of the
  // program's, from the kernel's table of TCP connections.
  static std::uint64_t KernelQueues(int port) {
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    std::uint64_t waiting = 0;
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      fields >> slot >> local >> remote >> state >> queues;
      if (state != "01") continue;  // established
      const std::size_t colon = queues.find(':');
      if (colon == std::string::npos) continue;
      if (local.ends_with(wanted)) waiting += std::stoull(queues.substr(0, colon), nullptr, 16);  // sent, unacknowledged
      if (remote.ends_with(wanted)) waiting += std::stoull(queues.substr(colon + 1), nullptr, 16);  // received, unread
    }
    return waiting;
  }

  void Run() {
    Bytes block;
    while (block.size() < 64 * 1024) block.insert(block.end(), pattern_.begin(), pattern_.end());
    int connection = -1;
    std::size_t at = 0;  // into block, so that the pattern is never cut
    while (!stop_.load()) {
      // Until told, and once the program has taken enough, nothing is sent.
      const bool sending = connection >= 0 && Taken() < target_.load();
      pollfd fds[2] = {{listening_, POLLIN, 0}, {connection, static_cast<short>(sending ? POLLOUT : 0), 0}};
      if (::poll(fds, connection >= 0 ? 2 : 1, 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int accepted = ::accept4(listening_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (accepted >= 0) {
          if (connection >= 0) ::close(connection);
          connection = accepted;
          at = 0;
          connections_.fetch_add(1);
        }
        continue;
      }
      if (connection < 0) continue;
      if (fds[1].revents & (POLLERR | POLLHUP)) {
        ::close(connection);
        connection = -1;
        continue;
      }
      if (!(fds[1].revents & POLLOUT)) continue;
      const ssize_t n = ::send(connection, block.data() + at, block.size() - at, MSG_NOSIGNAL);
      if (n > 0) {
        sent_.fetch_add(static_cast<std::uint64_t>(n));
        at = (at + static_cast<std::size_t>(n)) % block.size();
      }
    }
    if (connection >= 0) ::close(connection);
  }

  int port_;
  int listening_;
  Bytes pattern_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<std::uint64_t> target_{0};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// The program's resident memory in KiB, from its status.
long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

struct Flood {
  const char* name;
  Bytes pattern;
};
void PrintTo(const Flood& flood, std::ostream* out) { *out << flood.name; }

class NetworkPortHostileServer : public testing::TestWithParam<Flood> {};

// The program takes in this much of the flood; answered one for one, as
// it once was, it would have grown by as much.
constexpr std::uint64_t kFloodTaken = 4 * 1024 * 1024;
// What its memory may grow by meanwhile: far less than the flood.
constexpr long kMostGrowthKiB = 1024;

TEST_P(NetworkPortHostileServer, LeavesTheProgramSmallAndTheNextServerIsLogged) {
  const HeldTcpPort port(HeldTcpPort::Use::kServed);
  const std::string url = "rfc2217://127.0.0.1:" + std::to_string(port.port());
  testsupport::PtyPair device;
  std::optional<FloodingServer> hostile(std::in_place, port, GetParam().pattern);
  LoggerRun run({.device = url, .capture_errors = true});
  // Started and idle: its memory as it runs without the flood.
  ASSERT_TRUE(run.WaitForRowsBelowBanner({})) << run.pane().Describe() << run.StandardError();
  ASSERT_EQ(hostile->connections(), 1);
  const long before = ResidentKiB(run.Pid());
  ASSERT_GT(before, 0);

  hostile->Flood(kFloodTaken);
  long most = before;
  ASSERT_TRUE(WaitUntil(
      [&] {
        most = std::max(most, ResidentKiB(run.Pid()));
        return hostile->Taken() >= kFloodTaken;
      },
      120s))
      << hostile->Taken() << " bytes of the flood taken in";
  most = std::max(most, ResidentKiB(run.Pid()));
  EXPECT_LE(most - before, kMostGrowthKiB) << "from " << before << " KiB";
  EXPECT_FALSE(run.pane().session().ExitStatus().has_value()) << run.StandardError();
  EXPECT_EQ(hostile->connections(), 1) << run.StandardError();

  // The hostile server goes; a device server comes on the same port.
  hostile.reset();
  ASSERT_TRUE(WaitUntil([&] { return run.StandardError().find(" vanished") != std::string::npos; }, 120s))
      << run.StandardError();
  testsupport::Ser2netServer server({{.rfc2217 = true, .device = device.slave_path(), .settings = "9600n81",
                                      .port = port.port()}});
  ASSERT_TRUE(WaitUntil([&] { return e2e::LineAt19200(device.master()); })) << run.StandardError() << server.Log();
  EXPECT_TRUE(WaitUntil([&] { return run.StandardError().find(" is back") != std::string::npos; }))
      << run.StandardError();
  run.SendReadings(device, 7000, 10);
  ASSERT_TRUE(run.WaitForReadingShown(7009)) << run.pane().Describe();
  EXPECT_EQ(run.EndWithAltX(), 0);
  EXPECT_EQ(run.WorkFile("teplota.txt"), e2e::ReadingFileLines(7000, 10));
  EXPECT_EQ(run.WorkFile("prumtep.txt"), e2e::AverageFileLines(7000, 10));
}

INSTANTIATE_TEST_SUITE_P(
    Floods, NetworkPortHostileServer,
    testing::Values(Flood{"RequestsForOptions", {kIac, kDo, kStatus, kIac, kWill, kTimingMark}},
                    Flood{"NoOperations", {kIac, kNop}}),
    [](const testing::TestParamInfo<Flood>& info) { return std::string(info.param.name); });

}  // namespace
