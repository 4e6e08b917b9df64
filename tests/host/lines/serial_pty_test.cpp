// The bridge on real ptys: a writer on the master side, the bridge on the
// slave's path, the driver on the stand-in UART.

#include <gtest/gtest.h>

#include <sys/types.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/lines/serial_ports.h"
#include "host/lines/thermometer.h"
#include "tools/thermosim_app.h"
#include "tests/host/lines/serial_bridge_fixture.h"
#include "tests/host/lines/serial_test_support.h"
#include "tests/support/pty_pair.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using serialhosttest::SameTermios;
using serialhosttest::TermiosOf;
using testsupport::WaitUntil;

class SerialPty : public serialhosttest::BridgeFixture {};

TEST_F(SerialPty, CarriesEveryByteAt19200AndPutsTheLineBackAsFound) {
  testsupport::PtyPair pair;
  // 9600 bit/s 7E2, cooked, with echo: what the line must look like again after.
  termios unusual = TermiosOf(pair.slave());
  unusual.c_cflag = (unusual.c_cflag & ~CSIZE) | CS7 | PARENB | CSTOPB;
  unusual.c_lflag |= ECHO | ICANON;
  cfsetispeed(&unusual, B9600);
  cfsetospeed(&unusual, B9600);
  ASSERT_EQ(tcsetattr(pair.slave(), TCSANOW, &unusual), 0);
  const termios found = TermiosOf(pair.slave());

  StartBridge(host::BridgeToDevice(uart_, pair.slave_path(), {}));
  InstallDriver();
  ASSERT_TRUE(WaitUntil([&] {
    const termios t = TermiosOf(pair.slave());
    return cfgetospeed(&t) == B19200 && (t.c_cflag & (CSIZE | PARENB | CSTOPB)) == CS8;
  }));
  const termios held = TermiosOf(pair.slave());
  EXPECT_EQ(held.c_lflag & (ECHO | ICANON | ISIG), 0u);
  EXPECT_EQ(held.c_iflag & (ICRNL | IXON), 0u);
  EXPECT_EQ(held.c_cflag & (CLOCAL | CREAD | CRTSCTS), CLOCAL | CREAD);

  const std::string sent = serialhosttest::BytePattern(600);  // about a third of a second at 19200 bit/s
  pair.Type(sent);
  EXPECT_EQ(TakeFromDriver(sent.size()), sent);

  bridge_->Stop();
  EXPECT_TRUE(SameTermios(TermiosOf(pair.slave()), found));
}

TEST_F(SerialPty, TakesThermosimsReadingsThroughTheDriver) {
  // thermosim prints the slave's path into a pipe, then streams into the master.
  serialhosttest::Pipe path_pipe;
  std::FILE* out = ::fdopen(path_pipe.write_end.release(), "w");
  std::FILE* err = std::tmpfile();
  ASSERT_TRUE(out && err);
  std::atomic<bool> stop{false};
  std::atomic<int> exit_code{-1};
  // Sending from its start: what it sent before the line was opened is
  // thrown away, so the stream is taken from somewhere after its start.
  const std::vector<std::string> args{"--pty", "--interval", "10", "--count", "80", "--seed", "7"};
  std::jthread writer([&] { exit_code = thermosim::RunThermosim(args, out, err, stop); });
  // A failed check leaves early: thermosim stops before the writer is joined.
  struct StopOnExit {
    std::atomic<bool>& stop;
    ~StopOnExit() { stop = true; }
  } stop_on_exit{stop};

  std::string slave_path;
  ASSERT_TRUE(WaitUntil([&] {
    char c = 0;
    while (::read(path_pipe.read_end.get(), &c, 1) == 1) {
      if (c == '\n') return true;
      slave_path.push_back(c);
    }
    return false;
  }));

  StartBridge(host::BridgeToDevice(uart_, slave_path, {}));
  InstallDriver();
  host::Thermometer thermometer(7);
  std::string expected;
  for (int i = 0; i < 80; ++i) {
    const auto reading = host::FormatReading(thermometer.Next());
    expected.append(reading.begin(), reading.end());
    expected.push_back('\r');
  }
  // Twenty readings' worth, in one piece.
  const std::string got = TakeFromDriver(100);
  EXPECT_EQ(got.size(), 100u);
  EXPECT_NE(expected.find(got), std::string::npos) << got;
  writer.join();
  EXPECT_EQ(exit_code.load(), thermosim::kThermosimOk);
  std::fclose(out);
  std::fclose(err);
}

TEST_F(SerialPty, KeepsEveryByteWhenTheProgramFallsBehind) {
  testsupport::PtyPair pair;
  host::BridgeOptions fast;
  fast.pacing.line_rate_multiplier = 1000;
  StartBridge(host::BridgeToDevice(uart_, pair.slave_path(), fast));
  // More than the bridge's buffer: the rest waits in the kernel.
  const std::string sent = serialhosttest::BytePattern(host::SerialBridge::kReceiveBufferSize + 20'000);
  std::thread writer([&] { pair.Type(sent); });
  // Nothing reads the UART: the buffer fills up and stays full.
  EXPECT_TRUE(WaitUntil([&] { return bridge_->status().buffered == host::SerialBridge::kReceiveBufferSize; }));
  bool overrun = false;
  const std::string got = serialhosttest::ReadReceiver(uart_, sent.size(), &overrun);
  writer.join();
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent) << "bytes lost or out of order";
  EXPECT_FALSE(overrun);
}

TEST_F(SerialPty, ClosesAVanishedLineWithoutSpinningAndTakesItBackAtTheSamePath) {
  const std::filesystem::path link =
      std::filesystem::temp_directory_path() / ("serial_pty_test_line." + std::to_string(::getpid()));
  std::filesystem::remove(link);
  std::optional<testsupport::PtyPair> first(std::in_place);
  std::filesystem::create_symlink(first->slave_path(), link);

  StartBridge(host::BridgeToDevice(uart_, link.string(), {}));
  InstallDriver();
  first->Type("ab");
  EXPECT_EQ(TakeFromDriver(2), "ab");

  // The device goes, and its name with it (as udev takes a pulled adapter's
  // link away): the number of the closed pty is soon another program's.
  std::filesystem::remove(link);
  first.reset();
  ASSERT_TRUE(WaitUntil([&] { return !bridge_->status().connected; }));
  // Quiet while gone: a wake-up for each reopen attempt, a few a second, and
  // next to no processor time.
  const host::BridgeStatus gone = bridge_->status();
  const std::chrono::nanoseconds cpu_before = bridge_->thread_cpu_time();
  ASSERT_TRUE(WaitUntil([&] { return bridge_->status().reopen_attempts >= gone.reopen_attempts + 4; }));
  EXPECT_LT(bridge_->status().wakeups - gone.wakeups, 30u);
  EXPECT_LT(bridge_->thread_cpu_time() - cpu_before, 100ms);
  EXPECT_FALSE(bridge_->status().connected);

  testsupport::PtyPair second;
  std::filesystem::create_symlink(second.slave_path(), link);
  ASSERT_TRUE(WaitUntil([&] { return bridge_->status().connected; }));
  // The same settings as on the first line.
  EXPECT_TRUE(WaitUntil([&] {
    const termios t = TermiosOf(second.slave());
    return cfgetospeed(&t) == B19200 && (t.c_cflag & (CSIZE | PARENB | CSTOPB)) == CS8 && !(t.c_lflag & ECHO);
  }));
  second.Type("cd\r");
  EXPECT_EQ(TakeFromDriver(3), "cd\r");
  bridge_->Stop();
  std::filesystem::remove(link);
}

}  // namespace
