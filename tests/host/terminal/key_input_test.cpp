#include "host/terminal/key_input.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <variant>

#include "machine/machine.h"
#include "tests/support/pty_pair.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using machine::KeyPair;
using testsupport::PtyPair;

std::atomic<int> ctrl_break_interrupts{0};
void CountCtrlBreak() { ++ctrl_break_interrupts; }

host::Terminal OpenTerminal(const PtyPair& pty) {
  auto opened = host::Terminal::Open(pty.slave_path(), "xterm-256color");
  if (!opened) throw std::runtime_error(opened.error().message);
  return std::move(opened).value();
}

// The next key the machine's keyboard receives; none if it does not come.
std::optional<KeyPair> NextKey(machine::Machine& machine) {
  std::optional<KeyPair> key;
  testsupport::WaitUntil([&] { return (key = machine.keyboard.Take()).has_value(); });
  return key;
}

class KeyInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctrl_break_interrupts = 0;
    machine_.cpu.SetVector(machine::kCtrlBreakVector, &CountCtrlBreak);
  }
  PtyPair pty_;
  host::Terminal terminal_ = OpenTerminal(pty_);
  machine::Machine machine_;
};

TEST_F(KeyInputTest, TypedKeysReachTheKeyboardInOrder) {
  host::KeyInput input(terminal_, machine_);
  pty_.Type("a\x1bOP\x1b[A\r\x1bx");
  const KeyPair expected[] = {{'a', 0x1E}, {0, 0x3B}, {0, 0x48}, {0x0D, 0x1C}, {0, 45}};
  for (const KeyPair& key : expected) {
    const auto got = NextKey(machine_);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, key) << int(got->character) << " " << int(got->scan);
  }
}

TEST_F(KeyInputTest, CtrlCIsCtrlBreak) {
  host::KeyInput input(terminal_, machine_);
  pty_.Type("\x03");
  const auto got = NextKey(machine_);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (KeyPair{0, 0}));
  EXPECT_EQ(ctrl_break_interrupts.load(), 1);
}

TEST_F(KeyInputTest, LoneEscArrivesAfterThePause) {
  host::KeyInput input(terminal_, machine_);
  pty_.Type("\x1b");
  const auto got = NextKey(machine_);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (KeyPair{0x1B, 0x01}));
}

TEST_F(KeyInputTest, HangupEndsReadingAndStopStillReturns) {
  host::KeyInput input(terminal_, machine_);
  pty_.CloseMaster();
  std::this_thread::sleep_for(20ms);  // let the reader see the hangup
  auto stopped = std::async(std::launch::async, [&] { input.Stop(); });
  EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(machine_.keyboard.Peek().has_value());
}

}  // namespace
