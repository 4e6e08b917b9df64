#include <gtest/gtest.h>

#include <chrono>

#include "host/serial_pacer.h"

namespace {

using namespace std::chrono_literals;
using host::LinePacer;
using Clock = LinePacer::Clock;

constexpr std::chrono::nanoseconds kCharacter = 520'833ns;  // 19200 bit/s 8N1
const Clock::time_point kStart = Clock::time_point{} + 1h;

// Sends at every moment the pacer allows, from start until end; how many went.
int SendGreedily(LinePacer& pacer, Clock::time_point start, Clock::time_point end) {
  int sent = 0;
  Clock::time_point now = start;
  while (now <= end) {
    const Clock::time_point allowed = pacer.NextAllowed(kCharacter);
    if (allowed > now) {
      now = allowed;
      continue;
    }
    pacer.Sent(now, kCharacter);
    ++sent;
  }
  return sent;
}

TEST(SerialPacer, LetsABurstGoBackToBack) {
  LinePacer pacer(16);
  for (int i = 0; i < 16; ++i) {
    ASSERT_LE(pacer.NextAllowed(kCharacter), kStart) << "character " << i;
    pacer.Sent(kStart, kCharacter);
  }
  // The 17th waits one character time.
  EXPECT_EQ(pacer.NextAllowed(kCharacter), kStart + kCharacter);
}

TEST(SerialPacer, NeverExceedsTheLineRateOverTime) {
  for (const auto span : {1ms, 10ms, 100ms, 1000ms}) {
    LinePacer fresh(16);
    const int sent = SendGreedily(fresh, kStart, kStart + span);
    // A full bucket plus one character per character time, no more.
    EXPECT_LE(sent, 16 + span / kCharacter + 1) << span.count() << " ms";
    EXPECT_GE(sent, span / kCharacter) << span.count() << " ms";
  }
}

TEST(SerialPacer, AnIdleLineRefillsOnlyUpToTheBurst) {
  LinePacer pacer(16);
  SendGreedily(pacer, kStart, kStart + 10ms);
  // After a long pause: 16 at once again, not the pause's worth.
  const Clock::time_point later = kStart + 10s;
  int at_once = 0;
  while (pacer.NextAllowed(kCharacter) <= later) {
    pacer.Sent(later, kCharacter);
    ++at_once;
  }
  EXPECT_EQ(at_once, 16);
}

TEST(SerialPacer, FollowsAChangeOfRate) {
  LinePacer pacer(1);
  pacer.Sent(kStart, kCharacter);
  const std::chrono::nanoseconds slow = 33'333'333ns;  // 300 bit/s 8N1
  pacer.Sent(pacer.NextAllowed(kCharacter), slow);
  EXPECT_EQ(pacer.NextAllowed(slow), kStart + kCharacter + slow);
}

}  // namespace
