#pragma once
// A fresh program on the test machine and the driver's steps as the logger
// takes them (DriverFixture); with a UART on port 1 (3F8h, line 4) for a
// bridge to serve (BridgeFixture), both with the host's loop on the test's
// thread, as the program's thread runs it (LoopFixture).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "host/loop/loop_idle_waiter.h"
#include "host/lines/serial_bridge.h"
#include "machine/machine.h"
#include "machine/uart8250.h"
#include "platform/runtime.h"
#include "serial/com_driver.h"
#include "serial/com_state.h"
#include "tests/host/lines/serial_test_support.h"
#include "tests/support/test_machine.h"

namespace serialhosttest {

inline constexpr machine::IoPort kPort1 = 0x3F8;
inline constexpr int kPort1Line = 4;

class DriverFixture : public testsupport::MachineTest {
 protected:
  DriverFixture() {
    ComResetState();
    StartRuntime();
  }
  ~DriverFixture() override { ComRemove(); }

  // The logger's start: install on port 1, DTR, 19200 bit/s, 8N1.
  static void InstallDriver() {
    std::uint16_t status = 0xFFFF;
    ComInstall(1, status);
    ASSERT_EQ(status, ComOk);
    ComRaiseDtr();
    ComSetSpeed(19200);
    ComSetFraming(0, 1);
  }
};

class LoopFixture : public DriverFixture {
 protected:
  LoopFixture() { machine_.SetIdleWaiter(&loop_); }
  ~LoopFixture() override { machine_.SetIdleWaiter(nullptr); }

  // The program's idle wait, as its idle handler takes it: the loop runs
  // until a source brings an event to the machine (a byte handed to the
  // UART, its interrupt taken) or `wait` passes.
  void Round(std::chrono::milliseconds wait = std::chrono::milliseconds(5)) {
    loop_.WaitForEvent(machine_.events(), static_cast<std::uint32_t>(wait.count()));
  }

  // Rounds until condition holds; false if it does not within kPatience.
  bool RunUntil(const std::function<bool()>& condition,
                std::chrono::milliseconds each = std::chrono::milliseconds(5)) {
    const auto limit = std::chrono::steady_clock::now() + testsupport::kPatience;
    while (!condition()) {
      if (std::chrono::steady_clock::now() >= limit) return false;
      Round(each);
    }
    return true;
  }

  // count bytes from the driver's queue, taken as the logger's loop takes
  // them, the loop running between; fewer if they do not come within
  // kPatience.
  // Each idle wait lasts until the bridge hands a byte on, or a second:
  // the bridge's own interest wakes the loop, not a short timeout.
  std::string TakeFromDriver(std::size_t count) {
    std::string got;
    RunUntil(
        [&] {
          while (got.size() < count && ComRxCount.load() != 0) got.push_back(static_cast<char>(ComReadChar()));
          return got.size() >= count;
        },
        std::chrono::seconds(1));
    return got;
  }

  host::LoopIdleWaiter loop_{machine_};
};

class BridgeFixture : public LoopFixture {
 protected:
  ~BridgeFixture() override {
    if (bridge_) bridge_->Stop();
    ComRemove();
    bridge_.reset();
  }

  void StartBridge(host::Result<std::unique_ptr<host::SerialBridge>> created) {
    ASSERT_TRUE(created) << created.error().message;
    bridge_ = std::move(created).value();
    bridge_->JoinLoop(loop_.loop());
  }

  machine::Uart8250 uart_{kPort1};
  machine::PortBus::Registration wiring_ = machine_.AttachSerialPort(uart_, kPort1Line);
  std::unique_ptr<host::SerialBridge> bridge_;
};

}  // namespace serialhosttest
