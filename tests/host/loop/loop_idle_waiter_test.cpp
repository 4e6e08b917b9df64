// The stand-in PC's idle waiter over the loop: the program's idle wait ends
// at an event a source brings about, its looks run a round only when one is
// due, and a wait asked for from inside a round does not wait.

#include "host/loop/loop_idle_waiter.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "machine/machine.h"
#include "tests/host/loop/loop_test_support.h"

namespace {

using namespace std::chrono_literals;
using host::LoopClock;
using looptest::Pipe;
using looptest::ScriptedSource;

class LoopIdleWaiterTest : public ::testing::Test {
 protected:
  LoopIdleWaiterTest() { loop().Add(source_); }
  host::EventLoop& loop() { return waiter_.loop(); }

  machine::Machine machine_;
  host::LoopIdleWaiter waiter_{machine_};
  ScriptedSource source_;
};

// The wait lasts until a source's dispatch counts an event on the machine
// (a byte handed on, a key): here a key typed when another thread makes the
// source's descriptor readable. It has no limit, so only that ends it.
TEST_F(LoopIdleWaiterTest, TheIdleWaitEndsAtAnEventASourceBringsAbout) {
  Pipe pipe;
  source_.interest = [&](LoopClock::time_point) { return host::LoopInterest{pipe.read_end(), POLLIN, std::nullopt}; };
  source_.on_dispatch = [&] { machine_.TypeKey({'a', 0x1E}); };
  std::thread typist([&] {
    std::this_thread::sleep_for(20ms);
    pipe.Write("x");
  });
  const std::uint64_t seen = machine_.events();
  waiter_.WaitForEvent(seen, machine::kNoWaitLimit);
  typist.join();
  EXPECT_NE(machine_.events(), seen);
  EXPECT_EQ(source_.idled, 1);  // the sources heard that the program idles
  ASSERT_EQ(source_.dispatched.size(), 1u);
  EXPECT_TRUE(source_.dispatched[0].revents & POLLIN);
}

// Rounds that bring no event do not end the wait; its limit does.
TEST_F(LoopIdleWaiterTest, RoundsWithoutAnEventDoNotEndTheWait) {
  int dispatches = 0;
  source_.interest = [](LoopClock::time_point now) { return host::LoopInterest{-1, 0, now + 2ms}; };
  source_.on_dispatch = [&] { ++dispatches; };
  const LoopClock::time_point start = LoopClock::now();
  waiter_.WaitForEvent(machine_.events(), 30);
  EXPECT_GE(LoopClock::now() - start, 30ms);
  EXPECT_GE(dispatches, 2);
}

// A wait asked for from inside a round (a source whose dispatch runs the
// program into its idle wait) returns at once: the round it interrupted
// goes on.
TEST_F(LoopIdleWaiterTest, AWaitFromInsideARoundReturnsAtOnce) {
  bool returned = false;
  source_.interest = [](LoopClock::time_point now) { return host::LoopInterest{-1, 0, now}; };
  source_.on_dispatch = [&] {
    waiter_.WaitForEvent(machine_.events(), machine::kNoWaitLimit);
    returned = true;
  };
  ASSERT_TRUE(loop().RunOnce(LoopClock::now()));
  EXPECT_TRUE(returned);
}

// A busy program's looks: most read no clock and run nothing; a poke runs a
// round at the next look, and so does a deadline that has come once the
// clock is read.
TEST_F(LoopIdleWaiterTest, LooksRunARoundOnlyWhenPokedOrDue) {
  std::optional<LoopClock::time_point> deadline;
  source_.interest = [&](LoopClock::time_point) { return host::LoopInterest{-1, 0, deadline}; };
  waiter_.WaitForEvent(machine_.events(), 0);
  const std::uint64_t rounds = loop().rounds();

  loop().Poke();
  waiter_.LookForEvents();
  EXPECT_EQ(loop().rounds(), rounds + 1);

  // Due now; the next round learns of it. Then the looks before the clock
  // is read again run nothing, and the one that reads it runs the round.
  deadline = LoopClock::now();
  loop().Poke();
  waiter_.LookForEvents();
  ASSERT_EQ(loop().rounds(), rounds + 2);
  for (int i = 1; i < host::LoopIdleWaiter::kLooksPerClockRead; ++i) waiter_.LookForEvents();
  EXPECT_EQ(loop().rounds(), rounds + 2);
  waiter_.LookForEvents();
  EXPECT_EQ(loop().rounds(), rounds + 3);
  EXPECT_FALSE(source_.dispatched.empty());
}

// Settling runs what is due at once without a look at the descriptors.
TEST_F(LoopIdleWaiterTest, SettlingRunsWhatIsDueWithoutPolling) {
  Pipe pipe;
  pipe.Write("x");
  ScriptedSource readable;
  readable.interest = [&](LoopClock::time_point) { return host::LoopInterest{pipe.read_end(), POLLIN, std::nullopt}; };
  loop().Add(readable);
  source_.interest = [](LoopClock::time_point now) { return host::LoopInterest{-1, 0, now}; };
  waiter_.Settle();
  EXPECT_EQ(loop().polls(), 0u);
  EXPECT_EQ(source_.dispatched.size(), 1u);
  EXPECT_TRUE(readable.dispatched.empty());
  EXPECT_EQ(readable.idled, 1);
}

}  // namespace
