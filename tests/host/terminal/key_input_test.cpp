// The key reader in a loop on the test's thread, as the program's loop runs
// it, against a pty typed into.

#include "host/terminal/key_input.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <chrono>
#include <optional>
#include <string>
#include <stdexcept>
#include <variant>
#include <vector>

#include "host/loop/event_loop.h"
#include "machine/machine.h"
#include "tests/support/pty_pair.h"
#include "tests/support/test_terminal.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;
using machine::KeyPair;
using testsupport::PtyPair;

int ctrl_break_interrupts = 0;
void CountCtrlBreak() { ++ctrl_break_interrupts; }

host::Terminal OpenTerminal(const PtyPair& pty) {
  return testsupport::OpenTestTerminal(pty);
}

class KeyInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctrl_break_interrupts = 0;
    machine_.cpu.SetVector(machine::kCtrlBreakVector, &CountCtrlBreak);
    loop_.Add(input_);
  }

  // The next key the machine's keyboard receives, the loop running until
  // it comes; none if it does not. The rounds have no end of their own
  // before the test's patience runs out: only what the key reader asks
  // for (its terminal readable, a pending Esc's pause) ends them.
  std::optional<KeyPair> NextKey() {
    const host::LoopClock::time_point limit = host::LoopClock::now() + testsupport::kPatience;
    std::optional<KeyPair> key;
    while (!(key = machine_.keyboard.Take()) && host::LoopClock::now() < limit) loop_.RunOnce(limit);
    return key;
  }

  PtyPair pty_;
  host::Terminal terminal_ = OpenTerminal(pty_);
  machine::Machine machine_;
  host::KeyInput input_{terminal_, machine_};
  host::EventLoop loop_;
};

TEST_F(KeyInputTest, TypedKeysReachTheKeyboardInOrder) {
  pty_.Type("a\x1bOP\x1b[A\r\x1bx");
  const KeyPair expected[] = {{'a', 0x1E}, {0, 0x3B}, {0, 0x48}, {0x0D, 0x1C}, {0, 45}};
  for (const KeyPair& key : expected) {
    const auto got = NextKey();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, key) << int(got->character) << " " << int(got->scan);
  }
}

TEST_F(KeyInputTest, CtrlCIsCtrlBreak) {
  pty_.Type("\x03");
  const auto got = NextKey();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (KeyPair{0, 0}));
  EXPECT_EQ(ctrl_break_interrupts, 1);
}

TEST_F(KeyInputTest, LoneEscArrivesAfterThePause) {
  pty_.Type("\x1b");
  const auto got = NextKey();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (KeyPair{0x1B, 0x01}));
}

// A paste far beyond the keyboard's 15 keys, Alt-X at its end, all in one
// write: the reader takes only what the keyboard has room for, the rest
// waits in the terminal, and every key comes, Alt-X last.
TEST_F(KeyInputTest, APasteLongerThanTheKeyboardLosesNoKeyAndAltXComesLast) {
  constexpr int kPasted = 100;
  pty_.Type(std::string(kPasted, 'a') + "\x1bx");
  // The keyboard fills, and stays at 15 keys however long the loop runs.
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    loop_.RunOnce(host::LoopClock::now() + 10ms);
    return machine_.keyboard.Room() == 0;
  }));
  for (int i = 0; i < 5; ++i) loop_.RunOnce(host::LoopClock::now() + 60ms);
  EXPECT_EQ(machine_.keyboard.Room(), 0);
  int unread = 0;
  ASSERT_EQ(ioctl(terminal_.fd(), FIONREAD, &unread), 0);
  EXPECT_EQ(unread, kPasted + 2 - 15) << "read beyond the keyboard's room";
  for (int i = 0; i < kPasted; ++i) {
    const auto got = NextKey();
    ASSERT_TRUE(got.has_value()) << "key " << i;
    ASSERT_EQ(*got, (KeyPair{'a', 0x1E})) << "key " << i;
  }
  const auto last = NextKey();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(*last, (KeyPair{0, 45}));
}

// A read that the keyboard's room stops right after an Esc: the x after it
// waits in the terminal while the room stays away, longer than the lone
// Esc's pause, and the two are still Alt-X.
TEST(KeyInputRoomTest, EscAndXSplitAcrossReadsByAFullKeyboardAreStillAltX) {
  PtyPair pty;
  const host::Terminal terminal = OpenTerminal(pty);
  std::vector<host::KeyEvent> events;
  std::size_t room = 1;
  host::KeyInput input(
      terminal, [&](const host::KeyEvent& event) { events.push_back(event); }, [&] { return room; });
  host::EventLoop loop;
  loop.Add(input);
  pty.Type("\x1bx");
  // The one byte of room takes the Esc, which makes no key yet.
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    loop.RunOnce(host::LoopClock::now() + 10ms);
    return input.Prepare(host::LoopClock::now()).deadline.has_value();
  }));
  room = 0;
  const host::LoopClock::time_point until = host::LoopClock::now() + 4 * host::KeyDecoder::kEscapeTimeout;
  while (host::LoopClock::now() < until) loop.RunOnce(until);
  EXPECT_TRUE(events.empty()) << "the Esc was taken alone, or a key typed into a full keyboard";
  room = 1;
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    loop.RunOnce(host::LoopClock::now() + 10ms);
    return !events.empty();
  }));
  EXPECT_EQ(events, (std::vector<host::KeyEvent>{{host::KeyEvent::Kind::kKey, {0, 45}}}));
}

// A terminal that hung up is no longer watched: a loop that went on
// polling it would wake at once, again and again.
TEST_F(KeyInputTest, AHungUpTerminalIsNoLongerWatched) {
  pty_.CloseMaster();
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    // Only the hang-up ends the round.
    loop_.RunOnce(host::LoopClock::now() + testsupport::kPatience);
    return !input_.reading();
  }));
  const host::LoopInterest after = input_.Prepare(host::LoopClock::now());
  EXPECT_LT(after.fd, 0);
  EXPECT_FALSE(after.deadline.has_value());
  // Rounds until a time: a descriptor that kept reporting its hang-up
  // would end each one at once.
  const host::LoopClock::time_point until = host::LoopClock::now() + 100ms;
  int rounds = 0;
  while (host::LoopClock::now() < until) {
    loop_.RunOnce(until);
    ++rounds;
  }
  EXPECT_LE(rounds, 2);
  EXPECT_FALSE(machine_.keyboard.Peek().has_value());
}

}  // namespace
