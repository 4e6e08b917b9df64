// Ports behind a real device server: ser2net on 127.0.0.1 serving a pty the
// test plays the device on, the bridge connected to it by rfc2217:// or
// socket://, the driver on the stand-in UART.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "host/lines/net/network_device.h"
#include "host/lines/com_ports.h"
#include "host/lines/net/telnet_com_port.h"
#include "tests/host/lines/serial_bridge_fixture.h"
#include "tests/host/lines/serial_test_support.h"
#include "tests/support/held_tcp_port.h"
#include "tests/support/pty_pair.h"
#include "tests/support/ser2net_server.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ModeOf;
using testsupport::Ser2netServer;

class NetworkLine : public serialhosttest::BridgeFixture {
 protected:
  std::uint8_t LineStatus() {
    return uart_.ReadPort(static_cast<machine::IoPort>(serialhosttest::kPort1 +
                                                       static_cast<machine::IoPort>(machine::UartRegister::kLineStatus)));
  }
};

// Every byte value, starting with IAC twice, CR and NUL.
std::string Pattern(std::size_t size) {
  return serialhosttest::BytePattern(size).replace(0, 4, "\xFF\xFF\r\x00", 4);
}

bool PtyAt(int fd, speed_t speed, tcflag_t stop) {
  const termios t = ModeOf(fd);
  return cfgetospeed(&t) == speed && cfgetispeed(&t) == speed && (t.c_cflag & CSTOPB) == stop;
}

TEST_F(NetworkLine, Rfc2217SetsTheServersDeviceFrom9600ToWhatTheDriverAsks) {
  testsupport::PtyPair pair;
  Ser2netServer server({{.rfc2217 = true, .device = pair.slave_path(), .settings = "9600n81"}});
  StartBridge(host::BridgeToNetwork(uart_, server.Url(0), {}));
  InstallDriver();
  ASSERT_TRUE(RunUntil([&] { return PtyAt(pair.slave(), B19200, 0); })) << server.Log();
  // A pty carries no character size or parity; speed and stop bits it does.
  ComSetSpeed(2400);
  ComSetFraming(4, 2);  // 7 data bits, mark parity, 2 stop bits
  EXPECT_TRUE(RunUntil([&] { return PtyAt(pair.slave(), B2400, CSTOPB); }));
}

class NetworkLineBothSchemes : public NetworkLine, public testing::WithParamInterface<bool> {};

TEST_P(NetworkLineBothSchemes, CarriesEveryByteValueBothWays) {
  testsupport::PtyPair pair;
  Ser2netServer server({{.rfc2217 = GetParam(), .device = pair.slave_path(), .settings = "19200n81"}});
  StartBridge(host::BridgeToNetwork(uart_, server.Url(0), {}));
  InstallDriver();
  // The server opens the device on connection and sets it raw.
  ASSERT_TRUE(RunUntil([&] { return (ModeOf(pair.slave()).c_lflag & ICANON) == 0; })) << server.Log();

  const std::string sent = Pattern(600);
  pair.Type(sent);
  EXPECT_EQ(TakeFromDriver(sent.size()), sent) << server.Log();

  // What the UART transmits reaches the device as it was written.
  const std::string out("\xFF\r\x00\xFFok", 6);
  for (const char c : out) {
    ASSERT_TRUE(RunUntil([&] { return (LineStatus() & machine::uart_bits::kLsrThrEmpty) != 0; }));
    uart_.WritePort(serialhosttest::kPort1, static_cast<std::uint8_t>(c));
  }
  EXPECT_EQ(pair.ReadUntil(out, 10s), out);
}

TEST_P(NetworkLineBothSchemes, ComesBackWhenTheServerIsRestartedWithTheSameSettings) {
  // Through rfc2217:// the device is at 19200 once the bridge's settings
  // have arrived; through socket:// once the server has opened it.
  const bool rfc2217 = GetParam();
  testsupport::PtyPair pair;
  Ser2netServer server({{.rfc2217 = rfc2217, .device = pair.slave_path(), .settings = rfc2217 ? "9600n81" : "19200n81"}});
  auto at_19200 = [&] { return PtyAt(pair.slave(), B19200, 0); };
  StartBridge(host::BridgeToNetwork(uart_, server.Url(0), {}));
  InstallDriver();
  ASSERT_TRUE(RunUntil(at_19200)) << server.Log();
  pair.Type("0235\r");
  EXPECT_EQ(TakeFromDriver(5), "0235\r") << server.Log();

  server.Stop();
  ASSERT_TRUE(RunUntil([&] { return !bridge_->status().connected; }));
  termios slow = ModeOf(pair.slave());
  cfsetispeed(&slow, B9600);
  cfsetospeed(&slow, B9600);
  ASSERT_EQ(tcsetattr(pair.slave(), TCSANOW, &slow), 0);
  server.Start();
  ASSERT_TRUE(RunUntil([&] { return bridge_->status().connected; })) << server.Log();
  EXPECT_EQ(bridge_->status().reconnects, 1u);
  ASSERT_TRUE(RunUntil(at_19200)) << server.Log();
  pair.Type("0240\r");
  EXPECT_EQ(TakeFromDriver(5), "0240\r") << server.Log();
}

TEST_P(NetworkLineBothSchemes, AServerWhoseDeviceIsMissingIsAFailedConnection) {
  Ser2netServer server({{.rfc2217 = GetParam(), .device = "/nonexistent/teplota-test-device"}});
  const auto bridge = host::BridgeToNetwork(uart_, server.Url(0), {});
  ASSERT_FALSE(bridge);
  EXPECT_EQ(bridge.error().message.find("cannot connect to " + server.Url(0) + ": the server closed the connection: "
                                        "\"Device open failure"),
            0u)
      << bridge.error().message;
}

INSTANTIATE_TEST_SUITE_P(Schemes, NetworkLineBothSchemes, testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "Rfc2217" : "Socket"); });

TEST_F(NetworkLine, ARefusedPortIsExplained) {
  const testsupport::HeldTcpPort refusing(testsupport::HeldTcpPort::Use::kRefusing);
  const std::string url = "socket://127.0.0.1:" + std::to_string(refusing.port());
  const auto bridge = host::BridgeToNetwork(uart_, url, {});
  ASSERT_FALSE(bridge);
  EXPECT_EQ(bridge.error().kind, host::ErrorKind::kSystem);
  EXPECT_EQ(bridge.error().error_number, ECONNREFUSED);
  EXPECT_EQ(bridge.error().message, "cannot connect to " + url + ": Connection refused");
}

// The ports these tests use are held from the moment they are chosen: no
// other test's socket can bind one meanwhile, a refusing port refuses even
// a server that asks to share it, and a served one can be listened on
// again and again.
TEST(HeldTcpPort, KeepsThePortFromOtherSocketsWhileHeld) {
  using testsupport::HeldTcpPort;
  const HeldTcpPort refusing(HeldTcpPort::Use::kRefusing);
  const HeldTcpPort served(HeldTcpPort::Use::kServed);
  auto bind_to = [](int port, bool shared) {
    host::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    if (shared) ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
  };
  auto connect_to = [](int port) {
    host::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
  };
  EXPECT_EQ(bind_to(refusing.port(), false), EADDRINUSE);
  EXPECT_EQ(bind_to(refusing.port(), true), EADDRINUSE);
  EXPECT_EQ(connect_to(refusing.port()), ECONNREFUSED);
  EXPECT_EQ(bind_to(served.port(), false), EADDRINUSE);
  EXPECT_EQ(connect_to(served.port()), ECONNREFUSED);
  for (int round = 0; round < 2; ++round) {
    const host::UniqueFd listening(served.Listen());
    EXPECT_EQ(connect_to(served.port()), 0);
  }
  EXPECT_EQ(connect_to(served.port()), ECONNREFUSED);
}

TEST_F(NetworkLine, AMalformedAddressIsExplained) {
  const auto bridge = host::BridgeToNetwork(uart_, "rfc2217://127.0.0.1", {});
  ASSERT_FALSE(bridge);
  EXPECT_EQ(bridge.error().kind, host::ErrorKind::kUnsupported);
  EXPECT_EQ(bridge.error().message, "malformed address \"rfc2217://127.0.0.1\": the port is missing");
}

// The server end of a session, played by the test on a socket pair.
TEST_F(NetworkLine, ReceivedBreaksSetTheBreakBitsInTheirPlace) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  host::UniqueFd server(ends[0]);
  StartBridge(std::make_unique<host::SerialBridge>(
      uart_, std::make_unique<host::NetworkDevice>(host::NetworkScheme::kRfc2217, host::UniqueFd(ends[1])), nullptr,
      host::BridgeOptions{}));
  InstallDriver();
  using namespace host::telnet;
  auto send = [&](std::vector<std::uint8_t> bytes) {
    ASSERT_EQ(::write(server.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  };

  // A zero that is data leaves the break bits clear.
  send({'a', 0, 'b'});
  EXPECT_EQ(TakeFromDriver(3), std::string("a\0b", 3));
  EXPECT_EQ(LineStatus() & (machine::uart_bits::kLsrBreak | machine::uart_bits::kLsrFramingError), 0);

  for (const auto& as_sent : {std::vector<std::uint8_t>{'a', kIac, kBreak, 'b'},
                              std::vector<std::uint8_t>{'a', kIac, kSb, kComPort, 106, kLineStateBreak, kIac, kSe, 'b'}}) {
    send(as_sent);
    EXPECT_EQ(TakeFromDriver(3), std::string("a\0b", 3));
    EXPECT_EQ(LineStatus() & (machine::uart_bits::kLsrBreak | machine::uart_bits::kLsrFramingError),
              machine::uart_bits::kLsrBreak | machine::uart_bits::kLsrFramingError);
  }
}

}  // namespace
