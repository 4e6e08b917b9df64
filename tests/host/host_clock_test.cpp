// The host's clock: local time with milliseconds and the zone's offset,
// agreeing with the system's real time.

#include "host/host_clock.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdint>

namespace {

// Seconds since the epoch of a local date and time less its UTC offset.
std::int64_t UtcSeconds(const machine::LocalDateTime& t) {
  tm as_utc{};
  as_utc.tm_year = t.year - 1900;
  as_utc.tm_mon = t.month - 1;
  as_utc.tm_mday = t.day;
  as_utc.tm_hour = t.hour;
  as_utc.tm_min = t.minute;
  as_utc.tm_sec = t.second;
  return static_cast<std::int64_t>(::timegm(&as_utc)) - std::int64_t{t.utc_offset_minutes} * 60;
}

TEST(HostClock, LocalTimeLessItsOffsetIsTheRealTime) {
  host::HostClock clock;
  timespec before{};
  ::clock_gettime(CLOCK_REALTIME, &before);
  const machine::LocalDateTime now = clock.Now();
  timespec after{};
  ::clock_gettime(CLOCK_REALTIME, &after);

  const std::int64_t ms = UtcSeconds(now) * 1000 + now.millisecond;
  EXPECT_GE(ms, std::int64_t{before.tv_sec} * 1000 + before.tv_nsec / 1'000'000);
  EXPECT_LE(ms, std::int64_t{after.tv_sec} * 1000 + after.tv_nsec / 1'000'000);
  EXPECT_LT(now.millisecond, 1000);
  tm local{};
  ::localtime_r(&before.tv_sec, &local);
  EXPECT_EQ(now.utc_offset_minutes, local.tm_gmtoff / 60);
}

}  // namespace
