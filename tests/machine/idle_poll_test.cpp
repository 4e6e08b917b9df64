// Where the machine idles: the keyboard-status poll waits for an event only
// after a run of empty polls long enough to drain the 128-byte queue, and
// then at every further empty poll until an event comes.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "machine/machine.h"

namespace {

class CountingWaiter final : public machine::IdleWaiter {
 public:
  void WaitForEvent(std::uint64_t seen, std::uint32_t limit_ms) override {
    seen_counts.push_back(seen);
    limit = limit_ms;
  }
  void EventHappened() override {}
  std::uint64_t NowMs() const override { return now_ms; }

  std::uint64_t now_ms = 0;
  std::vector<std::uint64_t> seen_counts;
  std::uint32_t limit = 0;
};

class IdlePollTest : public ::testing::Test {
 protected:
  IdlePollTest() { machine_.SetIdleWaiter(&waiter_); }

  void Poll(int times) {
    for (int i = 0; i < times; ++i) ASSERT_FALSE(machine_.KeyStatus().has_value());
  }

  machine::Machine machine_{80, 25};
  CountingWaiter waiter_;
};

TEST_F(IdlePollTest, FirstWaitComesAfterMoreEmptyPollsThanTheQueueHolds) {
  static_assert(machine::kPollsBeforeIdle > 128, "the loop must drain a full queue before it idles");
  Poll(machine::kPollsBeforeIdle - 1);
  EXPECT_TRUE(waiter_.seen_counts.empty());
  Poll(1);
  ASSERT_EQ(waiter_.seen_counts.size(), 1u);
  EXPECT_EQ(waiter_.seen_counts[0], machine_.events());
  EXPECT_EQ(waiter_.limit, machine::kNoWaitLimit);
}

TEST_F(IdlePollTest, AWaitThatSawNoEventIsFollowedByAnotherAtTheNextPoll) {
  Poll(machine::kPollsBeforeIdle);
  Poll(3);
  EXPECT_EQ(waiter_.seen_counts.size(), 4u);
}

TEST_F(IdlePollTest, AnEventStartsTheRunOfEmptyPollsAgain) {
  Poll(machine::kPollsBeforeIdle + 2);
  ASSERT_EQ(waiter_.seen_counts.size(), 3u);
  machine_.RaiseBreakSignal();  // an event; its vector is empty, so nothing else happens
  Poll(machine::kPollsBeforeIdle - 1);
  EXPECT_EQ(waiter_.seen_counts.size(), 3u);
  Poll(1);
  ASSERT_EQ(waiter_.seen_counts.size(), 4u);
  EXPECT_EQ(waiter_.seen_counts.back(), machine_.events());
}

TEST_F(IdlePollTest, AKeyWaitingEndsTheRun) {
  Poll(machine::kPollsBeforeIdle);
  ASSERT_EQ(waiter_.seen_counts.size(), 1u);
  machine_.TypeKey({'a', 30});
  ASSERT_TRUE(machine_.KeyStatus().has_value());
  ASSERT_TRUE(machine_.keyboard.Take().has_value());
  Poll(machine::kPollsBeforeIdle - 1);
  EXPECT_EQ(waiter_.seen_counts.size(), 1u);
}

// The idle handler runs before each wait, with the waiter's clock, and can
// only shorten the wait.
std::uint64_t HandlerSawMs = 0;
int HandlerCalls = 0;
std::uint32_t HandlerAsks = 0;
std::uint32_t IdleHandler(std::uint64_t now_ms) {
  HandlerSawMs = now_ms;
  ++HandlerCalls;
  return HandlerAsks;
}

TEST_F(IdlePollTest, TheIdleHandlerRunsBeforeEachWaitAndBoundsIt) {
  HandlerCalls = 0;
  machine_.SetIdleHandler(IdleHandler);
  waiter_.now_ms = 12345;
  HandlerAsks = 300;
  Poll(machine::kPollsBeforeIdle - 1);
  EXPECT_EQ(HandlerCalls, 0) << "the handler ran before the machine idled";
  Poll(1);
  EXPECT_EQ(HandlerCalls, 1);
  EXPECT_EQ(HandlerSawMs, 12345u);
  EXPECT_EQ(waiter_.limit, 300u);
  HandlerAsks = 0xFFFFFFFF;
  Poll(1);
  EXPECT_EQ(HandlerCalls, 2);
  EXPECT_EQ(waiter_.limit, machine::kNoWaitLimit);
  machine_.SetIdleHandler(nullptr);
}

}  // namespace
