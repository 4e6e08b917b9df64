/*
 * Checks how the bus routes reads and writes to attached devices, and that an attachment lasts
 * exactly as long as its Registration. Each test declares the bus and the devices before the
 * registrations, so that the registrations are destroyed first. A device's mark shows who answered
 * a read, and its writes list shows what reached it.
 */
#include "machine/port_bus.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace {

using machine::IoPort;
using machine::PortBus;

constexpr IoPort kFirst = 0x300;
constexpr IoPort kLast = 0x301;

// Answers every read with its own mark and keeps the writes it got.
class MarkedDevice final : public machine::PortDevice {
 public:
  explicit MarkedDevice(std::uint8_t mark) : mark_(mark) {}
  std::uint8_t ReadPort(IoPort) override { return mark_; }
  void WritePort(IoPort port, std::uint8_t value) override { writes.push_back({port, value}); }

  std::vector<std::pair<IoPort, std::uint8_t>> writes;

 private:
  std::uint8_t mark_;
};

TEST(PortBusTest, ReadsFFhWhereNothingIsAttachedAndDropsWrites) {
  PortBus bus;
  MarkedDevice device(0x11);
  auto registration = bus.Attach(kFirst, kLast, device);
  // 0x302, one past the device's range. Together with the read of 0x2FF below, it shows that both
  // ends of the range are inclusive.
  bus.Out(kLast + 1, 0x42);
  EXPECT_EQ(bus.In(kLast + 1), PortBus::kFloatingBus);
  EXPECT_EQ(bus.In(kFirst - 1), PortBus::kFloatingBus);
  EXPECT_TRUE(device.writes.empty());
  EXPECT_EQ(bus.In(kFirst), 0x11);
  EXPECT_EQ(bus.In(kLast), 0x11);
}

TEST(PortBusTest, OutWordSendsLowByteToPortAndHighByteToNextPort) {
  PortBus bus;
  MarkedDevice device(0);
  auto registration = bus.Attach(kFirst, kLast, device);
  // 0xE100 splits into 0x00 for port 0x300 and 0xE1 for port 0x301, in that order.
  bus.OutWord(kFirst, 0xE100);
  const std::vector<std::pair<IoPort, std::uint8_t>> expected = {{kFirst, 0x00}, {kLast, 0xE1}};
  EXPECT_EQ(device.writes, expected);
}

TEST(PortBusTest, DetachesWhenRegistrationEnds) {
  PortBus bus;
  MarkedDevice device(0x11);
  {
    auto registration = bus.Attach(kFirst, kLast, device);
    EXPECT_EQ(bus.In(kFirst), 0x11);
  }
  EXPECT_EQ(bus.In(kFirst), PortBus::kFloatingBus);
  bus.Out(kFirst, 0x42);
  EXPECT_TRUE(device.writes.empty());
}

TEST(PortBusTest, MovedRegistrationKeepsDeviceAttached) {
  PortBus bus;
  MarkedDevice device(0x11);
  PortBus::Registration kept;
  {
    auto registration = bus.Attach(kFirst, kLast, device);
    // The moved-from registration is destroyed at the closing brace and must not detach the device
    // that kept now holds.
    kept = std::move(registration);
  }
  EXPECT_EQ(bus.In(kFirst), 0x11);
  // Assigning an empty registration ends the one held before, so the device is detached here and
  // not at the end of the scope.
  kept = PortBus::Registration();
  EXPECT_EQ(bus.In(kFirst), PortBus::kFloatingBus);
}

TEST(PortBusTest, LaterDeviceAnswersOverlapUntilItsRegistrationEnds) {
  PortBus bus;
  MarkedDevice board(0x11);
  MarkedDevice probe(0x22);
  auto board_registration = bus.Attach(kFirst, kLast, board);
  {
    auto probe_registration = bus.Attach(kFirst, kFirst, probe);
    EXPECT_EQ(bus.In(kFirst), 0x22);
    EXPECT_EQ(bus.In(kLast), 0x11);  // outside the probe's range
  }
  EXPECT_EQ(bus.In(kFirst), 0x11);
}

}  // namespace
