// The bridge on real ptys: a writer on the master side, the bridge on the
// slave's path, the driver on the stand-in UART.

#include <gtest/gtest.h>

#include <sys/eventfd.h>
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

#include "host/lines/com_ports.h"
#include "machine/pc.h"
#include "host/lines/sim/thermometer.h"
#include "tools/thermosim_app.h"
#include "tests/host/lines/serial_bridge_fixture.h"
#include "tests/host/lines/serial_test_support.h"
#include "tests/support/pty_pair.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using testsupport::SameMode;
using testsupport::ModeOf;
using testsupport::WaitUntil;

class SerialPty : public serialhosttest::BridgeFixture {};

TEST_F(SerialPty, CarriesEveryByteAt19200AndPutsTheLineBackAsFound) {
  testsupport::PtyPair pair;
  // 9600 bit/s 7E2, cooked, with echo: what the line must look like again after.
  termios unusual = ModeOf(pair.slave());
  unusual.c_cflag = (unusual.c_cflag & ~CSIZE) | CS7 | PARENB | CSTOPB;
  unusual.c_lflag |= ECHO | ICANON;
  cfsetispeed(&unusual, B9600);
  cfsetospeed(&unusual, B9600);
  ASSERT_EQ(tcsetattr(pair.slave(), TCSANOW, &unusual), 0);
  const termios found = ModeOf(pair.slave());

  StartBridge(host::BridgeToDevice(uart_, pair.slave_path(), {}));
  InstallDriver();
  const termios held = ModeOf(pair.slave());
  EXPECT_EQ(cfgetospeed(&held), B19200);
  EXPECT_EQ(held.c_cflag & (CSIZE | PARENB | CSTOPB), static_cast<tcflag_t>(CS8));
  EXPECT_EQ(held.c_lflag & (ECHO | ICANON | ISIG), 0u);
  EXPECT_EQ(held.c_iflag & (ICRNL | IXON), 0u);
  EXPECT_EQ(held.c_cflag & (CLOCAL | CREAD | CRTSCTS), CLOCAL | CREAD);

  const std::string sent = serialhosttest::BytePattern(600);  // about a third of a second at 19200 bit/s
  pair.Type(sent);
  EXPECT_EQ(TakeFromDriver(sent.size()), sent);

  bridge_->Stop();
  EXPECT_TRUE(SameMode(ModeOf(pair.slave()), found));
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

// A program that reads the receiver itself, slowly: what it has not read
// yet waits in the kernel, and the bridge never holds more than one read.
TEST_F(SerialPty, KeepsEveryByteWhenTheProgramFallsBehind) {
  testsupport::PtyPair pair;
  host::BridgeOptions fast;
  fast.pacing.line_rate_multiplier = 1000;
  StartBridge(host::BridgeToDevice(uart_, pair.slave_path(), fast));
  const std::string sent = serialhosttest::BytePattern(100'000);
  std::thread writer([&] { pair.Type(sent); });
  bool overrun = false;
  std::size_t most_held = 0;
  const std::string got = serialhosttest::ReadReceiver(
      uart_, sent.size(),
      [&] {
        Round(std::chrono::milliseconds(0));
        most_held = std::max(most_held, bridge_->status().held);
      },
      &overrun);
  writer.join();
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent) << "bytes lost or out of order";
  EXPECT_FALSE(overrun);
  EXPECT_LE(most_held, host::LineReceiver::kChunk);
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
  ASSERT_TRUE(RunUntil([&] { return !bridge_->status().connected; }));
  // Quiet while gone: the loop waits for the next attempt, a few a second,
  // and the closed line does not wake it. A loop still watching it would
  // run a round after round without waiting.
  const host::BridgeStatus gone = bridge_->status();
  const host::LoopInterest waiting = bridge_->Prepare(host::LoopClock::now());
  EXPECT_LT(waiting.fd, 0);
  // The next attempt is the loop's next deadline (the bridge's reopen timer).
  EXPECT_TRUE(loop_.loop().next_deadline().has_value());
  const std::uint64_t rounds_before = loop_.loop().rounds();
  ASSERT_TRUE(RunUntil([&] { return bridge_->status().reopen_attempts >= gone.reopen_attempts + 4; }));
  EXPECT_LT(loop_.loop().rounds() - rounds_before, 1000u);
  EXPECT_FALSE(bridge_->status().connected);

  testsupport::PtyPair second;
  std::filesystem::create_symlink(second.slave_path(), link);
  ASSERT_TRUE(RunUntil([&] { return bridge_->status().connected; }));
  // The same settings as on the first line.
  const termios t = ModeOf(second.slave());
  EXPECT_EQ(cfgetospeed(&t), B19200);
  EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB), static_cast<tcflag_t>(CS8));
  EXPECT_FALSE(t.c_lflag & ECHO);
  second.Type("cd\r");
  EXPECT_EQ(TakeFromDriver(3), "cd\r");
  bridge_->Stop();
  std::filesystem::remove(link);
}

}  // namespace

namespace {

// A program that never idles: it polls the UART's line status through its
// port input as fast as it can and reads each character, with interrupts
// enabled and no keyboard poll at all. Its port input is where the host
// looks for events, so it still gets every byte at the line rate, in order.
TEST_F(SerialPty, AProgramThatSpinsInPortInputGetsEveryByteInOrder) {
  testsupport::PtyPair pair;
  StartBridge(host::BridgeToDevice(uart_, pair.slave_path(), {}));
  bridge_->WatchReceivePath(
      [this] { return machine_.ReceivedDataReachesProcessor(uart_, serialhosttest::kPort1Line); });
  // 19200 bit/s 8N1 as the driver would set it, by the program's own port output.
  pc::OutPort(serialhosttest::kPort1 + 3, 0x83);
  pc::OutPortWord(serialhosttest::kPort1, 6);
  pc::OutPort(serialhosttest::kPort1 + 3, 0x03);

  const std::string sent = serialhosttest::BytePattern(1500);
  // The device sends a reading's worth at a time, at the line rate.
  std::jthread writer([&] {
    for (std::size_t at = 0; at < sent.size(); at += 5) {
      pair.Type(sent.substr(at, 5));
      std::this_thread::sleep_for(2600us);
    }
  });
  std::string got;
  bool overrun = false;
  const auto limit = std::chrono::steady_clock::now() + testsupport::kPatience;
  while (got.size() < sent.size() && std::chrono::steady_clock::now() < limit) {
    const std::uint8_t lsr = pc::InPort(serialhosttest::kPort1 + 5);
    if (lsr & machine::uart_bits::kLsrOverrun) overrun = true;
    if (lsr & machine::uart_bits::kLsrDataReady) got.push_back(static_cast<char>(pc::InPort(serialhosttest::kPort1)));
  }
  std::size_t first_wrong = 0;
  while (first_wrong < got.size() && first_wrong < sent.size() && got[first_wrong] == sent[first_wrong]) ++first_wrong;
  EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size() << " bytes, the first wrong at " << first_wrong;
  EXPECT_FALSE(overrun);
}

}  // namespace

namespace {

// The line hangs up while the loop waits on it, again and again, and the
// descriptor numbers it frees are taken at once by other descriptors (as
// any other part of the program might): the loop alone opens, polls and
// closes the line, so it never waits on a number that is no longer the
// line, and every new line's bytes come through.
TEST_F(SerialPty, ALineThatHangsUpWhileTheLoopWaitsComesBackEveryTime) {
  const std::filesystem::path link =
      std::filesystem::temp_directory_path() / ("serial_pty_test_churn." + std::to_string(::getpid()));
  std::filesystem::remove(link);
  auto pty = std::make_unique<testsupport::PtyPair>();
  std::filesystem::create_symlink(pty->slave_path(), link);
  host::BridgeOptions options;
  options.reopen_interval = 1ms;
  StartBridge(host::BridgeToDevice(uart_, link.string(), options));
  InstallDriver();
  std::vector<host::UniqueFd> squatters;
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string reading = "0" + std::to_string(100 + round) + "\r";
    pty->Type(reading);
    ASSERT_EQ(TakeFromDriver(5), reading);
    // The hang-up comes while the loop sleeps in its wait on the line.
    std::jthread unplug([&] {
      std::this_thread::sleep_for(2ms);
      pty->CloseMaster();
    });
    ASSERT_TRUE(RunUntil([&] { return !bridge_->status().connected; }));
    unplug.join();
    // Whatever numbers came free are someone else's now.
    for (int i = 0; i < 3; ++i) squatters.emplace_back(::eventfd(0, EFD_CLOEXEC));
    auto fresh = std::make_unique<testsupport::PtyPair>();
    const std::filesystem::path next = link.string() + ".new";
    std::filesystem::remove(next);
    std::filesystem::create_symlink(fresh->slave_path(), next);
    std::filesystem::rename(next, link);
    pty = std::move(fresh);
    ASSERT_TRUE(RunUntil([&] { return bridge_->status().connected; }));
    if (squatters.size() > 30) squatters.clear();
  }
  EXPECT_EQ(bridge_->status().reconnects, 100u);
  bridge_->Stop();
  std::filesystem::remove(link);
}

}  // namespace
