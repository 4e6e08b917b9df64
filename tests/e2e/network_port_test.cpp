// Port 1 behind a real device server: ser2net on 127.0.0.1 serving a pty the
// test plays the thermometer on, the program reaching it by rfc2217:// or
// socket://. Readings at the full line rate are logged byte for byte, a
// server restarted mid-run is reconnected and logging goes on, and an
// address that cannot be used is a port without a UART, explained.

#include <termios.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/e2e/fixture/logger_run.h"
#include "tests/support/ser2net_server.h"
#include "tests/support/wait_until.h"

namespace {

using e2e::LoggerRun;
using testsupport::Ser2netServer;
using testsupport::WaitUntil;
using namespace std::chrono_literals;

constexpr int kFirst = 1000;
constexpr int kCount = 2000;  // about five seconds at the line rate

// teplota.txt's lines of readings first .. first + count - 1, and
// prumtep.txt after `zeros` readings worth 0 and then those, its averages
// over groups of five from the start.
std::pair<std::string, std::string> LogsAfter(int zeros, int first, int count) {
  std::vector<int> tenths(static_cast<std::size_t>(zeros), 0);
  for (int number = first; number < first + count; ++number) tenths.push_back(std::stoi(e2e::Reading(number)));
  std::string averages;
  for (std::size_t group = 0; group + 5 <= tenths.size(); group += 5) {
    int sum = 0;
    for (std::size_t i = group; i < group + 5; ++i) sum += tenths[i];
    averages += e2e::AverageFileLine(e2e::AverageOfFive(sum));
  }
  return {e2e::ReadingFileLines(first, count), averages};
}

// A reading line made of zeros only: a whole "0000", or the end of one
// that the program became ready in the middle of.
bool IsZeroLine(std::string_view line) {
  constexpr std::string_view kStart = "Namerena teplota je :";
  constexpr std::string_view kEnd = " st.Celsia\r\n";
  if (!line.starts_with(kStart) || !line.ends_with(kEnd)) return false;
  const std::string_view shaped = line.substr(kStart.size(), line.size() - kStart.size() - kEnd.size());
  return shaped.find_first_not_of("0.") == std::string_view::npos;
}

// The readings kFirst .. kFirst + kCount - 1, each once, in order, after at
// most `most_zeros` readings of zeros; the averages over all of them.
void ExpectLogged(LoggerRun& run, int most_zeros) {
  const std::string log = run.WorkFile("teplota.txt").value_or("");
  const std::string readings = LogsAfter(0, kFirst, kCount).first;
  ASSERT_GE(log.size(), readings.size()) << log.size() << " bytes logged";
  ASSERT_EQ(log.substr(log.size() - readings.size()), readings) << "the readings sent at the line rate";
  const std::string before = log.substr(0, log.size() - readings.size());
  int zeros = 0;
  for (std::size_t at = 0; at < before.size(); ++zeros) {
    const std::size_t end = before.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "logged before the stream: " << before;
    ASSERT_TRUE(IsZeroLine(std::string_view(before).substr(at, end + 1 - at))) << "logged before the stream: " << before;
    at = end + 1;
  }
  ASSERT_LE(zeros, most_zeros) << "logged before the stream: " << before;
  EXPECT_EQ(run.WorkFile("prumtep.txt"), LogsAfter(zeros, kFirst, kCount).second);
}

// Through rfc2217:// the program sets the server's device, opened at 9600
// bit/s, to 19200 8N1; the stream then goes through Telnet.
TEST(NetworkPortLineRateTest, Rfc2217SetsTheLineAndLogsEveryReading) {
  testsupport::PtyPair device;
  Ser2netServer server({{.rfc2217 = true, .device = device.slave_path(), .settings = "9600n81"}});
  LoggerRun run({.device = server.Url(0)});
  ASSERT_TRUE(run.WaitUntilListening(device.master())) << server.Log();
  termios line{};
  ASSERT_EQ(tcgetattr(device.slave(), &line), 0);
  EXPECT_EQ(line.c_cflag & (CSIZE | PARENB | CSTOPB), static_cast<tcflag_t>(CS8)) << "8N1";

  run.SendReadings(device, kFirst, kCount, e2e::kLineRateSpacing);
  ASSERT_TRUE(run.WaitForReadingShown(kFirst + kCount - 1)) << run.pane().Describe() << server.Log();
  EXPECT_EQ(run.EndWithAltX(), 0);
  ExpectLogged(run, 0);
  EXPECT_TRUE(run.pane().TerminalRestored());
}

// socket:// carries no settings, so nothing on the server shows when the
// program is ready: readings of zeros go until one is shown, then the stream.
TEST(NetworkPortLineRateTest, SocketLogsEveryReading) {
  testsupport::PtyPair device;
  Ser2netServer server({{.rfc2217 = false, .device = device.slave_path(), .settings = "19200n81"}});
  LoggerRun run({.device = server.Url(0)});
  ASSERT_TRUE(run.WaitUntilListening(device.master())) << "the server never opened its device\n" << server.Log();
  constexpr int kMostZeros = 100;
  int zeros = 0;
  while (zeros < kMostZeros && !run.WaitForReadingShown(0, 100ms)) {
    device.Type("0000\r");
    ++zeros;
  }
  ASSERT_LT(zeros, kMostZeros) << run.pane().Describe() << server.Log();

  run.SendReadings(device, kFirst, kCount, e2e::kLineRateSpacing);
  ASSERT_TRUE(run.WaitForReadingShown(kFirst + kCount - 1)) << run.pane().Describe() << server.Log();
  EXPECT_EQ(run.EndWithAltX(), 0);
  ExpectLogged(run, zeros);
}

TEST(NetworkPortTest, AServerRestartedMidRunIsReconnectedAndLoggingGoesOn) {
  testsupport::PtyPair device;
  Ser2netServer server({{.rfc2217 = true, .device = device.slave_path(), .settings = "9600n81"}});
  LoggerRun run({.device = server.Url(0), .capture_errors = true});
  ASSERT_TRUE(run.WaitUntilListening(device.master())) << server.Log();
  run.SendReadings(device, 5000, 10);
  ASSERT_TRUE(run.WaitForReadingShown(5009)) << run.pane().Describe();

  server.Stop();
  ASSERT_TRUE(WaitUntil([&] { return run.StandardError().find(" vanished") != std::string::npos; }))
      << run.StandardError();
  // Why, as the line knows it.
  EXPECT_NE(run.StandardError().find(" vanished (the server closed the connection); waiting for it to come back"),
            std::string::npos)
      << run.StandardError();
  // Opened again at 9600 by the new server: 19200 again shows the program
  // sent its settings once more.
  termios slow{};
  ASSERT_EQ(tcgetattr(device.slave(), &slow), 0);
  cfsetispeed(&slow, B9600);
  cfsetospeed(&slow, B9600);
  ASSERT_EQ(tcsetattr(device.slave(), TCSANOW, &slow), 0);
  server.Start();
  ASSERT_TRUE(WaitUntil([&] { return e2e::LineAt19200(device.master()); })) << run.StandardError() << server.Log();
  EXPECT_TRUE(WaitUntil([&] { return run.StandardError().find(" is back") != std::string::npos; }))
      << run.StandardError();
  EXPECT_FALSE(run.pane().session().ExitStatus().has_value()) << "the program ended without its server";

  run.SendReadings(device, 5010, 10);
  ASSERT_TRUE(run.WaitForReadingShown(5019)) << run.pane().Describe();
  EXPECT_EQ(run.EndWithAltX(), 0);
  EXPECT_EQ(run.WorkFile("teplota.txt"), e2e::ReadingFileLines(5000, 20));
  EXPECT_EQ(run.WorkFile("prumtep.txt"), e2e::AverageFileLines(5000, 20));
  EXPECT_TRUE(run.pane().TerminalRestored());
}

// A failed installation: exit code 1, the message on the screen, both logs
// as they were, standard error saying why.
void ExpectNoHardware(LoggerRun& run, const std::string& said) {
  EXPECT_EQ(run.pane().WaitForExit(), 1) << run.pane().Describe();
  EXPECT_EQ(run.pane().Rows()[3], "Zadny hardware na portu 1") << run.pane().Describe();
  EXPECT_EQ(run.WorkFile("teplota.txt"), "old text\r\n");
  EXPECT_EQ(run.WorkFile("prumtep.txt"), "old text\r\n");
  EXPECT_EQ(run.StandardError(), "teplota: serial port 1: " + said + "\n");
  EXPECT_TRUE(run.pane().TerminalRestored());
}

TEST(NetworkPortTest, ARefusedPortIsAPortWithoutHardware) {
  const testsupport::HeldTcpPort refusing(testsupport::HeldTcpPort::Use::kRefusing);
  const std::string url = "socket://127.0.0.1:" + std::to_string(refusing.port());
  LoggerRun run({.device = url, .capture_errors = true});
  ExpectNoHardware(run, "cannot connect to " + url + ": Connection refused");
}

TEST(NetworkPortTest, AMalformedAddressIsAPortWithoutHardware) {
  LoggerRun run({.device = "rfc2217://127.0.0.1:99999", .capture_errors = true});
  ExpectNoHardware(run, "malformed address \"rfc2217://127.0.0.1:99999\": the port must be a number from 1 to 65535");
}

class NetworkPortServerWithoutDevice : public testing::TestWithParam<bool> {};

// The server accepts, says "Device open failure: ..." and closes: that text
// is never logged as readings (it holds a CR) and the port has no UART.
TEST_P(NetworkPortServerWithoutDevice, IsAPortWithoutHardwareAndNothingIsLogged) {
  Ser2netServer server({{.rfc2217 = GetParam(), .device = "/nonexistent/teplota-e2e-device"}});
  LoggerRun run({.device = server.Url(0), .capture_errors = true});
  EXPECT_EQ(run.pane().WaitForExit(), 1) << run.pane().Describe();
  EXPECT_EQ(run.WorkFile("teplota.txt"), "old text\r\n");
  EXPECT_EQ(run.StandardError().rfind("teplota: serial port 1: cannot connect to " + server.Url(0) +
                                          ": the server closed the connection: \"Device open failure",
                                      0),
            0u)
      << run.StandardError();
}

INSTANTIATE_TEST_SUITE_P(Schemes, NetworkPortServerWithoutDevice, testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "Rfc2217" : "Socket"); });

}  // namespace
