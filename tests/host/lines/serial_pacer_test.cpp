#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>

#include "host/lines/serial_pacer.h"

namespace {

using namespace std::chrono_literals;
using host::LinePacer;
using Clock = LinePacer::Clock;

constexpr std::chrono::nanoseconds kCharacter = 520'833ns;  // 19200 bit/s 8N1
constexpr std::chrono::nanoseconds kStep = LinePacer::Step(kCharacter);
const Clock::time_point kStart = Clock::time_point{} + 1h;

struct Round {
  std::size_t sent = 0;
  std::optional<Clock::time_point> again;  // when the pacer asks to look again
};

// Hands on every character the pacer lets go at `now`.
Round SendDue(LinePacer& pacer, std::size_t& waiting, Clock::time_point now,
              std::chrono::nanoseconds character_time = kCharacter) {
  Round round;
  while (waiting > 0) {
    round.again = pacer.Take(waiting, now, character_time);
    if (round.again) break;
    --waiting;
    ++round.sent;
  }
  return round;
}

TEST(SerialPacer, AChunkReadAtOnceGoesOnAtOnceUpToTheBurst) {
  for (const std::size_t chunk : {1U, 5U, 16U, 40U}) {
    LinePacer pacer({.burst = 16});
    std::size_t waiting = chunk;
    pacer.Arrived(kStart);
    const Round round = SendDue(pacer, waiting, kStart);
    // A burst, and the two characters a reading thread's jitter may take early.
    EXPECT_EQ(round.sent, std::min<std::size_t>(chunk, 16 + LinePacer::kEarly)) << chunk << " read at once";
    if (waiting > 0) {
      // The rest follows a character time apart, looked at a few at a time.
      ASSERT_TRUE(round.again.has_value());
      EXPECT_EQ(*round.again, kStart + LinePacer::kBatch * kStep) << chunk;
    }
  }
}

TEST(SerialPacer, NeverExceedsTheLineRateOverTime) {
  for (const auto span : {1ms, 10ms, 100ms, 1000ms}) {
    LinePacer pacer({.burst = 16});
    std::size_t waiting = 1'000'000;  // a backlog far beyond the span
    pacer.Arrived(kStart);
    std::size_t sent = 0;
    for (Clock::time_point now = kStart; now <= kStart + span;) {
      const Round round = SendDue(pacer, waiting, now);
      sent += round.sent;
      ASSERT_TRUE(round.again.has_value());
      ASSERT_GT(*round.again, now);
      now = *round.again;
    }
    // A burst plus one character per (slightly short) character time, no more.
    EXPECT_LE(sent, 16 + LinePacer::kEarly + static_cast<std::size_t>(span / kStep) + 1) << span.count() << " ms";
    EXPECT_GE(sent, static_cast<std::size_t>(span / kCharacter)) << span.count() << " ms";
  }
}

// The headroom bench's multiplier: the line rate times N over time, and no more.
TEST(SerialPacer, AMultiplierRunsTheLineThatManyTimesFaster) {
  for (const int multiplier : {2, 10, 300}) {
    LinePacer pacer({.burst = 16, .line_rate_multiplier = multiplier});
    std::size_t waiting = 10'000'000;
    pacer.Arrived(kStart);
    std::size_t sent = 0;
    const auto span = 100ms;
    for (Clock::time_point now = kStart; now <= kStart + span;) {
      const Round round = SendDue(pacer, waiting, now);
      sent += round.sent;
      ASSERT_TRUE(round.again.has_value());
      now = *round.again;
    }
    const std::chrono::nanoseconds step = LinePacer::Step(kCharacter / multiplier);
    EXPECT_LE(sent, 16 + LinePacer::kEarly + static_cast<std::size_t>(span / step) + 1) << multiplier;
    EXPECT_GE(sent, static_cast<std::size_t>(span * multiplier / kCharacter)) << multiplier;
  }
}

TEST(SerialPacer, AnIdleLineAllowsOnlyABurstAgain) {
  LinePacer pacer({.burst = 16});
  std::size_t waiting = 100;
  pacer.Arrived(kStart);
  SendDue(pacer, waiting, kStart);
  // Ten seconds later the pause's worth does not go at once: a burst does.
  waiting = 100;
  const Clock::time_point later = kStart + 10s;
  EXPECT_EQ(SendDue(pacer, waiting, later).sent, 16U + LinePacer::kEarly);
}

TEST(SerialPacer, FollowsAChangeOfRate) {
  const std::chrono::nanoseconds slow = 33'333'333ns;  // 300 bit/s 8N1
  LinePacer pacer({.burst = 1});
  std::size_t waiting = 1000;
  pacer.Arrived(kStart);
  ASSERT_EQ(SendDue(pacer, waiting, kStart).sent, 1U + LinePacer::kEarly);
  // Ten seconds at the slower rate carry its 300 characters, give or take a
  // batch and the 2% margin.
  std::size_t sent = 0;
  for (Clock::time_point now = kStart + LinePacer::Step(kCharacter); now <= kStart + 10s;) {
    const Round round = SendDue(pacer, waiting, now, slow);
    sent += round.sent;
    ASSERT_TRUE(round.again.has_value());
    now = *round.again;
  }
  EXPECT_GE(sent, 300U - LinePacer::kBatch);
  EXPECT_LE(sent, 307U);
}

// A device at exactly the line rate, read by a thread that wakes a little
// late each time and once stalls for 20 ms: the stall is made up, and
// afterwards every chunk goes on in the wake-up that read it, instead of
// the thread sleeping once per character for ever after.
TEST(SerialPacer, ALineRateStreamGoesOnChunkByChunkAfterAStall) {
  constexpr std::size_t kChunk = 5;  // four digits and CR
  constexpr int kChunks = 4000;
  LinePacer pacer({.burst = 16});
  std::size_t waiting = 0;
  int read = 0;
  std::size_t delivered = 0;
  int paced_waits_late_in_run = 0;
  int wakeups = 0;
  Clock::time_point paced_until = Clock::time_point::max();  // max: not waiting on the pacer
  unsigned jitter = 12345;
  while (read < kChunks || waiting > 0) {
    const Clock::time_point next_chunk = kStart + read * kChunk * kCharacter;
    const Clock::time_point event = read < kChunks ? std::min(next_chunk, paced_until) : paced_until;
    jitter = jitter * 1103515245U + 12345U;
    std::chrono::nanoseconds late = std::chrono::microseconds((jitter >> 16) % 300);
    if (read == 1000) late += 20ms;
    const Clock::time_point now = event + late;
    bool got = false;
    while (read < kChunks && kStart + read * kChunk * kCharacter <= now) {
      waiting += kChunk;
      ++read;
      got = true;
    }
    if (got) pacer.Arrived(now);
    const Round round = SendDue(pacer, waiting, now);
    delivered += round.sent;
    ++wakeups;
    paced_until = round.again.value_or(Clock::time_point::max());
    if (round.again && read > kChunks / 2) ++paced_waits_late_in_run;
  }
  EXPECT_EQ(delivered, kChunk * kChunks);
  // Making up the stall takes a wake-up per few characters, not one each.
  EXPECT_LT(wakeups, kChunks + kChunks / 10);
  EXPECT_EQ(paced_waits_late_in_run, 0);
}

}  // namespace
