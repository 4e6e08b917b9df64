// Ctrl-Break against a program that polls the keyboard as hard as it can:
// the break must be visible no later than the key it leaves, so the read
// that takes that key always finds the break raised.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "machine/machine.h"

namespace {

std::atomic<bool> break_raised{false};

void OnCtrlBreak() { break_raised.store(true); }

TEST(CtrlBreakRaceTest, TheKeyOfEveryBreakIsTakenWithTheBreakAlreadyRaised) {
  constexpr int kBreaks = 20000;
  machine::Machine pc;
  pc.cpu.SetVector(machine::kCtrlBreakVector, OnCtrlBreak);
  break_raised.store(false);
  std::atomic<int> taken{0};
  std::thread keyboard([&] {
    for (int i = 0; i < kBreaks; ++i) {
      pc.TypeCtrlBreak();
      // The next break only once the program has taken this one's key.
      while (taken.load() <= i) std::this_thread::yield();
    }
  });
  int missed = 0;
  for (int i = 0; i < kBreaks;) {
    // The program's poll: a look at the keyboard, then the read.
    if (!pc.KeyStatus()) continue;
    const machine::KeyPair key = pc.ReadKey();
    EXPECT_EQ(key, (machine::KeyPair{0, 0}));
    if (!break_raised.exchange(false)) ++missed;
    taken.store(++i);
  }
  keyboard.join();
  EXPECT_EQ(missed, 0) << "breaks whose key came before the break";
}

}  // namespace
