// A network line against a server the test plays on the other end of a
// socket pair: one that reads nothing of what it is sent, floods requests,
// commands or data, or hangs up. The device's clock is the test's, moved on
// by hand, so the pace of reading is shown without timing anything.

#include "host/lines/net/network_device.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/lines/net/telnet_com_port.h"
#include "tests/support/wait_until.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using host::NetworkDevice;
using host::NetworkScheme;
using namespace host::telnet;
using namespace std::chrono_literals;

constexpr std::uint8_t kStatus = 5;
constexpr std::uint8_t kTimingMark = 6;
constexpr std::uint8_t kNop = 241;
constexpr std::uint8_t kNotifyModemState = 107;

const machine::LineSettings k19200EightNoneOne{6, 8, machine::Parity::kNone, 1};

Bytes Opening() {
  host::TelnetComPort session;
  Bytes opening;
  session.Begin(opening);
  return opening;
}

class NetworkDeviceTest : public ::testing::Test {
 protected:
  NetworkDeviceTest() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) {
      throw std::runtime_error("socketpair failed");
    }
    server_ = host::UniqueFd(ends[0]);
    client_ = ends[1];
  }

  std::unique_ptr<NetworkDevice> Connect(NetworkScheme scheme) {
    return std::make_unique<NetworkDevice>(scheme, host::UniqueFd(client_), [this] { return now_; });
  }

  // Sends `pattern` over and over, as much as the socket takes now, carrying
  // on where the last call stopped; how many bytes went.
  std::size_t Flood(const Bytes& pattern) {
    std::size_t sent = 0;
    for (;;) {
      Bytes block;
      while (block.size() < 8192) {
        block.push_back(pattern[flood_at_ % pattern.size()]);
        ++flood_at_;
      }
      const ssize_t n = ::send(server_.get(), block.data(), block.size(), MSG_NOSIGNAL);
      const std::size_t went = n > 0 ? static_cast<std::size_t>(n) : 0;
      flood_at_ -= block.size() - went;  // what did not go goes next time
      sent += went;
      if (went < block.size()) return sent;
    }
  }

  // What the device has sent and the server not yet read, all of it.
  Bytes Drain() {
    Bytes got;
    std::uint8_t buffer[8192];
    for (;;) {
      const ssize_t n = ::recv(server_.get(), buffer, sizeof buffer, 0);
      if (n <= 0) return got;
      got.insert(got.end(), buffer, buffer + n);
    }
  }
  std::size_t ServerUnread() const { return Queued(server_.get()); }
  int ServerEnd() const { return server_.get(); }
  int DeviceSocket() const { return client_; }
  void CloseServer() { server_ = host::UniqueFd(); }
  // What the server sent that the device has not read.
  std::size_t DeviceUnread() const { return Queued(client_); }

  // Reads until the device has nothing more now: the line data read.
  Bytes ReadAll(NetworkDevice& device, bool* vanished = nullptr) {
    Bytes data;
    std::uint8_t buffer[64 * 1024];
    for (;;) {
      const host::DeviceTransfer got = device.Read(buffer);
      if (got.vanished && vanished != nullptr) *vanished = true;
      if (got.vanished || got.count == 0) return data;
      data.insert(data.end(), buffer, buffer + got.count);
    }
  }

  bool Paused(const NetworkDevice& device) const {
    const auto until = device.ReadPausedUntil();
    return until && *until > now_;
  }

  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};

 private:
  static std::size_t Queued(int fd) {
    int queued = 0;
    if (::ioctl(fd, FIONREAD, &queued) != 0) return 0;
    return static_cast<std::size_t>(queued);
  }

  host::UniqueFd server_;
  int client_ = -1;  // the device's end, owned by the device once connected
  std::size_t flood_at_ = 0;
};

// The line's settings sent again and again to a server that reads nothing:
// what waits unsent stays within the limit, and then the line is given up.
TEST_F(NetworkDeviceTest, AServerThatReadsNothingIsGivenUpOnceItsCommandsPileUp) {
  auto device = Connect(NetworkScheme::kRfc2217);
  host::TelnetComPort session;
  Bytes one;
  session.EncodeLineSettings(k19200EightNoneOne, one);
  std::size_t produced = Opening().size();
  bool vanished = false;
  for (int sets = 0; sets < 100000 && !vanished; ++sets) {
    (void)device->ApplyLineSettings(k19200EightNoneOne);
    produced += one.size();
    std::uint8_t buffer[64];
    vanished = device->Read(buffer).vanished;
  }
  ASSERT_TRUE(vanished) << produced << " bytes of settings sent and the line is still up";
  EXPECT_EQ(device->vanish_reason(), "the server reads nothing that is sent to it (more than 16 KiB waiting)");
  // All but what the kernel took was held: at most the limit and one more set.
  EXPECT_LE(produced - ServerUnread(), NetworkDevice::kOutboxLimit + one.size());
  const std::uint8_t byte = '1';
  EXPECT_TRUE(device->Write(std::span(&byte, 1)).vanished);
}

// Data to a server that is slow to read waits: Write takes less, never
// loses the line, and what arrives is every byte accepted, IACs doubled
// and CRs padded however the room fell.
TEST_F(NetworkDeviceTest, DataForASlowServerWaitsAndArrivesWhole) {
  auto device = Connect(NetworkScheme::kRfc2217);
  Bytes pattern(3001);
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = i % 3 == 0 ? kIac : i % 3 == 1 ? '\r' : 'x';
  Bytes accepted;
  Bytes wire;
  for (int round = 0; round < 3; ++round) {
    std::size_t at = accepted.size() % pattern.size();
    for (int write = 0; write < 1000; ++write) {
      const host::DeviceTransfer put = device->Write(std::span(pattern).subspan(at));
      ASSERT_FALSE(put.vanished) << device->vanish_reason();
      if (put.count == 0) break;
      accepted.insert(accepted.end(), pattern.begin() + static_cast<std::ptrdiff_t>(at),
                      pattern.begin() + static_cast<std::ptrdiff_t>(at + put.count));
      at = (at + put.count) % pattern.size();
    }
    // Full: besides what the kernel holds, no more than the data limit waits.
    std::size_t encoded = Opening().size();
    for (const std::uint8_t byte : accepted) encoded += byte == kIac || byte == '\r' ? 2 : 1;
    EXPECT_LE(encoded - wire.size() - ServerUnread(), NetworkDevice::kDataLimit);
    const Bytes more = Drain();
    wire.insert(wire.end(), more.begin(), more.end());
  }
  // The last of it goes out with the next write.
  ASSERT_FALSE(device->Write({}).vanished);
  const Bytes last = Drain();
  wire.insert(wire.end(), last.begin(), last.end());

  const Bytes opening = Opening();
  ASSERT_GE(wire.size(), opening.size());
  ASSERT_TRUE(std::equal(opening.begin(), opening.end(), wire.begin()));
  Bytes data;
  for (std::size_t i = opening.size(); i < wire.size(); ++i) {
    data.push_back(wire[i]);
    if (wire[i] == kIac || wire[i] == '\r') {
      ASSERT_LT(i + 1, wire.size()) << "cut after byte " << i;
      ASSERT_EQ(wire[i + 1], wire[i] == kIac ? kIac : 0) << "at byte " << i + 1;
      ++i;
    }
  }
  EXPECT_EQ(data.size(), accepted.size());
  EXPECT_TRUE(data == accepted);
}

// Megabytes of requests for options the line does not do, from a server
// that reads nothing: each is refused once, and the line stays up.
TEST_F(NetworkDeviceTest, RequestsFloodedByAServerThatReadsNothingAreRefusedOnce) {
  auto device = Connect(NetworkScheme::kRfc2217);
  const Bytes requests = {kIac, kDo, kStatus, kIac, kWill, kTimingMark};
  std::size_t sent = 0;
  bool vanished = false;
  while (sent < 4 * 1024 * 1024 && !vanished) {
    sent += Flood(requests);
    EXPECT_TRUE(ReadAll(*device, &vanished).empty());
    now_ += 1s;  // time enough for any pause
  }
  for (int read = 0; read < 1000 && DeviceUnread() > 0; ++read) {
    EXPECT_TRUE(ReadAll(*device, &vanished).empty());
    now_ += 1s;
  }
  ASSERT_FALSE(vanished) << device->vanish_reason();
  EXPECT_EQ(DeviceUnread(), 0u);
  Bytes expected = Opening();
  expected.insert(expected.end(), {kIac, kWont, kStatus, kIac, kDont, kTimingMark});
  EXPECT_EQ(Drain(), expected);
}

// Two simulated seconds of a server sending as fast as the socket takes,
// read in steps of 10 ms: commands are handled at most at their rate, data
// as fast as it comes.
struct PaceCase {
  const char* name;
  Bytes pattern;
  bool commands;  // nothing but commands: reading is paced
};
void PrintTo(const PaceCase& c, std::ostream* out) { *out << c.name; }

class NetworkDevicePace : public NetworkDeviceTest, public ::testing::WithParamInterface<PaceCase> {};

TEST_P(NetworkDevicePace, CommandsAreReadAtTheirRateAndDataAsItComes) {
  const PaceCase& c = GetParam();
  auto device = Connect(NetworkScheme::kRfc2217);
  constexpr auto kStep = 10ms;
  constexpr int kSteps = 200;
  std::size_t sent = 0;
  std::size_t data = 0;
  bool ever_paused = false;
  for (int step = 0; step < kSteps; ++step) {
    sent += Flood(c.pattern);
    bool vanished = false;
    data += ReadAll(*device, &vanished).size();
    ASSERT_FALSE(vanished) << device->vanish_reason();
    if (Paused(*device)) {
      ever_paused = true;
      // While paused nothing is read, however much waits.
      const std::size_t unread = DeviceUnread();
      std::uint8_t buffer[4096];
      const host::DeviceTransfer got = device->Read(buffer);
      EXPECT_EQ(got.count, 0u);
      EXPECT_EQ(DeviceUnread(), unread);
    }
    now_ += kStep;
  }
  const std::size_t taken = sent - DeviceUnread();
  const std::size_t seconds_worth = static_cast<std::size_t>(NetworkDevice::kControlBytesPerSecond) * 2;
  if (c.commands) {
    EXPECT_TRUE(ever_paused);
    EXPECT_EQ(data, 0u);
    // The rate, the first burst, and one read beyond the allowance.
    EXPECT_LE(taken, seconds_worth + NetworkDevice::kControlBurst + 64 * 1024);
    // Reading does go on, at close to the rate.
    EXPECT_GE(taken, seconds_worth * 9 / 10);
  } else {
    EXPECT_FALSE(ever_paused);
    EXPECT_EQ(taken, sent);
    EXPECT_GT(taken, 10 * seconds_worth) << "the data flood was not faster than the command rate";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Floods, NetworkDevicePace,
    ::testing::Values(PaceCase{"NoOperations", {kIac, kNop}, true},
                      PaceCase{"ModemStateNotifications",
                               {kIac, kSb, kComPort, kNotifyModemState, 0xB0, kIac, kSe},
                               true},
                      PaceCase{"OneEndlessSubnegotiation", {kIac, kSb, kComPort, kNotifyModemState, 'q', 'q'}, true},
                      PaceCase{"LineData", {'0', '2', '3', '5', '\r'}, false}),
    [](const ::testing::TestParamInfo<PaceCase>& info) { return std::string(info.param.name); });

// After a pause, what the server sent after its flood comes through.
TEST_F(NetworkDeviceTest, DataAfterACommandFloodComesThroughOnceThePauseIsOver) {
  auto device = Connect(NetworkScheme::kRfc2217);
  Bytes stream;
  for (int i = 0; i < 100000; ++i) stream.insert(stream.end(), {kIac, kNop});
  stream.insert(stream.end(), {'0', '2', '3', '5', '\r'});
  std::size_t at = 0;
  Bytes data;
  for (int step = 0; step < 1000 && data.size() < 5; ++step) {
    const ssize_t n = ::send(ServerEnd(), stream.data() + at, stream.size() - at, MSG_NOSIGNAL);
    if (n > 0) at += static_cast<std::size_t>(n);
    const Bytes got = ReadAll(*device);
    data.insert(data.end(), got.begin(), got.end());
    if (Paused(*device)) now_ = *device->ReadPausedUntil();
  }
  EXPECT_EQ(data, (Bytes{'0', '2', '3', '5', '\r'}));
}

// A loop that polls the descriptor sleeps through the pause: it is then a
// timer's, readable once the pause is over, and the socket's again after.
TEST_F(NetworkDeviceTest, WhileReadingPausesTheDescriptorIsATimerForItsEnd) {
  auto device = Connect(NetworkScheme::kRfc2217);
  EXPECT_EQ(device->descriptor(), DeviceSocket());
  Flood({kIac, kNop});
  for (int read = 0; read < 100 && !Paused(*device); ++read) ReadAll(*device);
  ASSERT_TRUE(Paused(*device));
  const int timer = device->descriptor();
  EXPECT_NE(timer, DeviceSocket());
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    pollfd entry{timer, POLLIN, 0};
    return ::poll(&entry, 1, 0) == 1;
  })) << "the timer never ended the pause";
  // Once the device's clock has passed the pause, reading goes on.
  now_ = *device->ReadPausedUntil();
  const std::size_t unread = DeviceUnread();
  ReadAll(*device);
  EXPECT_LT(DeviceUnread(), unread);
  now_ += 1s;
  CloseServer();
  bool vanished = false;
  for (int read = 0; read < 1000 && !vanished; ++read) {
    ReadAll(*device, &vanished);
    now_ += 1s;
  }
  EXPECT_TRUE(vanished);
  EXPECT_EQ(device->descriptor(), DeviceSocket());
}

TEST_F(NetworkDeviceTest, AServerThatHangsUpIsSaidToHaveClosedTheConnection) {
  auto device = Connect(NetworkScheme::kRaw);
  CloseServer();
  bool vanished = false;
  ReadAll(*device, &vanished);
  EXPECT_TRUE(vanished);
  EXPECT_EQ(device->vanish_reason(), "the server closed the connection");
}

}  // namespace
