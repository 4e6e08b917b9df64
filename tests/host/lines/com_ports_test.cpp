// The four ports as the environment chose them, on the machine's bus.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/lines/com_ports.h"
#include "tests/host/lines/serial_bridge_fixture.h"
#include "tests/support/pty_pair.h"

namespace {

using namespace std::chrono_literals;
using host::SerialLineKind;

class SerialPortsTest : public serialhosttest::LoopFixture {};

// Offset 7 is the UART's scratch register, which keeps a byte without acting on the line, so
// probing through it sends nothing.
constexpr machine::IoPort kScratchOffset = 7;

// A UART answers at base; an empty slot reads FFh.
bool Answers(machine::Machine& machine, machine::IoPort base) {
  // 5Ah differs from the FFh of an empty slot, so reading it back shows that something at this
  // address stored it.
  machine.bus.Out(static_cast<machine::IoPort>(base + kScratchOffset), 0x5A);
  return machine.bus.In(static_cast<machine::IoPort>(base + kScratchOffset)) == 0x5A;
}

TEST_F(SerialPortsTest, APortThatCannotOpenGetsNoUartAndOneMessage) {
  host::SerialPorts ports(machine_);
  host::SerialConfig config;
  // Entries count from 0 and ports from 1: config[2] is the port that the message calls serial
  // port 3. Entries 1 and 3 stay at their defaults and must add no problem of their own.
  config[0] = {SerialLineKind::kDevice, "/nonexistent/ttyUSB0"};
  config[2] = {SerialLineKind::kDevice, "/nonexistent/ttyUSB2"};
  const std::vector<host::Error> problems = ports.Open(config, {});
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(problems[0].kind, host::ErrorKind::kNotFound);
  EXPECT_EQ(problems[1].kind, host::ErrorKind::kNotFound);
  EXPECT_EQ(problems[0].message, "serial port 1: cannot open /nonexistent/ttyUSB0: No such file or directory");
  EXPECT_EQ(problems[1].message, "serial port 3: cannot open /nonexistent/ttyUSB2: No such file or directory");
  for (int port = 1; port <= host::kSerialPortCount; ++port) {
    EXPECT_EQ(ports.uart(port), nullptr) << port;
    EXPECT_EQ(ports.bridge(port), nullptr) << port;
  }
  // 3FDh is port 1's line status register, base 3F8h plus 5. With no UART put there, the bus gives
  // the FFh of an empty slot.
  EXPECT_EQ(machine_.bus.In(0x3FD), 0xFF);
  ports.Stop();
}

TEST_F(SerialPortsTest, TheDriverFindsNoHardwareOnAPortWithoutALine) {
  host::SerialPorts ports(machine_);
  host::SerialConfig config;
  config[0] = {SerialLineKind::kDevice, "/nonexistent/ttyS0"};
  EXPECT_EQ(ports.Open(config, {}).size(), 1u);
  std::uint16_t status = 0xFFFF;
  // The driver is given only the port number, so it has to learn from the port itself that nothing
  // is there.
  ComInstall(1, status);
  EXPECT_EQ(status, ComNoHardware);
}

TEST_F(SerialPortsTest, PutsEachOpenedLinesUartAtItsPortsAddress) {
  testsupport::PtyPair pair;
  host::SerialPorts ports(machine_);
  host::SerialConfig config;
  config[1] = {SerialLineKind::kDevice, pair.slave_path()};
  config[3] = {SerialLineKind::kSimulator, {}};
  ASSERT_TRUE(ports.Open(config, {}).empty());
  ports.JoinLoop(loop_.loop());
  EXPECT_EQ(ports.uart(1), nullptr);
  // ASSERT rather than EXPECT, since the next line goes through the pointer.
  ASSERT_NE(ports.uart(2), nullptr);
  EXPECT_EQ(ports.uart(2)->base(), 0x2F8);
  EXPECT_EQ(ports.uart(3), nullptr);
  ASSERT_NE(ports.uart(4), nullptr);
  EXPECT_EQ(ports.uart(4)->base(), 0x2E8);
  // The bases follow the PC's port order, not their size: 3F8h, 2F8h, 3E8h, 2E8h for ports 1 to 4.
  // Only ports 2 and 4 were given a line.
  EXPECT_FALSE(Answers(machine_, 0x3F8));
  EXPECT_TRUE(Answers(machine_, 0x2F8));
  EXPECT_FALSE(Answers(machine_, 0x3E8));
  EXPECT_TRUE(Answers(machine_, 0x2E8));
  ports.Stop();
  // Stopping a second time must do no harm.
  ports.Stop();
}

TEST_F(SerialPortsTest, TheSimulatedThermometerSendsReadingsThroughTheDriver) {
  host::SerialPorts ports(machine_);
  host::SerialConfig config;
  config[0] = {SerialLineKind::kSimulator, {}};
  host::SerialPortsOptions options;
  options.sim_seed = 11;
  options.sim_interval = 20ms;
  ASSERT_TRUE(ports.Open(config, options).empty());
  ports.JoinLoop(loop_.loop());
  InstallDriver();
  ComReadChar();  // as the logger does, one byte thrown away
  // Sync on a line end, then two whole readings.
  std::string got;
  // The byte thrown away leaves the position within a reading unknown, so bytes are dropped up to
  // a CR. From "235\r0236\r0234\r" this takes "235\r", and the next ten bytes are two whole
  // readings.
  while (got.empty() || got.back() != '\r') {
    const std::string next = TakeFromDriver(1);
    // Without this stop, a line gone silent would keep the loop turning for a CR that never comes.
    ASSERT_EQ(next.size(), 1u);
    got = next;
  }
  const std::string readings = TakeFromDriver(10);
  ASSERT_EQ(readings.size(), 10u);
  // A reading is four characters and a CR, so the two start at 0 and 5.
  for (std::size_t at : {std::size_t{0}, std::size_t{5}}) {
    const std::string reading = readings.substr(at, 5);
    EXPECT_EQ(reading[4], '\r') << reading;
    for (std::size_t i = 0; i < 4; ++i) {
      // A minus may stand only in the first place: "-012" passes, "0-12" does not.
      const bool sign = i == 0 && reading[i] == '-';
      EXPECT_TRUE(sign || (reading[i] >= '0' && reading[i] <= '9')) << reading;
    }
  }
  ComRemove();
  ports.Stop();
}

}  // namespace
