// The bridge against a fake host line: what it asks of the line, in what
// order, and how it hands bytes to the UART.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/lines/serial_bridge.h"
#include "tests/host/lines/serial_bridge_fixture.h"
#include "tests/host/lines/serial_test_support.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using serialhosttest::FakeDevice;
using serialhosttest::FakeRecord;
using serialhosttest::Pipe;
using testsupport::WaitUntil;

class SerialBridgeFake : public serialhosttest::BridgeFixture {
 protected:
  // The device thread watches the pipe until it stops: before the pipe goes.
  ~SerialBridgeFake() override {
    if (bridge_) bridge_->Stop();
  }

  void StartOnFake(host::BridgeOptions options = {}, host::DeviceOpener reopen = nullptr,
                   bool watch_receive_path = false) {
    auto created = host::SerialBridge::Create(uart_, std::make_unique<FakeDevice>(record_, pipe_.read_end.get()),
                                              std::move(reopen), options);
    if (created && watch_receive_path) {
      created.value()->WatchReceivePath(
          [this] { return machine_.ReceivedDataReachesProcessor(uart_, serialhosttest::kPort1Line); });
    }
    StartBridge(std::move(created));
  }

  template <class T>
  bool LastIs(std::vector<T> FakeRecord::*member, const T& value) {
    const std::vector<T> seen = record_.Get(member);
    return !seen.empty() && seen.back() == value;
  }

  FakeRecord record_;
  Pipe pipe_;
};

TEST_F(SerialBridgeFake, PutsTheUartsStateOnTheLineWhenItStarts) {
  StartOnFake();
  // The UART as a start-up leaves it: 9600 bit/s 8N1, DTR and RTS off, no break.
  ASSERT_TRUE(WaitUntil([&] { return !record_.Get(&FakeRecord::modem).empty(); }));
  EXPECT_EQ(record_.Get(&FakeRecord::settings),
            std::vector{machine::DecodeLineSettings(0x03, machine::Uart8250::kStartDivisor)});
  EXPECT_EQ(record_.Get(&FakeRecord::breaks), std::vector{false});
  EXPECT_EQ(record_.Get(&FakeRecord::modem), (std::vector{std::pair{false, false}}));
}

TEST_F(SerialBridgeFake, RaisesDtrAndRtsWhileTheDriverIsInstalled) {
  StartOnFake();
  InstallDriver();
  EXPECT_EQ(uart_.modem_control(), 0x0B);
  EXPECT_TRUE(WaitUntil([&] { return LastIs(&FakeRecord::modem, std::pair{true, true}); }));
  ComRemove();
  EXPECT_TRUE(WaitUntil([&] { return LastIs(&FakeRecord::modem, std::pair{false, false}); }));
}

TEST_F(SerialBridgeFake, FollowsTheDriversLineSettings) {
  StartOnFake();
  InstallDriver();
  EXPECT_TRUE(WaitUntil([&] { return LastIs(&FakeRecord::settings, machine::DecodeLineSettings(0x03, 6)); }));
  ComSetFraming(1, 2);  // 7E2
  EXPECT_TRUE(WaitUntil([&] { return LastIs(&FakeRecord::settings, machine::DecodeLineSettings(0x1E, 6)); }));
  ComSetSpeed(300);
  EXPECT_TRUE(WaitUntil([&] { return LastIs(&FakeRecord::settings, machine::DecodeLineSettings(0x1E, 384)); }));
}

// The driver's removal drops DTR and RTS; a stop right after it (the end of
// the program) still puts that on the line before the line is closed, also
// when the device thread had not got to it yet, or never ran.
TEST_F(SerialBridgeFake, TheLastModemOutputsReachTheLineBeforeItIsClosed) {
  for (const bool started : {true, false}) {
    SCOPED_TRACE(started ? "started" : "never started");
    record_.modem.clear();
    record_.modem_when_closed = -1;
    auto created = host::SerialBridge::Create(uart_, std::make_unique<FakeDevice>(record_, pipe_.read_end.get()),
                                              nullptr, {});
    ASSERT_TRUE(created);
    bridge_ = std::move(created).value();
    if (started) {
      ASSERT_TRUE(bridge_->Start());
    }
    InstallDriver();
    if (started) {
      ASSERT_TRUE(WaitUntil([&] { return LastIs(&FakeRecord::modem, std::pair{true, true}); }));
    }
    ComRemove();
    bridge_->Stop();
    const std::vector<std::pair<bool, bool>> modem = record_.Get(&FakeRecord::modem);
    ASSERT_FALSE(modem.empty());
    EXPECT_EQ(modem.back(), (std::pair{false, false}));
    EXPECT_EQ(record_.Get(&FakeRecord::modem_when_closed), static_cast<int>(modem.size()));
    bridge_.reset();
  }
}

TEST_F(SerialBridgeFake, SetsBreakWithoutSettingTheLineAgain) {
  StartOnFake();
  ASSERT_TRUE(WaitUntil([&] { return !record_.Get(&FakeRecord::breaks).empty(); }));
  const auto lcr = static_cast<machine::IoPort>(serialhosttest::kPort1 + 3);
  machine_.bus.Out(lcr, 0x43);
  EXPECT_TRUE(WaitUntil([&] { return LastIs(&FakeRecord::breaks, true); }));
  machine_.bus.Out(lcr, 0x03);
  EXPECT_TRUE(WaitUntil([&] { return LastIs(&FakeRecord::breaks, false); }));
  EXPECT_EQ(record_.Get(&FakeRecord::settings).size(), 1u);
}

TEST_F(SerialBridgeFake, TransmitsWhatTheProgramWrites) {
  StartOnFake();
  for (char c : std::string("hello\r")) machine_.bus.Out(serialhosttest::kPort1, static_cast<std::uint8_t>(c));
  EXPECT_TRUE(WaitUntil([&] { return record_.Get(&FakeRecord::written) == "hello\r"; }))
      << record_.Get(&FakeRecord::written);
}

TEST_F(SerialBridgeFake, HandsOnEachByteOnlyOnceTheLastWasRead) {
  StartOnFake();  // paced, at the start-up 9600 bit/s
  std::string sent;
  for (int i = 0; i < 200; ++i) sent.push_back(static_cast<char>(i * 7 + 1));
  pipe_.Write(sent);
  bool overrun = false;
  EXPECT_EQ(serialhosttest::ReadReceiver(uart_, sent.size(), &overrun), sent);
  EXPECT_FALSE(overrun);
  EXPECT_EQ(bridge_->status().delivered, sent.size());
}

// Until the driver has enabled the received-data interrupt, OUT2 and the
// 8259 line, the UART receives at the line's pace whether or not anyone
// reads it: the last byte stands in its receiver, overrun, and nothing
// waits in the bridge to be replayed later.
TEST_F(SerialBridgeFake, BeforeTheInterruptCanReachTheProcessorTheUartOverruns) {
  StartOnFake({}, nullptr, true);
  const std::string sent = "0211\r0212\r0213\r";
  pipe_.Write(sent);
  ASSERT_TRUE(WaitUntil([&] { return bridge_->status().delivered == sent.size(); }));
  EXPECT_EQ(bridge_->status().buffered, 0u);
  const std::uint8_t lsr = machine_.bus.In(serialhosttest::kPort1 + 5);
  EXPECT_EQ(lsr & (machine::uart_bits::kLsrDataReady | machine::uart_bits::kLsrOverrun),
            machine::uart_bits::kLsrDataReady | machine::uart_bits::kLsrOverrun);
  EXPECT_EQ(machine_.bus.In(serialhosttest::kPort1), '\r');
}

// Once it can, every byte waits for the one before to be read: the byte the
// receiver held when the driver was installed comes first (the logger drops
// it), then the stream as sent.
TEST_F(SerialBridgeFake, OnceTheInterruptCanReachTheProcessorNoByteIsLost) {
  StartOnFake({}, nullptr, true);
  pipe_.Write("0211\r02");
  ASSERT_TRUE(WaitUntil([&] { return bridge_->status().delivered == 7; }));
  InstallDriver();
  EXPECT_TRUE(WaitUntil([] { return ComRxCount.load() == 1; }));
  EXPECT_EQ(ComReadChar(), '2');
  std::string sent = "12\r";
  for (int i = 0; i < 100; ++i) sent += "0" + std::to_string(100 + i) + "\r";
  pipe_.Write(sent);
  EXPECT_EQ(TakeFromDriver(sent.size()), sent);
}

TEST_F(SerialBridgeFake, FeedsTheDriversQueueThroughTheInterrupt) {
  StartOnFake();
  InstallDriver();
  const std::string sent = "0235\r-123\r9999\r";
  pipe_.Write(sent);
  EXPECT_EQ(TakeFromDriver(sent.size()), sent);
}

TEST_F(SerialBridgeFake, ReopensAVanishedLineAndPutsTheSameStateOnIt) {
  FakeRecord second;
  Pipe second_pipe;
  int attempts = 0;
  // Refuses twice, then gives the second line.
  host::DeviceOpener reopen = [&]() -> host::Result<std::unique_ptr<host::LineDevice>> {
    if (++attempts <= 2) return host::Error{host::ErrorKind::kNotFound, "cannot open fake: not yet"};
    return std::unique_ptr<host::LineDevice>(std::make_unique<FakeDevice>(second, second_pipe.read_end.get()));
  };
  host::BridgeOptions options;
  options.reopen_interval = 20ms;
  StartOnFake(options, reopen);
  InstallDriver();
  ComSetFraming(2, 2);  // 7O2
  ASSERT_TRUE(WaitUntil([&] { return LastIs(&FakeRecord::settings, machine::DecodeLineSettings(0x0E, 6)); }));

  pipe_.write_end = host::UniqueFd();  // the line is gone: its reads give 0
  ASSERT_TRUE(WaitUntil([&] { return bridge_->status().reconnects == 1; }));
  EXPECT_EQ(attempts, 3);
  EXPECT_TRUE(bridge_->status().connected);
  EXPECT_TRUE(WaitUntil([&] { return !second.Get(&FakeRecord::modem).empty(); }));
  EXPECT_EQ(second.Get(&FakeRecord::settings), std::vector{machine::DecodeLineSettings(0x0E, 6)});
  EXPECT_EQ(second.Get(&FakeRecord::modem), (std::vector{std::pair{true, true}}));

  second_pipe.Write("back\r");
  EXPECT_EQ(TakeFromDriver(5), "back\r");
  bridge_->Stop();  // closes the second line while its record is still here
}

TEST_F(SerialBridgeFake, StopsForGoodAndCanBeCalledAgain) {
  StartOnFake();
  InstallDriver();
  pipe_.Write("partial");
  bridge_->Stop();
  bridge_->Stop();
  EXPECT_FALSE(bridge_->status().connected);
  const host::Status again = bridge_->Start();
  ASSERT_FALSE(again) << "a stopped bridge stays stopped";
  EXPECT_EQ(again.error().kind, host::ErrorKind::kUnsupported);
  // The program may still program the UART; the stopped bridge only records it.
  ComSetSpeed(9600);
}

// A line run far faster than its rate (the headroom bench's multiplier)
// loses bytes only where the system itself drops them: the UART hands on
// every byte, and a program that takes nothing finds its 128-byte queue
// full of the first ones, in order.
TEST_F(SerialBridgeFake, AFastLineOverflowsOnlyTheDriversQueue) {
  host::BridgeOptions options;
  options.pacing.line_rate_multiplier = 1000;
  StartBridge(host::SerialBridge::Create(uart_, std::make_unique<FakeDevice>(record_, pipe_.read_end.get()), nullptr,
                                         options));
  InstallDriver();

  std::string sent;
  for (int i = 0; i < 1000; ++i) sent.push_back(static_cast<char>(1 + i % 250));
  pipe_.Write(sent);
  ASSERT_TRUE(WaitUntil([&] { return bridge_->status().delivered == sent.size(); }));
  EXPECT_EQ(ComRxCount.load(), ComRxSlots);
  EXPECT_EQ(TakeFromDriver(ComRxSlots), sent.substr(0, ComRxSlots));
}

}  // namespace
