// The real path with a numbered stream: the bridge reads a pty in the
// host's loop and raises the interrupt, the driver's handler fills its
// queue, and the program (the test's thread, as the logger's loop) takes
// bytes with ComReadChar, running the loop whenever the queue is empty.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "host/lines/com_ports.h"
#include "tests/host/lines/serial_bridge_fixture.h"
#include "tests/host/lines/serial_test_support.h"
#include "tests/support/pty_pair.h"

namespace {

class NumberedStream : public serialhosttest::BridgeFixture {};

TEST_F(NumberedStream, DeliversEveryByteInOrderThroughInterruptAndQueue) {
  constexpr std::size_t kTotal = 100'000;
  // Never more in flight than the queue holds: with takes that keep up the
  // system itself drops nothing, and a loss here is the stand-in's.
  constexpr std::size_t kWindow = 100;
  static_assert(kWindow < ComRxSlots);
  constexpr std::size_t kChunk = 25;

  testsupport::PtyPair pair;
  host::BridgeOptions fast;
  fast.pacing.line_rate_multiplier = 1000;
  StartBridge(host::BridgeToDevice(uart_, pair.slave_path(), fast));
  InstallDriver();

  std::size_t written = 0;
  std::size_t taken = 0;
  std::size_t wrong = 0;
  std::size_t first_wrong = kTotal;
  std::uint16_t most_queued = 0;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (taken < kTotal && std::chrono::steady_clock::now() < limit) {
    if (written < kTotal && written - taken + kChunk <= kWindow) {
      std::string chunk;
      for (std::size_t i = 0; i < kChunk && written + i < kTotal; ++i) {
        chunk.push_back(static_cast<char>(serialhosttest::NumberedByte(written + i)));
      }
      pair.Type(chunk);
      written += chunk.size();
    }
    const std::uint16_t queued = ComRxCount.load();
    most_queued = std::max(most_queued, queued);
    if (queued == 0) {
      Round(std::chrono::milliseconds(0));
      continue;
    }
    const std::uint8_t byte = ComReadChar();
    if (byte != serialhosttest::NumberedByte(taken)) {
      if (wrong++ == 0) first_wrong = taken;
    }
    ++taken;
  }
  EXPECT_EQ(taken, kTotal) << "bytes lost";
  EXPECT_EQ(wrong, 0u) << "first wrong byte at " << first_wrong;
  EXPECT_LE(most_queued, kWindow);
  EXPECT_EQ(bridge_->status().delivered, kTotal);
}

}  // namespace
