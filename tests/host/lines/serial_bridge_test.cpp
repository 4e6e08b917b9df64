// The bridge against a fake host line, run by the host's loop on the test's
// thread: what it asks of the line, in what order, and how and when it
// hands bytes to the UART.

#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "host/lines/serial_bridge.h"
#include "tests/host/lines/serial_bridge_fixture.h"
#include "tests/host/lines/serial_test_support.h"

namespace {

using namespace std::chrono_literals;
using serialhosttest::FakeDevice;
using serialhosttest::FakeRecord;
using serialhosttest::Pipe;

class SerialBridgeFake : public serialhosttest::BridgeFixture {
 protected:
  // The bridge closes its fake line before the pipe goes.
  ~SerialBridgeFake() override {
    if (bridge_) bridge_->Stop();
  }

  void StartOnFake(host::BridgeOptions options = {}, host::DeviceOpener reopen = nullptr,
                   bool watch_receive_path = false, int descriptor = -1) {
    if (descriptor < 0) descriptor = pipe_.read_end.get();
    auto bridge = std::make_unique<host::SerialBridge>(uart_, std::make_unique<FakeDevice>(record_, descriptor),
                                                       std::move(reopen), options);
    if (watch_receive_path) {
      bridge->WatchReceivePath(
          [this] { return machine_.ReceivedDataReachesProcessor(uart_, serialhosttest::kPort1Line); });
    }
    StartBridge(std::move(bridge));
  }

  template <class T>
  bool LastIs(std::vector<T> FakeRecord::*member, const T& value) {
    const std::vector<T> seen = record_.Get(member);
    return !seen.empty() && seen.back() == value;
  }

  // The program reads the receiver by polling, as one without interrupts does.
  std::string ReadReceiver(std::size_t count, bool* overrun = nullptr) {
    return serialhosttest::ReadReceiver(uart_, count, [this] { Round(1ms); }, overrun);
  }

  FakeRecord record_;
  Pipe pipe_;
};

TEST_F(SerialBridgeFake, PutsTheUartsStateOnTheLineWhenItIsMade) {
  StartOnFake();
  // The UART as a start-up leaves it: 9600 bit/s 8N1, DTR and RTS off, no break.
  EXPECT_EQ(record_.settings, std::vector{machine::DecodeLineSettings(0x03, machine::Uart8250::kStartDivisor)});
  EXPECT_EQ(record_.breaks, std::vector{false});
  EXPECT_EQ(record_.modem, (std::vector{std::pair{false, false}}));
}

TEST_F(SerialBridgeFake, RaisesDtrAndRtsWhileTheDriverIsInstalled) {
  StartOnFake();
  InstallDriver();
  EXPECT_EQ(uart_.modem_control(), 0x0B);
  EXPECT_TRUE(LastIs(&FakeRecord::modem, std::pair{true, true}));
  ComRemove();
  EXPECT_TRUE(LastIs(&FakeRecord::modem, std::pair{false, false}));
}

TEST_F(SerialBridgeFake, FollowsTheDriversLineSettings) {
  StartOnFake();
  InstallDriver();
  EXPECT_TRUE(LastIs(&FakeRecord::settings, machine::DecodeLineSettings(0x03, 6)));
  ComSetFraming(1, 2);  // 7E2
  EXPECT_TRUE(LastIs(&FakeRecord::settings, machine::DecodeLineSettings(0x1E, 6)));
  ComSetSpeed(300);
  EXPECT_TRUE(LastIs(&FakeRecord::settings, machine::DecodeLineSettings(0x1E, 384)));
}

// The driver's removal drops DTR and RTS; a stop right after it (the end of
// the program) puts that on the line before the line is closed.
TEST_F(SerialBridgeFake, TheLastModemOutputsReachTheLineBeforeItIsClosed) {
  StartOnFake();
  InstallDriver();
  ComRemove();
  bridge_->Stop();
  ASSERT_FALSE(record_.modem.empty());
  EXPECT_EQ(record_.modem.back(), (std::pair{false, false}));
  EXPECT_EQ(record_.modem_when_closed, static_cast<int>(record_.modem.size()));
}

TEST_F(SerialBridgeFake, SetsBreakWithoutSettingTheLineAgain) {
  StartOnFake();
  const auto lcr = static_cast<machine::IoPort>(serialhosttest::kPort1 + 3);
  machine_.bus.Out(lcr, 0x43);
  EXPECT_TRUE(LastIs(&FakeRecord::breaks, true));
  machine_.bus.Out(lcr, 0x03);
  EXPECT_TRUE(LastIs(&FakeRecord::breaks, false));
  EXPECT_EQ(record_.settings.size(), 1u);
}

TEST_F(SerialBridgeFake, TransmitsWhatTheProgramWrites) {
  StartOnFake();
  for (char c : std::string("hello\r")) machine_.bus.Out(serialhosttest::kPort1, static_cast<std::uint8_t>(c));
  EXPECT_EQ(record_.written, "hello\r");
}

// A line that takes only part of a write, and at times nothing, as a tty
// with its output buffer full does: what it left goes out once the loop
// finds the line writable, with nothing more from the program.
TEST_F(SerialBridgeFake, WhatTheLineLeftGoesOutWhenItHasRoom) {
  int writes = 0;
  record_.takes = [&](std::size_t offered) -> std::size_t { return ++writes % 3 == 0 ? std::min<std::size_t>(offered, 2) : 0; };
  serialhosttest::SocketLine line;
  StartOnFake({}, nullptr, false, line.device_end.get());
  const std::string text = "the readings, all of them\r";
  for (char c : text) machine_.bus.Out(serialhosttest::kPort1, static_cast<std::uint8_t>(c));
  ASSERT_LT(record_.written.size(), text.size());
  EXPECT_TRUE(RunUntil([&] { return record_.written.size() >= text.size(); }));
  EXPECT_EQ(record_.written, text);
}

TEST_F(SerialBridgeFake, HandsOnEachByteOnlyOnceTheLastWasRead) {
  StartOnFake();  // paced, at the start-up 9600 bit/s
  std::string sent;
  for (int i = 0; i < 200; ++i) sent.push_back(static_cast<char>(i * 7 + 1));
  pipe_.Write(sent);
  bool overrun = false;
  EXPECT_EQ(ReadReceiver(sent.size(), &overrun), sent);
  EXPECT_FALSE(overrun);
  EXPECT_EQ(bridge_->status().delivered, sent.size());
}

// Until the driver has enabled the received-data interrupt, OUT2 and the
// 8259 line, the UART receives a character time apart whether or not anyone
// reads it: the last byte stands in its receiver, overrun, and nothing
// waits in the bridge to be replayed later.
TEST_F(SerialBridgeFake, BeforeTheInterruptCanReachTheProcessorTheUartOverruns) {
  StartOnFake({}, nullptr, true);
  const std::string sent = "0211\r0212\r0213\r";
  pipe_.Write(sent);
  ASSERT_TRUE(RunUntil([&] { return bridge_->status().delivered == sent.size(); }));
  EXPECT_EQ(bridge_->status().held, 0u);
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
  ASSERT_TRUE(RunUntil([&] { return bridge_->status().delivered == 7; }));
  InstallDriver();
  EXPECT_TRUE(RunUntil([] { return ComRxCount.load() == 1; }));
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
  std::vector<std::string> told;
  options.name = "serial port 1: fake";
  options.report = [&](const std::string& event) { told.push_back(event); };
  StartOnFake(options, reopen);
  InstallDriver();
  ComSetFraming(2, 2);  // 7O2
  ASSERT_TRUE(LastIs(&FakeRecord::settings, machine::DecodeLineSettings(0x0E, 6)));

  pipe_.write_end = host::UniqueFd();  // the line is gone: its reads give 0
  ASSERT_TRUE(RunUntil([&] { return bridge_->status().reconnects == 1; }));
  EXPECT_EQ(attempts, 3);
  EXPECT_TRUE(bridge_->status().connected);
  EXPECT_EQ(second.settings, std::vector{machine::DecodeLineSettings(0x0E, 6)});
  EXPECT_EQ(second.modem, (std::vector{std::pair{true, true}}));
  EXPECT_EQ(told, (std::vector<std::string>{"serial port 1: fake vanished; waiting for it to come back",
                                            "serial port 1: fake is back"}));

  second_pipe.Write("back\r");
  EXPECT_EQ(TakeFromDriver(5), "back\r");
  bridge_->Stop();  // closes the second line while its record is still here
}

TEST_F(SerialBridgeFake, StopsForGoodAndCanBeCalledAgain) {
  StartOnFake();
  InstallDriver();
  bridge_->Stop();
  bridge_->Stop();
  EXPECT_FALSE(bridge_->status().connected);
  // The program may still program the UART; the stopped bridge ignores it,
  // and the loop no longer runs it.
  ComSetSpeed(9600);
  EXPECT_EQ(record_.settings.back(), machine::DecodeLineSettings(0x03, 6));
  const host::LoopInterest after = bridge_->Prepare(host::LoopClock::now());
  EXPECT_LT(after.fd, 0);
  EXPECT_FALSE(after.deadline.has_value());
}

// What the line sent and nobody read is said at the end, with its size:
// the bytes still in the kernel and those read and not handed on.
TEST_F(SerialBridgeFake, TellsAtTheEndHowMuchTheLineSentThatWasNeverRead) {
  host::BridgeOptions options;
  std::vector<std::string> told;
  options.name = "serial port 1: fake";
  options.report = [&](const std::string& event) { told.push_back(event); };
  StartOnFake(options);
  InstallDriver();
  pipe_.Write("0211\r0212\r");
  EXPECT_EQ(TakeFromDriver(10), "0211\r0212\r");
  pipe_.Write("0213\r");  // the program ends before it is read
  bridge_->Stop();
  EXPECT_EQ(told, std::vector<std::string>{"serial port 1: fake sent 5 bytes that were never read"});
}

// A line run far faster than its rate (the headroom bench's multiplier)
// loses bytes only where the system itself drops them: the UART hands on
// every byte, and a program that idles without taking any finds its
// 128-byte queue full of the first ones, in order.
TEST_F(SerialBridgeFake, AFastLineOverflowsOnlyTheDriversQueue) {
  host::BridgeOptions options;
  options.pacing.line_rate_multiplier = 1000;
  StartOnFake(options);
  InstallDriver();

  std::string sent;
  for (int i = 0; i < 1000; ++i) sent.push_back(static_cast<char>(1 + i % 250));
  pipe_.Write(sent);
  ASSERT_TRUE(RunUntil([&] { return bridge_->status().delivered == sent.size(); }));
  EXPECT_EQ(ComRxCount.load(), ComRxSlots);
  EXPECT_EQ(TakeFromDriver(ComRxSlots), sent.substr(0, ComRxSlots));
}

// Between two idle waits of the program no more reaches the driver than
// kBudget: a program that is busy (has not idled) is never handed more
// than its queue holds, however much the line has sent.
TEST_F(SerialBridgeFake, NoMoreThanTheBudgetReachesABusyProgram) {
  host::BridgeOptions options;
  options.pacing.line_rate_multiplier = 1000;
  StartOnFake(options);
  InstallDriver();
  pipe_.Write(std::string(500, 'x'));
  for (int i = 0; i < 20; ++i) loop_.loop().RunOnce(host::LoopClock::now() + 1ms);
  EXPECT_EQ(bridge_->status().delivered, host::LineReceiver::kBudget);
  loop_.loop().ProgramIdles();
  for (int i = 0; i < 20; ++i) loop_.loop().RunOnce(host::LoopClock::now() + 1ms);
  EXPECT_EQ(bridge_->status().delivered, 2 * host::LineReceiver::kBudget);
}

// What piled up in the kernel while nobody read (the program stopped, or
// the machine too busy to run it) crossed the line long ago: it goes on as
// fast as the program takes it, never overflowing its queue, instead of
// at the line rate behind the present for the rest of the run.
TEST_F(SerialBridgeFake, ABacklogIsCaughtUpAtOnce) {
  StartOnFake();
  InstallDriver();
  pipe_.Write("0211\r");
  EXPECT_EQ(TakeFromDriver(5), "0211\r");
  Round(0ms);  // an empty read: the program is current
  // 900 bytes, about 470 ms at 19200 bit/s, sent while nobody read for longer.
  std::string backlog;
  for (int i = 0; i < 180; ++i) backlog += "0" + std::to_string(100 + i % 900).substr(0, 3) + "\r";
  pipe_.Write(backlog);
  std::this_thread::sleep_for(600ms);  // the program is away
  const std::size_t reads_before = record_.reads.size();
  std::uint16_t most_queued = 0;
  std::string got;
  RunUntil([&] {
    most_queued = std::max(most_queued, ComRxCount.load());
    while (ComRxCount.load() != 0) got.push_back(static_cast<char>(ComReadChar()));
    return got.size() >= backlog.size();
  });
  EXPECT_EQ(got, backlog);
  EXPECT_LE(most_queued, host::LineReceiver::kBudget);
  // Each read took what the program could take, not what the line rate allows now.
  const std::vector<std::size_t> reads(record_.reads.begin() + static_cast<long>(reads_before), record_.reads.end());
  EXPECT_LE(reads.size(), backlog.size() / host::LineReceiver::kBudget + 2) << ::testing::PrintToString(reads);
}

// Once current, a device that writes faster than the line is held to the
// line rate: the first read after a burst takes only what the line could
// have carried since the last one found the kernel empty.
TEST_F(SerialBridgeFake, ADeviceFasterThanTheLineIsPacedOnceCurrent) {
  StartOnFake();
  InstallDriver();
  // The first read takes less than it asks for: the kernel is found empty
  // and the program is current. The line's clock starts there, no earlier
  // than this.
  const host::LoopClock::time_point before_current = host::LoopClock::now();
  pipe_.Write("0211\r");
  EXPECT_EQ(TakeFromDriver(5), "0211\r");
  const std::size_t reads_before = record_.reads.size();
  pipe_.Write(std::string(400, '7'));
  const host::LoopClock::time_point sent_at = host::LoopClock::now();
  ASSERT_TRUE(RunUntil([&] { return record_.reads.size() > reads_before; }));
  const host::LoopClock::time_point after_first_read = host::LoopClock::now();
  // The first read after the burst asked for no more than the line could
  // have carried since the program was current: at 19200 bit/s a character
  // takes 520.8 us, 510 us from a sender 2% fast. However long this thread
  // waited for a processor meanwhile, that time is in the bound too.
  EXPECT_LE(record_.reads[reads_before], static_cast<std::size_t>((after_first_read - before_current) / 510us))
      << "the first read after a burst took more than the line carried";
  EXPECT_EQ(TakeFromDriver(400), std::string(400, '7'));
  // 400 characters at 19200 bit/s take 208 ms on the line (2% less for a fast sender).
  EXPECT_GE(host::LoopClock::now() - sent_at, 200ms);
}

// A steady stream is read once a coalescing interval, several readings at
// a time; after a quiet spell the first byte wakes the loop, and a reading
// that came whole takes that one read: the line is watched again at once.
TEST_F(SerialBridgeFake, AStreamIsReadOnceAnIntervalAndAQuietLineWakesAtOnce) {
  StartOnFake();
  InstallDriver();
  const host::LoopInterest quiet = bridge_->Prepare(host::LoopClock::now());
  EXPECT_EQ(quiet.fd, pipe_.read_end.get());
  EXPECT_EQ(quiet.events, POLLIN);
  EXPECT_FALSE(quiet.deadline.has_value());

  // A lone reading, its line end and all: one read, then the line watched.
  const host::LoopClock::time_point before_first = host::LoopClock::now();
  std::size_t reads_before = record_.reads.size();
  pipe_.Write("0211\r");
  EXPECT_EQ(TakeFromDriver(5), "0211\r");
  const host::LoopInterest after_lone = bridge_->Prepare(host::LoopClock::now());
  EXPECT_EQ(after_lone.fd, pipe_.read_end.get()) << "a lone reading is followed by no look of its own";
  EXPECT_EQ(after_lone.events, POLLIN);
  EXPECT_FALSE(after_lone.deadline.has_value());
  EXPECT_EQ(record_.reads.size(), reads_before + 1);

  // The next reading soon after begins a stream: it waits in the kernel
  // until a coalescing interval after the lone one, as for a look then,
  // and the read after it waits an interval in turn. (A round later than
  // that, on a busy machine, reads at once: it is no stream's second.)
  const host::LoopClock::time_point before_second = host::LoopClock::now();
  reads_before = record_.reads.size();
  pipe_.Write("0212\r");
  Round();
  const host::LoopClock::time_point after_round = host::LoopClock::now();
  if (after_round - before_first < host::LineReceiver::kCoalesce) {
    EXPECT_EQ(record_.reads.size(), reads_before) << "a stream's second reading was read between two beats";
    const host::LoopInterest waiting = bridge_->Prepare(after_round);
    EXPECT_LT(waiting.fd, 0);
    ASSERT_TRUE(waiting.deadline.has_value());
    EXPECT_GE(*waiting.deadline, before_first + host::LineReceiver::kCoalesce);
    EXPECT_LE(*waiting.deadline, before_second + host::LineReceiver::kCoalesce);
  }
  // The read comes between these two times. The interest is asked for as
  // of the first, so the time this thread may wait for a processor after
  // the read does not count.
  const host::LoopClock::time_point before_read = host::LoopClock::now();
  EXPECT_EQ(TakeFromDriver(5), "0212\r");
  const host::LoopClock::time_point after_read = host::LoopClock::now();
  if (after_round - before_first < host::LineReceiver::kCoalesce) {
    const host::LoopInterest streaming = bridge_->Prepare(before_read);
    EXPECT_LT(streaming.fd, 0) << "the descriptor is watched while readings stream";
    ASSERT_TRUE(streaming.deadline.has_value());
    EXPECT_GE(*streaming.deadline, before_read + host::LineReceiver::kCoalesce);
    EXPECT_LE(*streaming.deadline, after_read + host::LineReceiver::kCoalesce);
  }
  EXPECT_EQ(record_.reads.size(), reads_before + 1);

  // Part of a reading, its line end still to come: the rest gathers for a
  // coalescing interval before the next read.
  ASSERT_TRUE(RunUntil([&] { return bridge_->Prepare(host::LoopClock::now()).fd == pipe_.read_end.get(); }));
  reads_before = record_.reads.size();
  pipe_.Write("02");
  EXPECT_EQ(TakeFromDriver(2), "02");
  const host::LoopInterest part = bridge_->Prepare(host::LoopClock::now());
  EXPECT_LT(part.fd, 0) << "a reading cut short is looked at again an interval on";
  EXPECT_TRUE(part.deadline.has_value());
  pipe_.Write("13\r");
  EXPECT_EQ(TakeFromDriver(3), "13\r");
  EXPECT_EQ(record_.reads.size(), reads_before + 2);
}

}  // namespace
